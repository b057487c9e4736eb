// The serial port over Win32 COMM: \\.\COMn opened for overlapped I/O, the
// frame through the DCB, reads that return with what has arrived.
#include "devices/LazSerial.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <set>

#include "core/AsciiCase.h"
#include "core/BrillTypes.h"
#include "core/WinText.h"
#include "devices/LazSerialComm.h"

namespace orvn {

namespace {

// Undoes the narrowing in Open, which keeps the handle as an int so that both platforms share one
// descriptor type. Windows handles have 32 significant bits, so none are lost.
HANDLE AsHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

// "COM1".."COM256", also written as "\\.\COMn": the page names a port,
// never a file, a pipe or another device.
bool ComPortPath(const std::string& name, std::wstring& path)
{
    std::string port = name;
    if (port.rfind("\\\\.\\", 0) == 0)
        port.erase(0, 4);
    if (port.size() < 4 || port.size() > 6)
        return false;
    const std::string prefix = AsciiUpper(port.substr(0, 3));
    const std::string digits = port.substr(3);
    if (prefix != "COM" || digits.front() == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoi(digits) > 256)
        return false;
    path = L"\\\\.\\COM" + Utf8ToWide(digits);
    return true;
}

// The number of a port name, 0 for anything else.
int ComPortNumber(const std::wstring& name)
{
    std::wstring path;
    return ComPortPath(WideToUtf8(name), path) ? std::stoi(WideToUtf8(name.substr(3))) : 0;
}

// One write within timeoutMs; false with the Win32 error when it failed or
// took nothing.
bool TimedWrite(HANDLE h, const uint8_t* data, DWORD count, int timeoutMs, DWORD& done, DWORD& error)
{
    OVERLAPPED ov{};
    // The port is opened for overlapped I/O, so the write needs an event of its own to wait on.
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) {
        error = ::GetLastError();
        return false;
    }
    done = 0;
    BOOL ok = ::WriteFile(h, data, count, nullptr, &ov);
    if (!ok && ::GetLastError() == ERROR_IO_PENDING) {
        // A negative timeout counts as 0. Cancelling only asks for an end: the driver may use ov
        // and data until the write is finished, so GetOverlappedResult below still waits for that
        // before the stack frame goes.
        if (::WaitForSingleObject(ov.hEvent, static_cast<DWORD>(std::max(timeoutMs, 0))) != WAIT_OBJECT_0)
            (void)::CancelIoEx(h, &ov);
        ok = TRUE;
    }
    if (ok)
        ok = ::GetOverlappedResult(h, &ov, &done, TRUE);
    // Read before CloseHandle, which could replace the last error.
    error = ok ? 0 : ::GetLastError();
    ::CloseHandle(ov.hEvent);
    // A write that succeeds with no bytes counts as a timeout; otherwise WriteBuffer would repeat
    // it without end.
    if (ok && done == 0)
        error = WAIT_TIMEOUT;
    // A cancelled write that moved some bytes is progress: with 1000 of 4096 sent, done is 1000,
    // the result is true and WriteBuffer goes on from there. With none sent it is a timeout.
    if (error == ERROR_OPERATION_ABORTED)
        error = done == 0 ? WAIT_TIMEOUT : 0;
    return error == 0;
}

} // namespace

void SetCommFrame(DCB& dcb, TDataBits dataBits, TParity parity, TStopBits stopBits, TFlowControl flow)
{
    static const BYTE bits[] = {8, 7, 6, 5};
    // The ordinal is the index: db8bits (0) gives 8 and db5bits (3) gives 5. Clamping keeps a
    // value outside the enum within the table.
    dcb.ByteSize = bits[std::clamp<int>(dataBits, db8bits, db5bits)];
    dcb.fBinary = TRUE;
    switch (parity) {
    case pOdd: dcb.Parity = ODDPARITY; break;
    case pEven: dcb.Parity = EVENPARITY; break;
    case pMark: dcb.Parity = MARKPARITY; break;
    case pSpace: dcb.Parity = SPACEPARITY; break;
    default: dcb.Parity = NOPARITY; break;
    }
    // Without this flag the driver does not check the parity of received bytes.
    dcb.fParity = dcb.Parity != NOPARITY;
    // Needs the ByteSize set above. Two stop bits on a 5-bit frame become one and a half, and one
    // and a half on an 8-bit frame become two.
    if (stopBits == sbOne)
        dcb.StopBits = ONESTOPBIT;
    else
        dcb.StopBits = dcb.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;

    // DSR plays no part: a device that leaves it low neither holds up output nor has its bytes
    // ignored.
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fOutxCtsFlow = flow == fcHardware;
    // With the handshake the driver lowers RTS itself when its input buffer fills; otherwise RTS
    // just stays raised.
    dcb.fRtsControl = flow == fcHardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fOutX = dcb.fInX = flow == fcXonXoff;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    // Limits the driver reports are kept and zeros replaced: XON goes out when fewer than 2048
    // bytes are left in the input buffer, XOFF when fewer than 512 are free.
    if (dcb.XonLim == 0)
        dcb.XonLim = 2048;
    if (dcb.XoffLim == 0)
        dcb.XoffLim = 512;
    // Sending goes on after our own XOFF, which asks just the other side to pause.
    dcb.fTXContinueOnXoff = TRUE;
    // Bytes pass as they came: no replacement, no dropped NULs, and a line
    // error does not stop later reads.
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
}

std::vector<std::string> ListSerialPorts()
{
    // The set joins both sources without duplicates and sorts by number, so COM2 comes before
    // COM10.
    std::set<int> numbers;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            wchar_t value[64];
            // Both lengths are set again in each round because the call overwrites them. The value
            // gets one character less than the buffer holds, since registry text may lack its end
            // mark, which is then added below.
            DWORD nameLength = 256, valueSize = sizeof value - sizeof(wchar_t), type = 0;
            const LONG rc = ::RegEnumValueW(key, i, name, &nameLength, nullptr, &type,
                                            reinterpret_cast<BYTE*>(value), &valueSize);
            if (rc == ERROR_NO_MORE_ITEMS)
                break;
            if (rc != ERROR_SUCCESS || type != REG_SZ)
                continue;
            value[valueSize / sizeof(wchar_t)] = L'\0';
            if (const int n = ComPortNumber(value))
                numbers.insert(n);
        }
        ::RegCloseKey(key);
    }
    // Every DOS device name, as a list of strings ending in an empty one.
    std::vector<wchar_t> names(64 * 1024);
    DWORD length = ::QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()));
    // A list too long for 65536 characters gets one more try with 1048576. If that fails too,
    // length is 0 and the registry names alone are returned.
    if (length == 0 && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        names.resize(1024 * 1024);
        length = ::QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()));
    }
    // For "COM3", "NUL" and the closing empty string, at goes 0, 5, 9 and stops there.
    for (size_t at = 0; at < length && names[at] != L'\0';) {
        const std::wstring name(names.data() + at);
        if (const int n = ComPortNumber(name))
            numbers.insert(n);
        at += name.size() + 1;
    }
    std::vector<std::string> ports;
    for (int n : numbers)
        ports.push_back("COM" + std::to_string(n));
    return ports;
}

int TLazSerial::OpenPort()
{
    std::wstring path;
    if (!ComPortPath(Device, path))
        throw Exception("Could not open " + Device + ": not a serial port");

    // No sharing: the port is ours until it is closed.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw Exception("Could not open " + Device + ": " + Win32ErrorText(::GetLastError()));
    auto fail = [&](const std::string& what) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(h);
        throw Exception("Could not open " + Device + ": " + what + ": " + Win32ErrorText(error));
    };

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (::GetFileType(h) != FILE_TYPE_CHAR || !::GetCommState(h, &dcb))
        fail("not a serial port");
    dcb.BaudRate = static_cast<DWORD>(BaudRate);
    SetCommFrame(dcb, DataBits, Parity, StopBits, FlowControl);
    if (!::SetCommState(h, &dcb))
        fail("settings refused");
    // A read returns at once with what is queued: the reader asks how much
    // that is and waits for received-character events in between.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!::SetCommTimeouts(h, &timeouts))
        fail("settings refused");
    (void)::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);

    return static_cast<int>(reinterpret_cast<intptr_t>(h));
}

// Nothing to give up: the handle was opened without sharing.
void TLazSerial::ReleasePort(int) {}

void TLazSerial::ClosePort(int fd) { ::CloseHandle(AsHandle(fd)); }

std::string TLazSerial::ErrorText(int code) { return Win32ErrorText(static_cast<unsigned long>(code)); }

void TLazSerial::WritePort(const void* data, size_t count)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < count) {
        DWORD wrote = 0, error = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - done, 1 << 20));
        if (!TimedWrite(AsHandle(fd_), bytes + done, chunk, WriteTimeoutMs, wrote, error))
            throw Exception("Could not write to port " + Device + ": " + Win32ErrorText(error));
        done += wrote;
    }
}

std::string TLazSerial::ReadPort()
{
    std::string out;
    const HANDLE h = AsHandle(fd_);
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(h, &errors, &status)) {
        hungUp_ = true;
        return out;
    }
    if (status.cbInQue == 0)
        return out;
    out.resize(status.cbInQue);
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD got = 0;
    BOOL ok = ov.hEvent && (::ReadFile(h, out.data(), status.cbInQue, nullptr, &ov) ||
                            ::GetLastError() == ERROR_IO_PENDING);
    if (ok)
        ok = ::GetOverlappedResult(h, &ov, &got, TRUE);
    if (ov.hEvent)
        ::CloseHandle(ov.hEvent);
    if (!ok)
        hungUp_ = true;
    out.resize(ok ? got : 0);
    return out;
}

namespace {

// The function code names both the line and its new state, so no separate flag is needed.
bool SetLine(int fd, DWORD function)
{
    return fd >= 0 && ::EscapeCommFunction(AsHandle(fd), function);
}

// False also stands for a closed port or a failed query, not just for a low line.
bool GetLine(int fd, DWORD line)
{
    DWORD status = 0;
    if (fd < 0 || !::GetCommModemStatus(AsHandle(fd), &status))
        return false;
    return (status & line) != 0;
}

} // namespace

// Under fcHardware the driver owns RTS, and setting it by hand is an error there.
bool TLazSerial::SetRTS(bool on) { return SetLine(Handle(), on ? SETRTS : CLRRTS); }

bool TLazSerial::SetDTR(bool on) { return SetLine(Handle(), on ? SETDTR : CLRDTR); }

bool TLazSerial::GetCTS() { return GetLine(Handle(), MS_CTS_ON); }

bool TLazSerial::GetDSR() { return GetLine(Handle(), MS_DSR_ON); }

} // namespace orvn
