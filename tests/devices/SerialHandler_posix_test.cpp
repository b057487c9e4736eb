// The serial channel on termios: what only a POSIX port shows.
#include "devices/SerialHandler.h"

#include <termios.h>

#include <gtest/gtest.h>

#include "tests/devices/SerialChannelTest.h"
#include "tests/devices/SocatPty.h"

namespace orvn {
namespace {

using test::SerialChannel;
using test::TSocatPty;

TEST_F(SerialChannel, SettingsReachTheRealPort)
{
    // Parity, Stop and Flow are the numbers sent in the request. With CMSPAR the parity bit is
    // fixed: PARODD makes it 1 (parity 3), and without PARODD it is 0 (parity 4). Stop 1 must set
    // CSTOPB just as stop 2 does.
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
        // Terminal settings belong to the device and not to one descriptor, so the test's own
        // descriptor on A shows what the handler set.
        ASSERT_EQ(0, ::tcgetattr(pty.KeepA(), &t));
        EXPECT_EQ(c.Speed, ::cfgetospeed(&t));
        EXPECT_EQ(c.ParityBits, t.c_cflag & (PARODD | CMSPAR));
        EXPECT_EQ(c.TwoStop, (t.c_cflag & CSTOPB) != 0);
        EXPECT_EQ(c.RtsCts, (t.c_cflag & CRTSCTS) != 0);
        EXPECT_EQ(c.XonXoff, (t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF));
        // Closed before the pair is destroyed, so the next row can reuse the id without a hang-up
        // message in between.
        Send("s", "serial", {{"close", true}});
        EXPECT_EQ(std::vector<std::string>{Last("s")}, Dumps(Take(1)));
    }
}

TEST_F(SerialChannel, OnlyTerminalsAreOpened)
{
    TSerialHandler::OpenRetryMs = 20;
    TSerialHandler::OpenTimeoutMs = 200;
    const std::string plain = (home_.Path() / "plain").string();
    test::WriteFile(plain, "data");
    // Both paths exist and can be opened as files, so the refusal must come from their not being
    // terminals.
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
