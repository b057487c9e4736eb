#include "devices/SerialHandler.h"

#include <thread>

#include <termios.h>

#include <gtest/gtest.h>

#include "tests/devices/ChannelTest.h"
#include "tests/devices/SocatPty.h"

namespace orvn {
namespace {

using test::TSocatPty;

// Records what the handler asks of the port (pseudo-terminals keep neither
// the data bits nor the parity enable, and have no modem lines).
struct TPortRecord {
    int Opens = 0;
    bool FailOpens = false;
    TDataBits DataBits = db8bits;
    TParity Parity = pNone;
    TStopBits StopBits = sbOne;
    TFlowControl Flow = fcNone;
    int32_t Baud = 0;
    std::vector<std::string> Lines; // "rts=1", "dtr=0"
    std::string Written;
    bool Cts = true;
    bool Dsr = false;
    TLazSerial* Port = nullptr;
};

class TFakePort : public TLazSerial {
public:
    explicit TFakePort(TPortRecord& record) : record_(record) { record_.Port = this; }
    ~TFakePort() override { record_.Port = nullptr; }
    void Open() override
    {
        ++record_.Opens;
        if (record_.FailOpens)
            throw Exception("busy");
        record_.DataBits = DataBits;
        record_.Parity = Parity;
        record_.StopBits = StopBits;
        record_.Flow = FlowControl;
        record_.Baud = BaudRate;
        open_ = true;
    }
    void Close() override { open_ = false; }
    bool Active() const override { return open_; }
    bool HungUp() const override { return false; }
    void WriteBuffer(const void* data, size_t count) override
    {
        record_.Written.append(static_cast<const char*>(data), count);
    }
    std::string ReadData() override { return std::exchange(pending, {}); }
    bool SetRTS(bool on) override { return Line("rts", on); }
    bool SetDTR(bool on) override { return Line("dtr", on); }
    bool GetCTS() override { return record_.Cts; }
    bool GetDSR() override { return record_.Dsr; }
    // Bytes "received"; the test then calls OnRxData as the reader would.
    std::string pending;

private:
    bool Line(const char* name, bool on)
    {
        record_.Lines.push_back(std::string(name) + "=" + (on ? "1" : "0"));
        return true;
    }
    TPortRecord& record_;
    bool open_ = false;
};

class SerialChannel : public test::ChannelTest {
protected:
    static void SetUpTestSuite() { RegisterSerialHandler(); }
    void TearDown() override
    {
        test::ChannelTest::TearDown();
        TSerialHandler::CreatePort = [] { return std::make_unique<TLazSerial>(); };
        TSerialHandler::OpenTimeoutMs = 180000;
        TSerialHandler::OpenRetryMs = 500;
    }
    void UseFake()
    {
        TSerialHandler::CreatePort = [this] { return std::make_unique<TFakePort>(record_); };
    }
    static TJSONObject Settings(const std::string& port, int data = 0, int parity = 0, int stop = 0, int flow = 0,
                                int baud = 9600)
    {
        return {{"port", port}, {"baud_rate", baud}, {"data_bits", data}, {"flow_control", flow},
                {"parity", parity}, {"stop_bits", stop}};
    }
    void Open(const std::string& id, const TJSONObject& settings)
    {
        AllowOnly(settings["port"].get<std::string>() + "\n");
        Send(id, "serial", settings);
        EXPECT_EQ(std::vector<std::string>{MessageOf(id, {{"result", "Open"}})}, Dumps(Take(1)));
    }
    // The "data" texts that came within ms, joined.
    std::vector<std::string> DataTexts(int ms)
    {
        std::vector<std::string> out;
        for (const auto& m : Quiet(ms))
            out.push_back(m["data"].contains("data") ? m["data"]["data"].get<std::string>() : m.dump());
        return out;
    }
    TPortRecord record_;
};

TEST_F(SerialChannel, RefusedRequestsEndWithTheirText)
{
    AllowOnly("/dev/ttyS7\n");
    const std::string invalid = "Serial Port required parameters were not specified or are invalid";
    TJSONObject noBaud = Settings("/dev/ttyS7");
    noBaud.erase("baud_rate");
    TJSONObject textBits = Settings("/dev/ttyS7");
    textBits["data_bits"] = "1";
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

TEST_F(SerialChannel, SettingsReachTheRealPort)
{
    struct Case {
        int Parity, Stop, Flow, Baud;
        tcflag_t ParityBits; // of PARODD | CMSPAR
        bool TwoStop, RtsCts, XonXoff;
        speed_t Speed;
    } cases[] = {
        {3, 2, 2, 19200, PARODD | CMSPAR, true, true, false, B19200},
        {4, 0, 1, 115200, CMSPAR, false, false, true, B115200},
        {0, 1, 0, 9600, 0, true, false, false, B9600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Baud);
        TSocatPty pty;
        ORVN_REQUIRE_PTY(pty);
        Open("s", Settings(pty.A(), 0, c.Parity, c.Stop, c.Flow, c.Baud));
        termios t{};
        ASSERT_EQ(0, ::tcgetattr(pty.KeepA(), &t));
        EXPECT_EQ(c.Speed, ::cfgetospeed(&t));
        EXPECT_EQ(c.ParityBits, t.c_cflag & (PARODD | CMSPAR));
        EXPECT_EQ(c.TwoStop, (t.c_cflag & CSTOPB) != 0);
        EXPECT_EQ(c.RtsCts, (t.c_cflag & CRTSCTS) != 0);
        EXPECT_EQ(c.XonXoff, (t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF));
        Send("s", "serial", {{"close", true}});
        EXPECT_EQ(std::vector<std::string>{Last("s")}, Dumps(Take(1)));
    }
}

TEST_F(SerialChannel, LinesGoOutWholeAndBytesMapBothWays)
{
    TSocatPty pty;
    ORVN_REQUIRE_PTY(pty);
    Open("l", Settings(pty.A()));
    const int peer = pty.PeerB();

    // A B, then C CR LF: one message when the line ends.
    ASSERT_EQ(2, ::write(peer, "AB", 2));
    EXPECT_TRUE(DataTexts(200).empty());
    ASSERT_EQ(3, ::write(peer, "C\r\n", 3));
    EXPECT_EQ(std::vector<std::string>{"ABC\r\n"}, DataTexts(300));
    // Text after the last line end waits for the next one.
    ASSERT_EQ(4, ::write(peer, "A\r\nB", 4));
    EXPECT_TRUE(DataTexts(200).empty());
    const std::string bytes("\x00\xE9\xFF\n", 4);
    ASSERT_EQ(4, ::write(peer, bytes.data(), 4));
    EXPECT_EQ(std::vector<std::string>{std::string("A\r\nB\x00\xC3\xA9\xC3\xBF\n", 10)}, DataTexts(300));

    // Page text to ISO-8859-1 bytes; what it cannot hold becomes "?".
    Send("l", "serial", {{"data", "\xC3\xA9\xC3\xBF-\xE2\x82\xAC"}});
    EXPECT_EQ("\xE9\xFF-?", TSocatPty::Read(peer, 4, 2000));

    // A device that never ends a line is sent once the buffer is full.
    const std::string endless(TSerialHandler::kBufferCap + 100, 'x');
    std::thread writer([&] {
        size_t done = 0;
        while (done < endless.size()) {
            ssize_t n = ::write(peer, endless.data() + done, endless.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    size_t got = 0;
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
    ASSERT_EQ(4, ::write(pty.PeerB(), "tail", 4));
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
    static_cast<TFakePort*>(record_.Port)->pending = "ok\n";
    record_.Port->OnRxData();
    EXPECT_EQ(std::vector<std::string>{MessageOf("late", {{"data", "ok\n"}})}, Dumps(Take(1)));
}

TEST_F(SerialChannel, OnlyTerminalsAreOpened)
{
    TSerialHandler::OpenRetryMs = 20;
    TSerialHandler::OpenTimeoutMs = 200;
    const std::string plain = (home_.Path() / "plain").string();
    test::WriteFile(plain, "data");
    for (const std::string& port : {plain, std::string("/dev/null")}) {
        AllowOnly(port + "\n");
        Send("n", "serial", Settings(port));
        EXPECT_EQ((std::vector<std::string>{ErrorOf("n", "Could not open the port " + port + ". Timeout"), Last("n")}),
                  Dumps(Take(2, std::chrono::seconds(3))));
    }
    EXPECT_EQ("data", test::ReadFile(plain));
}

} // namespace
} // namespace orvn
