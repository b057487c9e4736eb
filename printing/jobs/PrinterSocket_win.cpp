#include "printing/jobs/PrinterSocket.h"

#include <algorithm>

#include "core/WinText.h"

namespace orvn {

using Clock = std::chrono::steady_clock;

int AddressLookupError(int rc, int, std::string& text)
{
    text = Win32ErrorText(static_cast<unsigned long>(rc));
    return rc;
}

int ConnectionRefusedError()
{
    return WSAECONNREFUSED;
}

TPrinterSocket::~TPrinterSocket()
{
    Close();
}

void TPrinterSocket::Close()
{
    // SOCKET is unsigned, so only -1, the value of INVALID_SOCKET, is ruled out here, not negative
    // numbers in general.
    if (socket_ != -1)
        ::closesocket(static_cast<SOCKET>(socket_));
    socket_ = -1;
}

void TPrinterSocket::Send(const uint8_t* data, size_t count, int timeoutMs, Clock::time_point deadline)
{
    const auto s = static_cast<SOCKET>(socket_);
    size_t done = 0;
    while (done < count) {
        // Winsock's send takes an int length, so a large count must be cut before the cast. If
        // each call takes its full chunk, 2,500,000 bytes go out as 1,048,576, 1,048,576 and
        // 402,848.
        const int chunk = static_cast<int>(std::min<size_t>(count - done, 1 << 20));
        const int n = ::send(s, reinterpret_cast<const char*>(data + done), chunk, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK)
            throw SocketError(error, Win32ErrorText(static_cast<unsigned long>(error)));
        const int left = RemainingMs(deadline);
        if (left == 0)
            throw SocketError(WSAETIMEDOUT, Win32ErrorText(WSAETIMEDOUT));
        WSAPOLLFD p{s, POLLWRNORM, 0};
        // timeoutMs limits a single stall and deadline the job as a whole, so the shorter one
        // applies.
        const int ready = ::WSAPoll(&p, 1, std::min(timeoutMs, left));
        if (ready < 0)
            throw SocketError(::WSAGetLastError(), Win32ErrorText(static_cast<unsigned long>(::WSAGetLastError())));
        if (ready == 0)
            throw SocketError(WSAETIMEDOUT, Win32ErrorText(WSAETIMEDOUT));
    }
}

void TPrinterSocket::Finish(int lingerMs)
{
    if (socket_ == -1)
        return;
    const auto s = static_cast<SOCKET>(socket_);
    ::shutdown(s, SD_SEND);
    // The end time is fixed once, so a printer that keeps sending replies cannot stretch the wait
    // beyond lingerMs.
    const auto until = Clock::now() + std::chrono::milliseconds(lingerMs);
    char sink[4096];
    while (true) {
        const int left = RemainingMs(until);
        if (left == 0)
            break;
        WSAPOLLFD p{s, POLLRDNORM, 0};
        if (::WSAPoll(&p, 1, left) <= 0)
            break;
        const int got = ::recv(s, sink, sizeof sink, 0);
        if (got > 0 || (got < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK))
            continue;
        break;
    }
    Close();
}

int TPrinterSocket::TryConnect(const TGateAddress& address, int timeoutMs)
{
    gate::StartSockets();
    const auto* sa = reinterpret_cast<const sockaddr*>(address.SockAddr.data());
    SOCKET s = ::WSASocketW(sa->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return ::WSAGetLastError();
    u_long nonBlocking = 1;
    int error = 0;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        error = ::WSAGetLastError();
    } else if (::connect(s, sa, static_cast<int>(address.SockAddr.size())) != 0) {
        error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            WSAPOLLFD p{s, POLLWRNORM, 0};
            const int ready = ::WSAPoll(&p, 1, RemainingMs(Clock::now() + std::chrono::milliseconds(timeoutMs)));
            if (ready < 0) {
                error = ::WSAGetLastError();
            } else if (ready == 0) {
                error = WSAETIMEDOUT;
            } else {
                // A refused connect shows as an error event, with its code in SO_ERROR.
                int length = sizeof error;
                if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
                    error = ::WSAGetLastError();
            }
        }
    }
    if (error != 0) {
        ::closesocket(s);
        return error;
    }
    socket_ = static_cast<intptr_t>(s);
    return 0;
}

} // namespace orvn
