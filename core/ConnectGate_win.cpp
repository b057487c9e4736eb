// The connection gate's resolver and address texts over Winsock.
#include "core/ConnectGate.h"

#include <algorithm>
#include <cctype>

namespace orvn {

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

namespace gate {

// Winsock is started once for the process (the count is never given back).
void StartSockets()
{
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

bool ParseAddress(const std::string& text, std::vector<unsigned char>& bytes)
{
    StartSockets();
    unsigned char b[16];
    if (::inet_pton(AF_INET, text.c_str(), b) == 1) {
        bytes.assign(b, b + 4);
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), b) == 1) {
        bytes.assign(b, b + 16);
        return true;
    }
    return false;
}

std::string AddressText(const std::vector<unsigned char>& bytes)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (bytes.size() != 4 && bytes.size() != 16)
        return {};
    StartSockets();
    // Winsock's inet_ntop takes a non-const pointer.
    std::vector<unsigned char> copy = bytes;
    if (::inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, copy.data(), text, sizeof text) == nullptr)
        return {};
    return text;
}

int SystemResolve(const std::string& host, uint16_t port, std::vector<TResolved>& found, int& savedError)
{
    StartSockets();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    savedError = rc != 0 ? ::WSAGetLastError() : 0;
    if (rc != 0)
        return rc;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        TResolved r;
        if (ai->ai_family == AF_INET) {
            const auto* b =
                reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
            r.Address.assign(b, b + 4);
        } else if (ai->ai_family == AF_INET6) {
            const auto* b =
                reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
            r.Address.assign(b, b + 16);
        } else {
            continue;
        }
        const auto* raw = reinterpret_cast<const unsigned char*>(ai->ai_addr);
        r.SockAddr.assign(raw, raw + ai->ai_addrlen);
        found.push_back(std::move(r));
    }
    ::freeaddrinfo(list);
    return 0;
}

} // namespace gate

} // namespace orvn
