// TCP over Winsock: the connect waits on the socket's event together with the
// reader's stop event, so a closing channel never waits out the time-out.
#include "devices/TcpClient.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "core/BrillTypes.h"

namespace orvn {

namespace {

using Clock = std::chrono::steady_clock;

// Winsock is started once for the process (the count is never given back).
void StartWinsock()
{
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

DWORD LeftMs(Clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<int64_t>(left, INT32_MAX));
}

// One address of the name: a connected socket, or INVALID_SOCKET with error set.
SOCKET TryConnect(const addrinfo& ai, int32_t receiveBuffer, Clock::time_point until, HANDLE cancel, int& error)
{
    SOCKET s = ::WSASocketW(ai.ai_family, ai.ai_socktype, ai.ai_protocol, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = ::WSAGetLastError();
        return INVALID_SOCKET;
    }
    WSAEVENT connected = ::WSACreateEvent();
    auto done = [&](int code) {
        if (connected != WSA_INVALID_EVENT) {
            (void)::WSAEventSelect(s, nullptr, 0);
            ::WSACloseEvent(connected);
        }
        error = code;
        if (code != 0) {
            ::closesocket(s);
            s = INVALID_SOCKET;
        }
        return s;
    };
    if (connected == WSA_INVALID_EVENT)
        return done(::WSAGetLastError());
    // Set before the connect: the window scale is agreed in the handshake.
    (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                       sizeof receiveBuffer);
    BOOL one = TRUE;
    (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // The event select makes the socket non-blocking.
    if (::WSAEventSelect(s, connected, FD_CONNECT) != 0)
        return done(::WSAGetLastError());
    if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) == 0)
        return done(0);
    if (::WSAGetLastError() != WSAEWOULDBLOCK)
        return done(::WSAGetLastError());
    HANDLE waits[2] = {connected, cancel};
    const DWORD got = ::WaitForMultipleObjects(cancel ? 2 : 1, waits, FALSE, LeftMs(until));
    if (got == WAIT_TIMEOUT)
        return done(WSAETIMEDOUT);
    if (got == WAIT_OBJECT_0 + 1)
        return done(WSAECANCELLED);
    if (got != WAIT_OBJECT_0)
        return done(static_cast<int>(::GetLastError()));
    WSANETWORKEVENTS events{};
    if (::WSAEnumNetworkEvents(s, connected, &events) != 0)
        return done(::WSAGetLastError());
    if (!(events.lNetworkEvents & FD_CONNECT))
        return done(WSAETIMEDOUT);
    return done(events.iErrorCode[FD_CONNECT_BIT]);
}

} // namespace

int OpenTcpSocket(const std::string& host, int32_t port, int32_t timeoutMs, int32_t receiveBuffer, int cancelFd)
{
    StartWinsock();
    const std::string prefix = "Could not connect to `" + host + ":" + std::to_string(port) + "` - Error: ";
    const auto until = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0)
        throw Exception(prefix + std::to_string(rc));
    const HANDLE cancel = cancelFd >= 0 ? reinterpret_cast<HANDLE>(static_cast<intptr_t>(cancelFd)) : nullptr;
    int error = WSAECONNREFUSED;
    SOCKET s = INVALID_SOCKET;
    // Each address of the name in turn, all within the one time-out.
    for (addrinfo* ai = list; ai && s == INVALID_SOCKET; ai = ai->ai_next) {
        s = TryConnect(*ai, receiveBuffer, until, cancel, error);
        if (error == WSAECANCELLED || error == WSAETIMEDOUT)
            break;
    }
    ::freeaddrinfo(list);
    if (s == INVALID_SOCKET)
        throw Exception(prefix + std::to_string(error));
    return static_cast<int>(s);
}

bool ReadsAsIPv4Number(const std::string& host)
{
    // Winsock reads the same numeric forms as inet_aton: each starts with a
    // digit and holds only digits, hexadecimal letters, "x" and dots.
    if (host.empty() || !std::isdigit(static_cast<unsigned char>(host.front())))
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == 'x' || c == 'X' || c == '.';
    });
}

} // namespace orvn
