// Checks of an open serial port over a socat pseudo-terminal pair that hold
// on every platform; each platform's test adds what only it can see.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/BrillTypes.h"
#include "core/MainThread.h"
#include "devices/LazSerial.h"
#include "tests/devices/SocatPty.h"
#include "tests/support/TestEnv.h"

namespace orvn::test {

// Every byte value, in an order that is not a plain count.
inline std::string AllBytes(size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
    return out;
}

// Bytes both ways on a port opened without a reader thread, then the close.
inline void CheckBytesPassWithoutAReader(TLazSerial& port, TSocatPty& pty)
{
    // Every byte value, across several writes.
    const std::string data = AllBytes(5000);
    port.WriteData(data.substr(0, 1));
    port.WriteData(data.substr(1));
    EXPECT_EQ(data, TSocatPty::Read(pty.PeerB(), data.size()));

    // Pseudo-terminals have no modem lines: answered, not failed.
    EXPECT_FALSE(port.SetRTS(true));
    EXPECT_FALSE(port.GetCTS());
    EXPECT_FALSE(port.GetDSR());

    // Reads without a reader thread take what has come.
    const std::string back("back\r\n\x00\xff", 8);
    ASSERT_TRUE(TSocatPty::Write(pty.PeerB(), back));
    std::string got;
    for (int i = 0; i < 500 && got.size() < back.size(); ++i) {
        got += port.ReadData();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(back, got);

    port.Close();
    EXPECT_FALSE(port.Active());
    EXPECT_THROW(port.WriteData("x"), Exception);
}

// A port with a reader thread: what comes is posted to the main thread in
// order, queued writes reach the peer, nothing comes after the close, and a
// port opened again sees the other end go away.
inline void CheckReaderPostsToTheMainThreadUntilClosedOrHungUp(TSocatPty& pty)
{
    QueueMainThread main;
    SetMainThread(&main);
    // A failed step ends the check early: the main thread is unset all the same.
    struct TUnset {
        ~TUnset() { SetMainThread(nullptr); }
    } unset;

    TLazSerial port;
    port.Device = pty.A();
    std::string received;
    int calls = 0;
    port.OnRxData = [&] {
        EXPECT_TRUE(main.IsMainThread());
        ++calls;
        received += port.ReadData();
    };
    port.Open();

    // Queued writes reach the peer; bytes from the peer come in order.
    const std::string data = AllBytes(20000);
    port.WriteData(data);
    EXPECT_EQ(data, TSocatPty::Read(pty.PeerB(), data.size()));
    ASSERT_TRUE(TSocatPty::Write(pty.PeerB(), "AB\n"));
    EXPECT_TRUE(main.RunUntil([&] { return received == "AB\n"; }, std::chrono::seconds(5))) << received;
    EXPECT_GE(calls, 1);
    const std::string burst = AllBytes(70000);
    ASSERT_TRUE(TSocatPty::Write(pty.PeerB(), burst));
    received.clear();
    EXPECT_TRUE(main.RunUntil([&] { return received.size() >= burst.size(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(received == burst) << received.size();

    // Data that came just before the close is not delivered after it.
    ASSERT_TRUE(TSocatPty::Write(pty.PeerB(), "C"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    port.Close();
    const int before = calls;
    main.RunUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(before, calls);

    // Opened again, the port sees the other end go away.
    port.Open();
    EXPECT_FALSE(port.HungUp());
    pty.Stop();
    EXPECT_TRUE(main.RunUntil([&] { return port.HungUp(); }, std::chrono::seconds(5)));
    port.Close();
}

// Frame and flow settings, and what a UART sends for them: each platform
// checks them on the structure its frame is built into.
enum class TWireStop { One, OneAndHalf, Two };

struct TFrameCase {
    TDataBits DataBits;
    TParity Parity;
    TStopBits StopBits;
    TFlowControl Flow;
    int Size; // data bits on the wire
    TWireStop Stop;
    bool RtsCts;
    bool XonXoff;
};

inline const std::vector<TFrameCase>& FrameCases()
{
    static const std::vector<TFrameCase> cases = {
        {db8bits, pNone, sbOne, fcNone, 8, TWireStop::One, false, false},
        {db7bits, pOdd, sbTwo, fcXonXoff, 7, TWireStop::Two, false, true},
        {db6bits, pEven, sbOne, fcHardware, 6, TWireStop::One, true, false},
        {db8bits, pSpace, sbOne, fcHardware, 8, TWireStop::One, true, false},
        // A UART has one and a half stop bits on 5-bit frames only, and no two there.
        {db5bits, pMark, sbOneAndHalf, fcNone, 5, TWireStop::OneAndHalf, false, false},
        {db5bits, pSpace, sbTwo, fcNone, 5, TWireStop::OneAndHalf, false, false},
        {db8bits, pSpace, sbOneAndHalf, fcHardware, 8, TWireStop::Two, true, false},
    };
    return cases;
}

// Devices that cannot be opened, with a part of the failure's text each:
// the port stays closed.
struct TOpenFailure {
    std::string Device;
    int32_t Baud;
    std::string Text;
};

inline void CheckOpenFailures(const std::vector<TOpenFailure>& cases)
{
    for (const TOpenFailure& c : cases) {
        TLazSerial port;
        port.Device = c.Device;
        port.BaudRate = c.Baud;
        try {
            port.Open();
            ADD_FAILURE() << c.Device << " opened";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.Text), std::string::npos) << e.what();
        }
        EXPECT_FALSE(port.Active());
        EXPECT_EQ(-1, port.Handle());
    }
}

} // namespace orvn::test
