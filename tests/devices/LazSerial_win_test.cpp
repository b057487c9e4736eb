#include "devices/LazSerial.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/BrillTypes.h"
#include "core/MainThread.h"
#include "devices/LazSerialComm.h"
#include "tests/devices/SerialPortChecks.h"
#include "tests/devices/SocatPty.h"

namespace orvn {
namespace {

using test::AllBytes;
using test::TSocatPty;

// Wine keeps only part of a frame on a pseudo-terminal, so the frame is
// checked on the DCB it is built into.
TEST(LazSerialComm, FrameAndFlowSettings)
{
    const BYTE parities[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY}; // by TParity
    const BYTE stops[] = {ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS}; // by TWireStop
    for (const test::TFrameCase& c : test::FrameCases()) {
        SCOPED_TRACE(testing::Message() << c.DataBits << "/" << c.Parity << "/" << c.StopBits << "/" << c.Flow);
        DCB dcb{};
        // Settings left from before must not survive.
        dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fDsrSensitivity = dcb.fOutX = dcb.fInX = TRUE;
        dcb.fErrorChar = dcb.fNull = dcb.fAbortOnError = TRUE;
        dcb.fRtsControl = RTS_CONTROL_TOGGLE;
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        SetCommFrame(dcb, c.DataBits, c.Parity, c.StopBits, c.Flow);
        EXPECT_EQ(c.Size, dcb.ByteSize);
        EXPECT_EQ(parities[c.Parity], dcb.Parity);
        EXPECT_EQ(c.Parity != pNone, dcb.fParity != 0);
        EXPECT_EQ(stops[static_cast<int>(c.Stop)], dcb.StopBits);
        EXPECT_EQ(c.RtsCts, dcb.fOutxCtsFlow != 0);
        EXPECT_EQ(c.RtsCts ? DWORD(RTS_CONTROL_HANDSHAKE) : DWORD(RTS_CONTROL_ENABLE), DWORD(dcb.fRtsControl));
        EXPECT_EQ(c.XonXoff, dcb.fOutX && dcb.fInX);
        EXPECT_EQ(DWORD(DTR_CONTROL_ENABLE), DWORD(dcb.fDtrControl));
        // Bytes pass unchanged, and a line error stops no later read.
        EXPECT_TRUE(dcb.fBinary);
        EXPECT_FALSE(dcb.fOutxDsrFlow || dcb.fDsrSensitivity || dcb.fErrorChar || dcb.fNull || dcb.fAbortOnError);
    }
}

TEST(LazSerial, BytesPassUnchangedBothWaysWithoutAReader)
{
    TSocatPty pty;
    ORVN_REQUIRE_PTY(pty);

    TLazSerial port;
    port.Device = pty.A();
    port.BaudRate = 19200;
    port.StopBits = sbTwo;
    port.Open();
    ASSERT_TRUE(port.Active());
    EXPECT_THROW(port.Open(), Exception);

    test::CheckBytesPassWithoutAReader(port, pty);
}

TEST(LazSerial, ReaderPostsToTheMainThreadUntilClosedOrHungUp)
{
    TSocatPty pty;
    ORVN_REQUIRE_PTY(pty);
    test::CheckReaderPostsToTheMainThreadUntilClosedOrHungUp(pty);
}

// Ports come from the serial drivers' registry entries and the DOS device
// names (Wine maps COM1 in both), merged, in number order.
TEST(LazSerial, RegisteredAndMappedPortsAreListedOnceInNumberOrder)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                                               REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    // The values test different rules: com12 must come back in capitals, NOTACOM must be dropped,
    // and COM1, also known from the DOS device names, must appear once.
    const std::vector<std::pair<std::wstring, std::wstring>> values = {
        {L"\\Device\\OrvnTest250", L"COM250"}, {L"\\Device\\OrvnTest12", L"com12"},
        {L"\\Device\\OrvnTestOdd", L"NOTACOM"}, {L"\\Device\\OrvnTestOne", L"COM1"}};
    // REG_SZ data is counted in bytes with its closing zero: COM250 gives (6 + 1) * 2 = 14.
    for (const auto& [name, value] : values)
        ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    const std::vector<std::string> ports = ListSerialPorts();
    // Removed before the first ASSERT, which on failure would leave the function and keep the test
    // values in the registry.
    for (const auto& [name, value] : values)
        ::RegDeleteValueW(key, name.c_str());
    ::RegCloseKey(key);

    const auto at = [&](const std::string& port) { return std::find(ports.begin(), ports.end(), port); };
    ASSERT_NE(ports.end(), at("COM1"));
    ASSERT_NE(ports.end(), at("COM12"));
    ASSERT_NE(ports.end(), at("COM250"));
    EXPECT_LT(at("COM12"), at("COM250"));
    EXPECT_EQ(1, std::count(ports.begin(), ports.end(), "COM1"));
    for (const std::string& port : ports)
        EXPECT_EQ(0u, port.rfind("COM", 0)) << port;
    // Compares the numbers, since as text COM10 would sort before COM9.
    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end(), [](const std::string& x, const std::string& y) {
        return std::stoi(x.substr(3)) < std::stoi(y.substr(3));
    }));
}

TEST(LazSerial, OnlySerialPortNamesAreOpened)
{
    test::TempDir dir;
    const std::string plain = (dir.Path() / "plain").string();
    test::WriteFile(plain, "not a port");
    // The names fail at different stages. COM250 passes as a name and fails when it is opened,
    // while COM0 and COM257 are refused as names. The plain file exists, so it is the port check
    // that must stop it, with or without the device prefix.
    test::CheckOpenFailures({
        {"COM250", 9600, "Could not open COM250: "},
        {plain, 9600, "not a serial port"},
        {"\\\\.\\" + plain, 9600, "not a serial port"},
        {"NUL", 9600, "not a serial port"},
        {"COM1:", 9600, "not a serial port"},
        {"COM0", 9600, "not a serial port"},
        {"COM257", 9600, "not a serial port"},
        {"\\\\.\\pipe\\x", 9600, "not a serial port"},
        {"", 9600, "No serial port given"},
        {"COM3", 0, "Invalid baud rate"},
    });
    EXPECT_EQ("not a port", test::ReadFile(plain));
}

} // namespace
} // namespace orvn
