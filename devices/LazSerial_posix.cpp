// POSIX termios serial port.
#include "devices/LazSerial.h"
#include "core/BrillUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "core/BrillTypes.h"
#include "devices/LazSerialTermios.h"
#include "devices/LazSerialTermios2.h"

namespace orvn {

// ---------------------------------------------------------------- termios settings

void SetTermiosFrame(termios& t, TDataBits dataBits, TParity parity, TStopBits stopBits, TFlowControl flow)
{
    ::cfmakeraw(&t);
    // CLOCAL ignores the carrier line, so a cable without one still works. Without CREAD no byte
    // would be received.
    t.c_cflag |= CLOCAL | CREAD;

    // CSIZE covers a field of several bits, not separate flags: CS7 or-ed into a leftover CS8
    // would still read as CS8, so the field is emptied first.
    t.c_cflag &= ~CSIZE;
    switch (dataBits) {
    case db7bits:
        t.c_cflag |= CS7;
        break;
    case db6bits:
        t.c_cflag |= CS6;
        break;
    case db5bits:
        t.c_cflag |= CS5;
        break;
    default:
        t.c_cflag |= CS8;
        break;
    }

    // Parity bits left by an earlier user of the port go first; pNone then needs no case of its
    // own and ends in the default branch with parity off.
    t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (parity) {
    case pOdd:
        t.c_cflag |= PARENB | PARODD;
        break;
    case pEven:
        t.c_cflag |= PARENB;
        break;
    case pMark:
        // With CMSPAR the parity bit is fixed: PARODD makes it 1 (mark), else 0 (space).
        t.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case pSpace:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }

    // termios knows one or two stop bits; a UART sends one and a half for
    // CSTOPB on a 5-bit frame.
    if (stopBits == sbTwo || stopBits == sbOneAndHalf)
        t.c_cflag |= CSTOPB;
    else
        t.c_cflag &= ~CSTOPB;

    // Both kinds of flow control are cleared before one is chosen, so they are never on together
    // and nothing is inherited from the settings read from the port.
    t.c_cflag &= ~CRTSCTS;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (flow == fcHardware) {
        t.c_cflag |= CRTSCTS;
    } else if (flow == fcXonXoff) {
        // In this mode the bytes 0x11 and 0x13 are taken as XON and XOFF in both directions, so
        // data holding them does not pass unchanged. IXANY stays off: output that was stopped
        // resumes on XON, not on whatever byte comes next.
        t.c_iflag |= IXON | IXOFF;
        t.c_cc[VSTART] = 0x11;
        t.c_cc[VSTOP] = 0x13;
    }

    // Reads never wait: the descriptor is non-blocking and polled.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

// Looks for an exact match: 9600 gives B9600, while 250000 gives false. On false speed keeps the
// caller's value, and Open relies on that.
bool StandardBaudRate(int32_t baud, speed_t& speed)
{
    static const struct {
        int32_t Rate;
        speed_t Speed;
    } rates[] = {
        {50, B50},         {75, B75},           {110, B110},         {134, B134},         {150, B150},
        {200, B200},       {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},     {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},   {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& r : rates) {
        if (r.Rate == baud) {
            speed = r.Speed;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- the machine's ports

std::vector<std::string> ListTtyPorts(const std::string& classDir)
{
    std::vector<std::string> ports;
    // With the error code a missing or unreadable directory gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(classDir, ec)) {
        // Virtual terminals and pseudo-terminals have no device behind them.
        std::error_code linkError;
        if (!std::filesystem::exists(entry.path() / "device", linkError))
            continue;
        const std::string name = entry.path().filename().string();
        // The legacy 8250 ports are always listed, with a device, whether a UART
        // answers or not; the kernel reports "unknown" for a port without one.
        if (name.rfind("ttyS", 0) == 0) {
            std::string type;
            try {
                type = ReadWholeFile((entry.path() / "type").string());
            } catch (const std::exception&) {
            }
            // The type is a decimal number, 0 for unknown: a ttyS port with "0" is dropped and one
            // with "4" stays. When the file cannot be read, type is empty and the port stays
            // listed.
            if (type.rfind("0", 0) == 0)
                continue;
        }
        ports.push_back("/dev/" + name);
    }
    // The order is that of text, not of numbers: /dev/ttyUSB10 comes before /dev/ttyUSB2.
    std::sort(ports.begin(), ports.end());
    return ports;
}

std::vector<std::string> ListSerialPorts() { return ListTtyPorts("/sys/class/tty"); }

// ---------------------------------------------------------------- the port

int TLazSerial::OpenPort()
{
    // Only a character device is opened at all: opening some other files
    // has effects of its own.
    struct stat st {};
    if (::stat(Device.c_str(), &st) == 0 && !S_ISCHR(st.st_mode))
        throw Exception("Could not open " + Device + ": not a serial port: " + ErrnoMessage(ENOTTY));
    // No controlling terminal, and no wait for the carrier.
    int fd = ::open(Device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw Exception("Could not open " + Device + ": " + ErrnoMessage(errno));
    auto fail = [&](const std::string& what, int error) {
        ::close(fd);
        throw Exception("Could not open " + Device + ": " + what + ": " + ErrnoMessage(error));
    };

    termios t{};
    if (!::isatty(fd) || ::tcgetattr(fd, &t) != 0)
        fail("not a serial port", errno == 0 ? ENOTTY : errno);
    // Nobody else opens the port while it is ours (root is not held back).
    if (::ioctl(fd, TIOCEXCL) != 0)
        fail("no exclusive use", errno);

    SetTermiosFrame(t, DataBits, Parity, StopBits, FlowControl);
    speed_t speed = B38400;
    const bool standard = StandardBaudRate(BaudRate, speed);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    if (::tcsetattr(fd, TCSANOW, &t) != 0)
        fail("settings refused", errno);
    if (!standard) {
        int error = SetCustomBaudRate(fd, static_cast<uint32_t>(BaudRate));
        if (error != 0)
            fail("baud rate " + std::to_string(BaudRate) + " refused", error);
    }
    return fd;
}

void TLazSerial::ReleasePort(int fd) { (void)::ioctl(fd, TIOCNXCL); }

void TLazSerial::ClosePort(int fd) { ::close(fd); }

std::string TLazSerial::ErrorText(int code) { return ErrnoMessage(code); }

void TLazSerial::WritePort(const void* data, size_t count)
{
    const int fd = fd_;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            throw Exception("Could not write to port " + Device + ": " + ErrnoMessage(errno));
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, WriteTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            throw Exception("Could not write to port " + Device + ": " + ErrnoMessage(errno));
        if (ready == 0)
            throw Exception("Could not write to port " + Device + ": " + ErrnoMessage(ETIMEDOUT));
        if ((p.revents & (POLLERR | POLLHUP)) && !(p.revents & POLLOUT))
            throw Exception("Could not write to port " + Device + ": " + ErrnoMessage(EIO));
    }
}

std::string TLazSerial::ReadPort()
{
    std::string out;
    char chunk[4096];
    while (true) {
        ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got > 0) {
            out.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0 || (got < 0 && errno != EAGAIN))
            hungUp_ = true;
        break;
    }
    return out;
}

namespace {

// TIOCMBIS and TIOCMBIC change just the bits given in line, so setting RTS leaves DTR as it is. A
// closed port has descriptor -1 and answers false.
bool SetLine(int fd, int line, bool on)
{
    if (fd < 0)
        return false;
    return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0;
}

// False has several meanings: the line is low, the port is closed or the device has no such lines.
bool GetLine(int fd, int line)
{
    int status = 0;
    if (fd < 0 || ::ioctl(fd, TIOCMGET, &status) != 0)
        return false;
    return (status & line) != 0;
}

} // namespace

// Handle gives the descriptor with or without a reader thread, so the lines work in both modes.
// Under fcHardware the driver moves RTS itself and may undo what is set here.
bool TLazSerial::SetRTS(bool on) { return SetLine(Handle(), TIOCM_RTS, on); }

bool TLazSerial::SetDTR(bool on) { return SetLine(Handle(), TIOCM_DTR, on); }

bool TLazSerial::GetCTS() { return GetLine(Handle(), TIOCM_CTS); }

bool TLazSerial::GetDSR() { return GetLine(Handle(), TIOCM_DSR); }

} // namespace orvn
