// TCP channels in this build: the host rules are kept, no connection opens yet.
#include "devices/TcpClient.h"

#include <algorithm>
#include <cctype>

#include "core/BrillTypes.h"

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

int OpenTcpSocket(const std::string&, int32_t, int32_t, int32_t, int)
{
    throw Exception("TCP connections are not available in this build yet.");
}

} // namespace orvn
