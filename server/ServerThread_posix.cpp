// The listener's POSIX bodies: descriptor limits, the allocator, socket
// options, and the in-memory list of the machine's agents that registrations
// fill.
#include "server/ServerThreadPlatform.h"
#include "server/ServerThread.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <malloc.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "core/BrillUtils.h"
#include "server/BrillHTTP.h"

namespace orvn {

namespace {

// What one connection holds open: its socket, its own event loop (epoll, an
// event and a timer descriptor) and, for binary messages, a temporary file.
constexpr int kDescriptorsPerConnection = 5;
// Left for everything else the agent opens (printing, devices, logs, settings).
constexpr int kReservedDescriptors = 32;

int OpenDescriptors()
{
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// An address and port as the kernel's socket tables write them: the address
// as 32-bit words in host order, in hexadecimal, then the port.
std::string KernelAddress(const boost::asio::ip::tcp::endpoint& endpoint)
{
    std::string text;
    char word[16];
    auto addWords = [&](const unsigned char* bytes, size_t count) {
        for (size_t i = 0; i < count; i += 4) {
            uint32_t value = 0;
            std::memcpy(&value, bytes + i, 4);
            std::snprintf(word, sizeof word, "%08X", value);
            text += word;
        }
    };
    if (endpoint.address().is_v4()) {
        const auto bytes = endpoint.address().to_v4().to_bytes();
        addWords(bytes.data(), bytes.size());
    } else {
        const auto bytes = endpoint.address().to_v6().to_bytes();
        addWords(bytes.data(), bytes.size());
    }
    std::snprintf(word, sizeof word, ":%04X", static_cast<unsigned>(endpoint.port()));
    return text + word;
}

// The owner (uid) of the TCP socket whose own end is own and whose other end
// is other, asked of the kernel's socket diagnostics for that one socket:
// -1 when there is none, -2 when the kernel could not be asked.
long long DiagnosedSocketUid(const boost::asio::ip::tcp::endpoint& own, const boost::asio::ip::tcp::endpoint& other)
{
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    auto& request = message.request;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_sport = htons(own.port());
    request.id.idiag_dport = htons(other.port());
    request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (own.address().is_v4()) {
        request.sdiag_family = AF_INET;
        const auto a = own.address().to_v4().to_bytes(), b = other.address().to_v4().to_bytes();
        std::memcpy(request.id.idiag_src, a.data(), a.size());
        std::memcpy(request.id.idiag_dst, b.data(), b.size());
    } else {
        request.sdiag_family = AF_INET6;
        const auto a = own.address().to_v6().to_bytes(), b = other.address().to_v6().to_bytes();
        std::memcpy(request.id.idiag_src, a.data(), a.size());
        std::memcpy(request.id.idiag_dst, b.data(), b.size());
    }
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -2;
    timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    alignas(nlmsghdr) char answer[8192];
    ssize_t received = -1;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message))
        received = ::recv(fd, answer, sizeof answer, 0);
    ::close(fd);
    if (received <= 0)
        return -2;
    int length = static_cast<int>(received);
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            return h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT ? -1 : -2;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (found->id.idiag_sport != request.id.idiag_sport || found->id.idiag_dport != request.id.idiag_dport ||
            std::memcmp(found->id.idiag_src, request.id.idiag_src, sizeof request.id.idiag_src) != 0 ||
            std::memcmp(found->id.idiag_dst, request.id.idiag_dst, sizeof request.id.idiag_dst) != 0)
            return -1;
        return found->idiag_uid;
    }
    return -2;
}

// The same from the kernel's socket table (where the diagnostics are not
// built in): slower, one line per socket.
long long TabledSocketUid(const boost::asio::ip::tcp::endpoint& own, const boost::asio::ip::tcp::endpoint& other)
{
    std::ifstream table(own.address().is_v6() ? "/proc/net/tcp6" : "/proc/net/tcp");
    const std::string ownText = KernelAddress(own), otherText = KernelAddress(other);
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, first, second, state, queues, timer, retransmits;
        long long uid = -1;
        if (!(fields >> slot >> first >> second >> state >> queues >> timer >> retransmits >> uid))
            continue;
        if (first == ownText && second == otherText && uid >= 0)
            return uid;
    }
    return -1;
}

// The user names of registrations: what login names are made of.
bool ValidInstanceName(const std::string& name, size_t maxLength)
{
    if (name.empty() || name.size() > maxLength || name[0] == '-')
        return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '$' || c == '@'))
            return false;
    return true;
}

// The agent on the configured port keeps the list; an agent that had to
// take another port tells it its own with a registration request.
class TMemoryInstanceDirectory : public TInstanceDirectory {
public:
    static constexpr size_t kMaxInstances = 64;
    static constexpr size_t kMaxInstanceName = 64;

    void Listening(const std::string& ownUser, uint16_t configured, uint16_t bound, bool tls) override
    {
        if (bound == configured) {
            // This agent's own entry: no registration may replace it.
            std::lock_guard<std::mutex> lock(lock_);
            ownUser_ = ownUser;
            instances_.insert(instances_.begin(), {ownUser_, configured});
            return;
        }
        ReportToMaster(ownUser, configured, bound, tls);
    }

    bool Register(const std::string& user, int32_t port, const std::function<std::string()>&) override
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (port < 1 || port > 65535 || !ValidInstanceName(user, kMaxInstanceName) || user == ownUser_)
            return false;
        for (auto& i : instances_) {
            if (i.first == user) {
                i.second = port;
                return true;
            }
        }
        if (instances_.size() >= kMaxInstances + (ownUser_.empty() ? 0 : 1))
            return false;
        instances_.emplace_back(user, port);
        return true;
    }

    TJSONObject Get() override
    {
        std::lock_guard<std::mutex> lock(lock_);
        TJSONObject list = TJSONObject::array();
        for (const auto& i : instances_)
            list.push_back(TJSONObject{{"user", i.first}, {"port", i.second}});
        return TJSONObject{{"instances", list}};
    }

    void Stopped() override {}

private:
    static void ReportToMaster(const std::string& user, uint16_t configured, uint16_t bound, bool tls)
    {
        // Off the listener's thread: the master may be slow or absent.
        const std::string url =
            std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(configured) + "/setORVNInstance";
        const std::string query = "?user=" + user + "&port=" + std::to_string(bound);
        std::thread([url, query] {
            try {
                HTTPClient client;
                THttpGetOptions options;
                options.TimeoutMs = 3000;
                options.UseProxy = false;
                options.VerifyPeer = false;
                options.Attempts = 1;
                TMemoryStream body;
                client.HttpGet(url, query, body, "", options);
            } catch (const std::exception&) {
            }
        }).detach();
    }

    std::mutex lock_;
    std::vector<std::pair<std::string, int32_t>> instances_;
    std::string ownUser_;
};

} // namespace

void SetDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? rlim_t(FD_SETSIZE) : std::min<rlim_t>(limit.rlim_max, FD_SETSIZE);
    if (limit.rlim_cur != target) {
        limit.rlim_cur = target;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

namespace platform {

int ConnectionsForDescriptors()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<int>::max();
    const auto soft = static_cast<int64_t>(std::min<rlim_t>(limit.rlim_cur, 1u << 30));
    const int64_t room = soft - OpenDescriptors() - kReservedDescriptors;
    return static_cast<int>(std::max<int64_t>(1, room / kDescriptorsPerConnection));
}

void ReleaseFreedMemory() { ::malloc_trim(0); }

void PrepareAcceptor(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec)
{
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

bool AcceptExhausted(const boost::system::error_code& ec)
{
    namespace error = boost::asio::error;
    return ec == error::no_descriptors || ec.value() == ENFILE || ec == error::no_buffer_space ||
           ec == error::no_memory;
}

void CloseNativeSocket(boost::asio::ip::tcp::socket::native_handle_type handle) { ::close(handle); }

bool AcceptsIntoConnectionLoop() { return false; }

std::string TempFolder()
{
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/";
}

int CreatePrivateFile(const std::string& path)
{
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool WaitsForPortFirst() { return true; }

std::string PeerProcessUser(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer)
{
    // The peer's socket is the one whose own end is the peer and whose other
    // end is ours; its uid is who made it.
    if (peer.address().is_v6() != local.address().is_v6())
        return std::string();
    long long uid = DiagnosedSocketUid(peer, local);
    if (uid == -2)
        uid = TabledSocketUid(peer, local);
    if (uid < 0)
        return std::string();
    // Asked for every connection: a directory service may be slow, and the
    // names of the few users of a machine do not change while it serves.
    static std::mutex lock;
    static std::map<long long, std::string> names;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto it = names.find(uid);
        if (it != names.end())
            return it->second;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::string();
    std::lock_guard<std::mutex> hold(lock);
    if (names.size() >= 256)
        names.clear();
    return names[uid] = found->pw_name;
}

std::shared_ptr<TInstanceDirectory> MakeInstanceDirectory() { return std::make_shared<TMemoryInstanceDirectory>(); }

bool ServesCrossOrigin() { return false; }

bool ServesAppInstancesRequest() { return false; }

} // namespace platform
} // namespace orvn
