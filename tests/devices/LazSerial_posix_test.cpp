#include "devices/LazSerial.h"

#include <atomic>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/BrillTypes.h"
#include "core/MainThread.h"
#include "devices/LazSerialTermios.h"
#include "devices/LazSerialTermios2.h"
#include "tests/devices/SerialPortChecks.h"
#include "tests/devices/SocatPty.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using test::AllBytes;
using test::TSocatPty;

// Pseudo-terminals keep only part of a frame (they force 8 data bits and no
// parity), so the frame itself is checked on the termios it is built into.
TEST(LazSerialTermios, FrameAndFlowSettings)
{
    // The flags of PARENB | PARODD | CMSPAR for pNone, pOdd, pEven, pMark, pSpace.
    const tcflag_t parityFlags[] = {0, PARENB | PARODD, PARENB, PARENB | PARODD | CMSPAR, PARENB | CMSPAR};
    const tcflag_t sizes[] = {0, 0, 0, 0, 0, CS5, CS6, CS7, CS8}; // by data bits
    for (const test::TFrameCase& c : test::FrameCases()) {
        SCOPED_TRACE(testing::Message() << c.DataBits << "/" << c.Parity << "/" << c.StopBits << "/" << c.Flow);
        termios t{};
        // Settings left from before must not survive.
        t.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
        t.c_iflag = IXON | IXOFF | IXANY | ICRNL;
        t.c_lflag = ICANON | ECHO | ISIG;
        t.c_oflag = OPOST | ONLCR;
        SetTermiosFrame(t, c.DataBits, c.Parity, c.StopBits, c.Flow);
        EXPECT_EQ(sizes[c.Size], t.c_cflag & CSIZE);
        EXPECT_EQ(parityFlags[c.Parity], t.c_cflag & (PARENB | PARODD | CMSPAR));
        // termios knows one stop bit or more; 1.5 is CSTOPB on a 5-bit frame.
        EXPECT_EQ(c.Stop != test::TWireStop::One, (t.c_cflag & CSTOPB) != 0);
        EXPECT_EQ(c.RtsCts, (t.c_cflag & CRTSCTS) != 0);
        EXPECT_EQ(c.XonXoff, (t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF));
        EXPECT_EQ(0u, t.c_iflag & (IXANY | ICRNL));
        // Raw: bytes pass unchanged both ways, no modem-line watch.
        EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO | ISIG));
        EXPECT_EQ(0u, t.c_oflag & OPOST);
        EXPECT_EQ(tcflag_t(CLOCAL | CREAD), t.c_cflag & (CLOCAL | CREAD));
    }
}

TEST(LazSerialTermios, StandardAndOtherRates)
{
    speed_t speed = 0;
    EXPECT_TRUE(StandardBaudRate(9600, speed));
    EXPECT_EQ(speed_t(B9600), speed);
    EXPECT_TRUE(StandardBaudRate(115200, speed));
    EXPECT_EQ(speed_t(B115200), speed);
    // 250000 and 31250 are usable rates without a constant of their own, and 9601 shows that
    // nothing is rounded to a neighbour. 0 is refused although termios has B0, which means hang
    // up.
    for (int32_t rate : {0, -9600, 250000, 31250, 9601})
        EXPECT_FALSE(StandardBaudRate(rate, speed)) << rate;
}

TEST(LazSerial, SettingsReachThePortAndBytesPassUnchanged)
{
    TSocatPty pty;
    ORVN_REQUIRE_PTY(pty);

    TLazSerial port;
    port.Device = pty.A();
    port.BaudRate = 19200;
    port.StopBits = sbTwo;
    port.FlowControl = fcHardware;
    port.Open();
    ASSERT_TRUE(port.Active());

    termios t{};
    // KeepA is a second descriptor on the same line. Terminal settings belong to the line and not
    // to a descriptor, so it sees what the port has set.
    ASSERT_EQ(0, ::tcgetattr(pty.KeepA(), &t));
    EXPECT_EQ(speed_t(B19200), ::cfgetospeed(&t));
    EXPECT_NE(0u, t.c_cflag & CSTOPB);
    EXPECT_NE(0u, t.c_cflag & CRTSCTS);
    EXPECT_EQ(0u, t.c_iflag & (IXON | IXOFF));
    EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO));

    test::CheckBytesPassWithoutAReader(port, pty);
}

TEST(LazSerial, OddRatesAndSoftwareFlow)
{
    TSocatPty pty;
    ORVN_REQUIRE_PTY(pty);

    TLazSerial port;
    port.Device = pty.A();
    port.BaudRate = 250000;
    port.FlowControl = fcXonXoff;
    port.StopBits = sbOneAndHalf;
    port.DataBits = db5bits;
    port.Open();

    uint32_t in = 0, out = 0;
    // Read as plain numbers, because 250000 has no speed constant that cfgetospeed could be
    // compared with.
    ASSERT_TRUE(GetLineBaudRate(pty.KeepA(), in, out));
    EXPECT_EQ(250000u, in);
    EXPECT_EQ(250000u, out);
    termios t{};
    ASSERT_EQ(0, ::tcgetattr(pty.KeepA(), &t));
    EXPECT_EQ(tcflag_t(IXON | IXOFF), t.c_iflag & (IXON | IXOFF));
    EXPECT_NE(0u, t.c_cflag & CSTOPB);

    // A standard rate set afterwards replaces the odd one.
    port.Close();
    // Changed while the port is closed, so the next Open has to apply it and drop the custom rate.
    port.BaudRate = 9600;
    port.Open();
    ASSERT_TRUE(GetLineBaudRate(pty.KeepA(), in, out));
    EXPECT_EQ(9600u, out);
}

TEST(LazSerial, ReaderPostsToTheMainThreadUntilClosed)
{
    TSocatPty pty;
    ORVN_REQUIRE_PTY(pty);
    test::CheckReaderPostsToTheMainThreadUntilClosedOrHungUp(pty);
}

TEST(LazSerial, OpenFailuresLeaveThePortClosed)
{
    test::TempDir dir;
    const std::string plain = (dir.Path() / "plain").string();
    test::WriteFile(plain, "not a port");
    // The plain file opens but is no terminal, which separates the second case from the missing
    // path. With rate 0 the same file reports the rate instead, so the rate is checked before the
    // kind of file.
    test::CheckOpenFailures({
        {(dir.Path() / "missing").string(), 9600, "No such file or directory"},
        {plain, 9600, "not a serial port"},
        {"", 9600, "No serial port given"},
        {plain, 0, "Invalid baud rate"},
    });
}

TEST(SerialPorts, DevicesWithAHardwareBehindThemSorted)
{
    test::TempDir sys;
    // Builds one entry as the system's tty folder has it: a folder per port, a "device" entry when
    // hardware is behind it and, for some ports, a "type" file.
    auto port = [&](const std::string& name, bool device, const char* type = nullptr) {
        std::filesystem::create_directories(sys.Path() / name);
        if (device)
            std::filesystem::create_directories(sys.Path() / name / "device");
        if (type)
            test::WriteFile(sys.Path() / name / "type", type);
    };
    port("ttyUSB0", true);
    port("tty1", false);
    port("ttyS1", true, "0\n");
    port("ttyS0", true, "4\n");
    port("ttyACM0", true);
    // tty1 is left out for want of a device, and ttyS1 because its type is 0. The USB and ACM
    // ports have no type file and are still listed. The entries were created in another order, so
    // the sorting is checked too.
    EXPECT_EQ(ListTtyPorts(sys.Str()),
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0"}));
    // A folder that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(ListTtyPorts((sys.Path() / "missing").string()).empty());
}

} // namespace
} // namespace orvn
