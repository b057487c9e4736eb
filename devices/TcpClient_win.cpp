// TCP over Winsock: the connect waits on the socket's event together with the
// reader's stop event, so a closing channel never waits out the time-out.
#include "devices/TcpClient.h"

#include <algorithm>
#include <chrono>

#include "core/BrillTypes.h"

namespace orvn {

namespace {

using Clock = std::chrono::steady_clock;

DWORD LeftMs(Clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<int64_t>(left, INT32_MAX));
}

// One address: a connected socket, or INVALID_SOCKET with error set.
SOCKET TryConnect(const TGateAddress& a, int32_t receiveBuffer, Clock::time_point until, HANDLE cancel, int& error)
{
    const auto* address = reinterpret_cast<const sockaddr*>(a.SockAddr.data());
    SOCKET s = ::WSASocketW(address->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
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
    if (::connect(s, address, static_cast<int>(a.SockAddr.size())) == 0)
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

int OpenTcpSocket(const std::string& target, const TGateResult& gate, int32_t timeoutMs, int32_t receiveBuffer,
                  int cancelFd)
{
    gate::StartSockets();
    const std::string prefix = "Could not connect to `" + target + "` - Error: ";
    if (gate.TimedOut)
        throw Exception(prefix + std::to_string(WSAETIMEDOUT));
    if (gate.Result != 0)
        throw Exception(prefix + std::to_string(gate.Result));
    const auto until = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    const HANDLE cancel = cancelFd >= 0 ? reinterpret_cast<HANDLE>(static_cast<intptr_t>(cancelFd)) : nullptr;
    // Refused, as a closed port is: the page is not told which it was.
    int error = WSAECONNREFUSED;
    SOCKET s = INVALID_SOCKET;
    // Each address in turn, all within the one time-out.
    for (const TGateAddress& a : gate.Allowed) {
        s = TryConnect(a, receiveBuffer, until, cancel, error);
        if (s != INVALID_SOCKET || error == WSAECANCELLED || error == WSAETIMEDOUT)
            break;
    }
    if (s == INVALID_SOCKET)
        throw Exception(prefix + std::to_string(error));
    return static_cast<int>(s);
}

} // namespace orvn
