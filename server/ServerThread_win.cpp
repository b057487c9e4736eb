// The listener's Windows bodies: an exclusive port, Winsock's failures, the
// owner of a loopback peer, and the machine-wide registry of the agents.
#include "server/ServerThreadPlatform.h"
#include "server/ServerThread.h"

#include <fcntl.h>
#include <io.h>
#include <limits>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <vector>

#include <iphlpapi.h>

#include "core/BrillUtils.h"
#include "core/WinText.h"

namespace orvn {

void SetDescriptorLimit() {}

namespace platform {

namespace {

// Closes its handle at scope end, which covers the early returns in ProcessUser. It must not be
// copied: each copy would close the same handle.
struct Handle {
    HANDLE h = nullptr;
    ~Handle()
    {
        if (h)
            CloseHandle(h);
    }
};

// The process whose socket is peer and whose peer is local.
template <class Table, class Match>
DWORD OwningProcess(ULONG family, Match&& match)
{
    // The size needed is known only from the call and can change before the next one, so the
    // buffer grows on demand. Four tries bound the loop; after that the answer is 0, no owner
    // found.
    std::vector<unsigned char> buffer(16 * 1024);
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG size = static_cast<ULONG>(buffer.size());
        const DWORD rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (rc == ERROR_INSUFFICIENT_BUFFER) {
            // size now holds the bytes needed; the extra 4096 leave room for connections opened
            // before the next call. A reported 20000 gives a buffer of 24096.
            buffer.resize(size + 4096);
            continue;
        }
        if (rc != NO_ERROR)
            return 0;
        const auto* table = reinterpret_cast<const Table*>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i)
            if (match(table->table[i]))
                return table->table[i].dwOwningPid;
        return 0;
    }
    return 0;
}

// The table keeps the port in network order in the low 16 bits, and the upper bits may hold
// anything, hence the mask. Port 443 is 0x01BB: it reads as 0xBB01 here, and ntohs turns it back
// into 443.
uint16_t PortOf(DWORD networkOrder) { return ntohs(static_cast<u_short>(networkOrder & 0xFFFF)); }

std::string ProcessUser(DWORD pid)
{
    Handle process;
    process.h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process.h)
        return std::string();
    Handle token;
    if (!OpenProcessToken(process.h, TOKEN_QUERY, &token.h)) {
        token.h = nullptr;
        return std::string();
    }
    DWORD size = 0;
    GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
    if (size == 0 || size > 64 * 1024)
        return std::string();
    std::vector<unsigned char> info(size);
    if (!GetTokenInformation(token.h, TokenUser, info.data(), size, &size))
        return std::string();
    PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    if (!IsValidSid(sid))
        return std::string();
    // Asked for every connection: the lookup of a domain account may go to
    // the network, and the names of a machine's few users do not change.
    const std::string key(static_cast<const char*>(sid), GetLengthSid(sid));
    static std::mutex lock;
    static std::map<std::string, std::string> names;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto it = names.find(key);
        if (it != names.end())
            return it->second;
    }
    wchar_t name[257];
    wchar_t domain[257];
    DWORD nameLength = 257, domainLength = 257;
    SID_NAME_USE use{};
    if (!LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use))
        return std::string();
    std::lock_guard<std::mutex> hold(lock);
    if (names.size() >= 256)
        names.clear();
    return names[key] = WideToUtf8(std::wstring_view(name, nameLength));
}

} // namespace

int ConnectionsForDescriptors()
{
    // Sockets are handles, not C runtime descriptors; only the connection cap applies.
    return std::numeric_limits<int>::max();
}

void ReleaseFreedMemory() {}

void PrepareAcceptor(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec)
{
    // SO_REUSEADDR on Windows lets another socket bind the same port; the
    // port is this agent's alone or not at all.
    acceptor.set_option(boost::asio::socket_base::reuse_address(false), ec);
    if (ec)
        return;
    // Must be set before the acceptor is bound to its port.
    BOOL on = TRUE;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0)
        ec.assign(WSAGetLastError(), boost::asio::error::get_system_category());
}

bool AcceptExhausted(const boost::system::error_code& ec)
{
    namespace error = boost::asio::error;
    return ec == error::no_descriptors || ec == error::no_buffer_space || ec == error::no_memory;
}

void CloseNativeSocket(boost::asio::ip::tcp::socket::native_handle_type handle) { ::closesocket(handle); }

bool AcceptsIntoConnectionLoop() { return true; }

std::string TempFolder()
{
    // With MAX_PATH at 260 the buffer holds 262 characters. On success n leaves out the null, so
    // it is at most 261; a larger n is the size needed, and folder is then not used.
    wchar_t folder[MAX_PATH + 2];
    const DWORD n = GetTempPathW(MAX_PATH + 2, folder);
    return n > 0 && n <= MAX_PATH + 1 ? WideToUtf8(std::wstring_view(folder, n)) : std::string();
}

// _O_EXCL with _O_CREAT makes the call fail with -1 if the path exists, so an existing file is
// never opened or overwritten. Child processes do not inherit the descriptor.
int CreatePrivateFile(const std::string& path)
{
    // In the user's own temporary folder, which other users cannot read.
    return ::_wopen(Utf8ToWide(path).c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}

bool WaitsForPortFirst() { return false; }

// A connection within the machine has a row for each end. With local port 8080 and peer port
// 50000, the row wanted has local port 50000 and remote port 8080; the reversed one is this side's
// own. Mixed address families match nothing and give an empty string.
std::string PeerProcessUser(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer)
{
    DWORD pid = 0;
    if (peer.address().is_v4() && local.address().is_v4()) {
        // to_uint gives host order while the table holds network order, so both addresses are
        // converted once, before the scan.
        const ULONG peerAddress = htonl(peer.address().to_v4().to_uint());
        const ULONG localAddress = htonl(local.address().to_v4().to_uint());
        pid = OwningProcess<MIB_TCPTABLE_OWNER_PID>(AF_INET, [&](const MIB_TCPROW_OWNER_PID& row) {
            return row.dwLocalAddr == peerAddress && PortOf(row.dwLocalPort) == peer.port() &&
                   row.dwRemoteAddr == localAddress && PortOf(row.dwRemotePort) == local.port();
        });
    } else if (peer.address().is_v6() && local.address().is_v6()) {
        const auto peerBytes = peer.address().to_v6().to_bytes();
        const auto localBytes = local.address().to_v6().to_bytes();
        pid = OwningProcess<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, [&](const MIB_TCP6ROW_OWNER_PID& row) {
            return std::equal(peerBytes.begin(), peerBytes.end(), row.ucLocalAddr) &&
                   PortOf(row.dwLocalPort) == peer.port() &&
                   std::equal(localBytes.begin(), localBytes.end(), row.ucRemoteAddr) &&
                   PortOf(row.dwRemotePort) == local.port();
        });
    }
    return pid ? ProcessUser(pid) : std::string();
}

std::shared_ptr<TInstanceDirectory> MakeInstanceDirectory() { return std::make_shared<TRegistryInstanceDirectory>(); }

bool ServesCrossOrigin() { return true; }

bool ServesAppInstancesRequest() { return true; }

} // namespace platform
} // namespace orvn
