#include "devices/DeviceReader.h"

#include <cstdint>
#include <thread>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "core/MainThread.h"
#include "tests/support/TcpPeer.h"

namespace orvn {
namespace {

using test::TcpPeer;

#ifdef _WIN32
// Winsock has no local socket pairs: two ends of a loopback connection.
bool SocketPair(int pair[2]) { return TcpPeer::Pair(pair); }
constexpr int kQueueFull = WSAENOBUFS;
bool PeerGoneError(int code) { return code == WSAECONNRESET || code == WSAECONNABORTED; }
#else
bool SocketPair(int pair[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0; }
constexpr int kQueueFull = ENOBUFS;
bool PeerGoneError(int code) { return code == EPIPE; }
#endif

// A pair whose first end takes only a little at a time: what the device
// does not take at once stays queued in the reader.
bool SlowSocketPair(int pair[2])
{
    if (!SocketPair(pair))
        return false;
    int small = 4096;
    ::setsockopt(static_cast<decltype(::socket(0, 0, 0))>(pair[0]), SOL_SOCKET, SO_SNDBUF,
                 reinterpret_cast<const char*>(&small), sizeof small);
    return true;
}

TEST(DeviceText, UTF8PassesOtherBytesAreLatin1)
{
    struct Case {
        std::string In, Out, Carry;
    } cases[] = {
        {"plain", "plain", ""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ""},
        // Overlong forms, surrogates and code points above U+10FFFF are no UTF-8.
        {"\xC0\x80", "\xC3\x80\xC2\x80", ""},
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80", ""},
        {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80", ""},
        {"a\x80" "b", "a\xC2\x80" "b", ""},
        // A sequence cut at the end waits; one broken inside does not.
        {"ok\xF0\x9F\x98", "ok", "\xF0\x9F\x98"},
        {"\xE2\x82x", "\xC3\xA2\xC2\x82x", ""},
    };
    for (const Case& c : cases) {
        std::string carry;
        EXPECT_EQ(c.Out, DeviceBytesToText(carry, c.In)) << c.In;
        EXPECT_EQ(c.Carry, carry) << c.In;
    }

    // A four-byte sequence over three bursts, and a cut one flushed at the end.
    std::string carry;
    EXPECT_EQ("", DeviceBytesToText(carry, "\xF0"));
    EXPECT_EQ("", DeviceBytesToText(carry, "\x9F\x98"));
    EXPECT_EQ("\xF0\x9F\x98\x80!", DeviceBytesToText(carry, "\x80!"));
    EXPECT_EQ("", DeviceBytesToText(carry, "\xC3"));
    EXPECT_EQ("\xC3\x83", DeviceBytesToText(carry, "", true));
    EXPECT_EQ("", carry);

    EXPECT_EQ(std::string("\x00\xC3\xBF", 3), Latin1ToText(std::string("\x00\xFF", 2)));
    EXPECT_EQ(std::string("\x00\xE9\xFF?? ", 6), TextToLatin1(std::string("\x00\xC3\xA9\xC3\xBF\xE2\x82\xAC\xF0\x9F\x98\x80 ", 13)));
}

// A page that takes nothing makes the reader pause, not grow; taking lets it go on.
TEST(DeviceReader, AFullBufferPausesReadingUntilTaken)
{
    QueueMainThread main;
    SetMainThread(&main);
    int pair[2];
    ASSERT_TRUE(SocketPair(pair));
    TDeviceReader reader;
    TDeviceReader::TOptions options;
    options.Socket = true;
    options.ChunkSize = 1000;
    options.BufferCap = 4000;
    int calls = 0;
    reader.Start(pair[0], options, [&] { ++calls; });

    std::string sent;
    for (int i = 0; sent.size() < 200000; ++i)
        sent += std::to_string(i) + ",";
    std::thread writer([&] { TcpPeer::Write(pair[1], sent); });
    main.RunUntil([] { return false; }, std::chrono::milliseconds(200));
    std::string got = reader.Take();
    EXPECT_GE(got.size(), 1000u);
    EXPECT_LE(got.size(), 4000u) << "the reader read past its buffer's cap";
    EXPECT_GE(calls, 1);
    main.RunUntil(
        [&] {
            got += reader.Take();
            return got.size() >= sent.size();
        },
        std::chrono::seconds(10));
    writer.join();
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();

    // The end is seen once everything before it was read.
    TcpPeer::Close(pair[1]);
    EXPECT_TRUE(main.RunUntil([&] { return reader.Ended(); }, std::chrono::seconds(5)));
    EXPECT_EQ(0, reader.EndError());
    reader.Stop();
    EXPECT_EQ(-1, reader.Fd());
    SetMainThread(nullptr);
}

// Writes the device does not take at once are queued, bounded, and leave in order.
TEST(DeviceReader, QueuedWritesLeaveInOrderAndTheQueueIsBounded)
{
    QueueMainThread main;
    SetMainThread(&main);
    int pair[2];
    ASSERT_TRUE(SlowSocketPair(pair));
    TDeviceReader reader;
    TDeviceReader::TOptions options;
    options.Socket = true;
    options.WriteCap = 300000;
    reader.Start(pair[0], options, [] {});

    std::string sent;
    for (int i = 0; i < 20; ++i) {
        const std::string part(10000, static_cast<char>('a' + i));
        ASSERT_TRUE(reader.Write(part.data(), part.size()));
        sent += part;
    }
    // The peer reads nothing yet: the queue fills up to its bound.
    const std::string big(400000, 'z');
    EXPECT_FALSE(reader.Write(big.data(), big.size()));
    EXPECT_EQ(kQueueFull, errno);
    // What is queued counts: writes each well under the bound are refused
    // once the queue holds it (the system's own buffers take only a little).
    size_t more = 0;
    for (int i = 0; more < 4000000; ++i) {
        const std::string part(10000, static_cast<char>('A' + i % 26));
        if (!reader.Write(part.data(), part.size()))
            break;
        sent += part;
        more += part.size();
    }
    EXPECT_LT(more, 4000000u) << "small writes were queued past the bound";
    EXPECT_EQ(kQueueFull, errno);
    // A count so large that queued + count wraps is refused, never read.
    EXPECT_FALSE(reader.Write(big.data(), SIZE_MAX - 1));
    EXPECT_EQ(kQueueFull, errno);

    const std::string got = TcpPeer::Read(pair[1], sent.size(), 5000);
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();

    // A peer gone: the failure is kept and later writes are refused.
    TcpPeer::Close(pair[1]);
    for (int i = 0; i < 100 && reader.WriteError() == 0; ++i) {
        reader.Write("x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(PeerGoneError(reader.WriteError())) << reader.WriteError();
    EXPECT_FALSE(reader.Write("y", 1));
    SetMainThread(nullptr);
}

// A page that sends and closes at once: a peer that reads only later still
// gets every byte, then the end.
TEST(DeviceReader, WhatIsQueuedReachesAPeerThatReadsOnlyAfterTheClose)
{
    QueueMainThread main;
    SetMainThread(&main);
    int pair[2];
    ASSERT_TRUE(SlowSocketPair(pair));
    TDeviceReader reader;
    TDeviceReader::TOptions options;
    options.Socket = true;
    reader.Start(pair[0], options, [] {});
    std::string sent;
    for (int i = 0; sent.size() < 1024 * 1024; ++i)
        sent += std::to_string(i) + ";";
    ASSERT_TRUE(reader.Write(sent.data(), sent.size()));
    reader.StopAndShutdown();
    EXPECT_EQ(-1, reader.Fd());

    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the peer is slow to start reading
    bool eof = false;
    const std::string got = TcpPeer::Read(pair[1], sent.size() + 1, 10000, &eof);
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
    EXPECT_TRUE(eof) << "no end after the data";
    TcpPeer::Close(pair[1]);
    SetMainThread(nullptr);
}

} // namespace
} // namespace orvn
