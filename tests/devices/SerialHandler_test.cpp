/*
 * Drives the serial channel from the opening request to its last message. Send passes a request
 * in, the handler opens a port and retries when that fails, and Take or Quiet collect the replies.
 * Traffic, text conversion and hang-ups run over a socat pair; frames, modem lines and retries use
 * a fake port that notes in record_ what it was asked. A port must be on the allow list before it
 * is requested, which the fixture's Open takes care of.
 */
#include "devices/SerialHandler.h"

#include <thread>

#include <gtest/gtest.h>

#include "tests/devices/SerialChannelTest.h"
#include "tests/devices/SocatPty.h"

namespace orvn {
namespace {

using test::SerialChannel;
using test::TFakePort;
using test::TSocatPty;

TEST_F(SerialChannel, RefusedRequestsEndWithTheirText)
{
    AllowOnly("/dev/ttyS7\n");
    const std::string invalid = "Serial Port required parameters were not specified or are invalid";
    TJSONObject noBaud = Settings("/dev/ttyS7");
    noBaud.erase("baud_rate");
    TJSONObject textBits = Settings("/dev/ttyS7");
    textBits["data_bits"] = "1";
    // The data_bits rows lie just outside the range, -1 and 4 when 3 is the last choice. The final
    // row has valid settings and fails on the allow list alone.
    struct Case {
        TJSONObject Data;
        std::string Text;
    } cases[] = {
        {Settings(""), invalid},
        {noBaud, invalid},
        {Settings("/dev/ttyS7", 0, 0, 0, 0, 0), invalid},
        {Settings("/dev/ttyS7", 0, 0, 0, 0, -9600), invalid},
        {Settings("/dev/ttyS7", 4), invalid},
        {Settings("/dev/ttyS7", -1), invalid},
        {Settings("/dev/ttyS7", 0, 5), invalid},
        {Settings("/dev/ttyS7", 0, 0, 3), invalid},
        {Settings("/dev/ttyS7", 0, 0, 0, 3), invalid},
        {textBits, invalid},
        {Settings("/dev/ttyS8"), "Cannot open the serial port `/dev/ttyS8` because it's not in the allow list."},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "r" + std::to_string(n++);
        SCOPED_TRACE(c.Data.dump());
        Send(id, "serial", c.Data);
        EXPECT_EQ((std::vector<std::string>{ErrorOf(id, c.Text), Last(id)}), Dumps(Take(2)));
    }
}

TEST_F(SerialChannel, LinesGoOutWholeAndBytesMapBothWays)
{
    TSocatPty pty;
    ORVN_REQUIRE_PTY(pty);
    Open("l", Settings(pty.A()));
    const int peer = pty.PeerB();

    // A B, then C CR LF: one message when the line ends.
    ASSERT_TRUE(TSocatPty::Write(peer, "AB"));
    EXPECT_TRUE(DataTexts(200).empty());
    ASSERT_TRUE(TSocatPty::Write(peer, "C\r\n"));
    EXPECT_EQ(std::vector<std::string>{"ABC\r\n"}, DataTexts(300));
    // Text after the last line end waits for the next one.
    ASSERT_TRUE(TSocatPty::Write(peer, "A\r\nB"));
    EXPECT_TRUE(DataTexts(200).empty());
    const std::string bytes("\x00\xE9\xFF\n", 4);
    ASSERT_TRUE(TSocatPty::Write(peer, bytes));
    // The held A CR LF B comes first, so a line end in mid-buffer sends nothing by itself. Then E9
    // becomes C3 A9 and FF becomes C3 BF, which makes 4 + 1 + 2 + 2 + 1 = 10 bytes.
    EXPECT_EQ(std::vector<std::string>{std::string("A\r\nB\x00\xC3\xA9\xC3\xBF\n", 10)}, DataTexts(300));

    // Page text to ISO-8859-1 bytes; what it cannot hold becomes "?".
    Send("l", "serial", {{"data", "\xC3\xA9\xC3\xBF-\xE2\x82\xAC"}});
    EXPECT_EQ("\xE9\xFF-?", TSocatPty::Read(peer, 4, 2000));

    // A device that never ends a line is sent once the buffer is full.
    const std::string endless(TSerialHandler::kBufferCap + 100, 'x');
    // Written from a second thread, because this one must run the main loop meanwhile to take the
    // bytes out.
    std::thread writer([&] { TSocatPty::Write(peer, endless); });
    size_t got = 0;
    // Frames are cleared after each count so that none is counted twice. The wait ends at
    // kBufferCap and not at the full length, since the bytes beyond it may stay held without a
    // line end.
    main_.RunUntil(
        [&] {
            for (const std::string& text : conn_->Texts())
                got += TJSONObject::parse(text)["data"]["data"].get<std::string>().size();
            conn_->ClearFrames();
            return got >= TSerialHandler::kBufferCap;
        },
        std::chrono::seconds(5));
    writer.join();
    EXPECT_GE(got, TSerialHandler::kBufferCap);
}

TEST_F(SerialChannel, AHangUpEndsTheChannelAfterItsLastBytes)
{
    TSocatPty pty;
    ORVN_REQUIRE_PTY(pty);
    Open("h", Settings(pty.A()));
    ASSERT_TRUE(TSocatPty::Write(pty.PeerB(), "tail"));
    // Lets the bytes cross the pair before Stop ends socat. Having no line end they are still
    // held, so the hang-up has to send them ahead of the error.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty.Stop();
    EXPECT_EQ((std::vector<std::string>{MessageOf("h", {{"data", "tail"}}),
                                        ErrorOf("h", "The serial port " + pty.A() + " was disconnected."), Last("h")}),
              Dumps(Take(3)));
    EXPECT_TRUE(Quiet(200).empty());
}

TEST_F(SerialChannel, FrameAndModemLinesAsRequested)
{
    UseFake();
    Open("f", Settings("/dev/fake", 3, 2, 1, 0, 250000));
    EXPECT_EQ(db5bits, record_.DataBits);
    EXPECT_EQ(pEven, record_.Parity);
    EXPECT_EQ(sbOneAndHalf, record_.StopBits);
    EXPECT_EQ(250000, record_.Baud);

    // Lines in the order rts, cts, dtr, dsr; the states asked for are the
    // port's, not the values sent; data after them.
    Send("f", "serial", {{"dsr", true}, {"data", "X"}, {"dtr", false}, {"cts", false}, {"rts", true}});
    // The fake has Cts true and Dsr false, the opposite of the values sent, so an echo of the
    // request would fail here.
    EXPECT_EQ((std::vector<std::string>{MessageOf("f", {{"cts", true}}), MessageOf("f", {{"dsr", false}})}),
              Dumps(Take(2)));
    EXPECT_EQ((std::vector<std::string>{"rts=1", "dtr=0"}), record_.Lines);
    EXPECT_EQ("X", record_.Written);
    // Not booleans: no line is touched.
    Send("f", "serial", {{"rts", 1}, {"cts", "yes"}});
    EXPECT_TRUE(Quiet(50).empty());
    EXPECT_EQ(2u, record_.Lines.size());

    // Close wins over everything else in its message.
    Send("f", "serial", {{"close", true}, {"data", "Y"}, {"rts", false}});
    EXPECT_EQ(std::vector<std::string>{Last("f")}, Dumps(Take(1)));
    EXPECT_EQ("X", record_.Written);
    EXPECT_EQ(2u, record_.Lines.size());
}

TEST_F(SerialChannel, HardwareFlowKeepsTheLinesToItself)
{
    UseFake();
    Open("w", Settings("/dev/fake", 0, 0, 0, 2));
    // Flow 2 is hardware: the set and the query are both dropped without a reply, but the data in
    // the same message still goes out.
    Send("w", "serial", {{"rts", true}, {"cts", true}, {"data", "X"}});
    EXPECT_TRUE(Quiet(50).empty());
    EXPECT_TRUE(record_.Lines.empty());
    EXPECT_EQ("X", record_.Written);
}

TEST_F(SerialChannel, APortThatDoesNotOpenIsRetriedUntilTheTimeOutOrAClose)
{
    UseFake();
    record_.FailOpens = true;
    TSerialHandler::OpenRetryMs = 20;
    TSerialHandler::OpenTimeoutMs = 300;
    AllowOnly("/dev/fake\n");
    Send("t", "serial", Settings("/dev/fake"));
    EXPECT_EQ((std::vector<std::string>{ErrorOf("t", "Could not open the port /dev/fake. Timeout"), Last("t")}),
              Dumps(Take(2, std::chrono::seconds(3))));
    EXPECT_GE(record_.Opens, 5);

    // Follow-ups other than close wait for the port; close ends the retries.
    TSerialHandler::OpenTimeoutMs = 60000;
    record_.Opens = 0;
    Send("c", "serial", Settings("/dev/fake"));
    Quiet(100);
    Send("c", "serial", {{"data", "early"}});
    Send("c", "serial", {{"close", true}});
    EXPECT_EQ(std::vector<std::string>{Last("c")}, Dumps(Take(1)));
    // Ten retry intervals of 20 ms fit in the 200 ms below, so retries that outlived the close
    // would raise the count.
    const int opens = record_.Opens;
    EXPECT_GE(opens, 2);
    EXPECT_TRUE(Quiet(200).empty());
    EXPECT_EQ(opens, record_.Opens);
    EXPECT_EQ("", record_.Written);

    // A port that appears later opens, and then data flows.
    Send("late", "serial", Settings("/dev/fake"));
    Quiet(60);
    record_.FailOpens = false;
    EXPECT_EQ(std::vector<std::string>{MessageOf("late", {{"result", "Open"}})}, Dumps(Take(1)));
    ASSERT_NE(nullptr, record_.Port);
    // The test plays the reader thread: it puts the bytes in pending, then calls the handler's
    // callback by hand, which fetches them with ReadData. The cast holds because UseFake's factory
    // made the port.
    static_cast<TFakePort*>(record_.Port)->pending = "ok\n";
    record_.Port->OnRxData();
    EXPECT_EQ(std::vector<std::string>{MessageOf("late", {{"data", "ok\n"}})}, Dumps(Take(1)));
}

} // namespace
} // namespace orvn
