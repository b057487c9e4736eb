// The rules of the connection gate; the resolver and the address parsing are
// the platform siblings'.
#include "core/ConnectGate.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/EventLog.h"
#include "core/BrillUtils.h"

namespace orvn {

namespace {

std::mutex g_logMutex;
std::function<void(const std::string&)> g_log;

void LogRefusal(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (!g_log)
        return;
    try {
        g_log(line);
    } catch (...) {
        // A log that fails does not change the answer.
    }
}

bool HostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

using TBytes = std::vector<unsigned char>;

bool IsInternalV4(const unsigned char* b)
{
    return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 100 && (b[1] & 0xC0) == 64);
}

// The IPv4 address an IPv6 one stands for: IPv4-mapped (::ffff:0:0/96), which
// the system connects to as IPv4, and the NAT64 well-known prefix
// (64:ff9b::/96), which a translator forwards to it.
bool EmbeddedV4(const TBytes& b, bool& mapped)
{
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const unsigned char kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    mapped = std::equal(kMapped, kMapped + 12, b.begin());
    return mapped || std::equal(kNat64, kNat64 + 12, b.begin());
}

bool IsInternalBytes(const TBytes& b)
{
    if (b.size() == 4)
        return IsInternalV4(b.data());
    bool mapped = false;
    if (EmbeddedV4(b, mapped))
        return IsInternalV4(b.data() + 12);
    const bool zeroPrefix = std::all_of(b.begin(), b.begin() + 15, [](unsigned char c) { return c == 0; });
    return (zeroPrefix && (b[15] == 0 || b[15] == 1)) || // unspecified, loopback
           (b[0] & 0xFE) == 0xFC ||                      // unique local
           (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||    // link-local
           (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0);      // site-local (deprecated, still routed locally)
}

bool IsLoopbackBytes(const TBytes& b)
{
    if (b.size() == 4)
        return b[0] == 127;
    bool mapped = false;
    if (EmbeddedV4(b, mapped) && mapped)
        return b[12] == 127;
    return std::all_of(b.begin(), b.begin() + 15, [](unsigned char c) { return c == 0; }) && b[15] == 1;
}

std::string WithPort(const std::string& address, uint16_t port)
{
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

bool Allowed(const std::string& entry) { return CheckLocalResourceTrust(entry) == stAllowed; }

// A lookup on a thread of its own: getaddrinfo has no time-out, and a caller
// that stops waiting leaves it to finish alone.
struct TLookup {
    std::mutex Mutex;
    std::condition_variable Done;
    bool Finished = false;
    int Result = 0;
    int SavedError = 0;
    std::vector<TGateAddress> Found;
};

} // namespace

std::string TGateAddress::Text() const { return WithPort(Address, Port); }

bool HasControlCharacter(const std::string& text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool IsBareHost(const std::string& host)
{
    // Checked first: the system reads a text only up to its first NUL.
    if (host.empty() || host.size() > 253 || HasControlCharacter(host))
        return false;
    TBytes bytes;
    if (host.find(':') != std::string::npos)
        return gate::ParseAddress(host, bytes) && bytes.size() == 16;
    // The resolver also reads "010.1", "0x7f.1" or "2130706433" as IPv4
    // addresses, other than they look: only the plain dotted form is one.
    if (ReadsAsIPv4Number(host))
        return gate::ParseAddress(host, bytes) && bytes.size() == 4;
    // A name may not start with "-" (it would read as an option to tools) nor be only dots.
    if (host.front() == '-' || host.find_first_not_of('.') == std::string::npos)
        return false;
    return std::all_of(host.begin(), host.end(), HostCharacter);
}

bool IsInternalAddress(const std::string& address)
{
    TBytes bytes;
    if (HasControlCharacter(address) || !gate::ParseAddress(address, bytes))
        return true;
    return IsInternalBytes(bytes);
}

bool GateAllowsAddress(const std::string& address, uint16_t port, bool nameAllowed, const std::string& resource)
{
    TBytes bytes;
    if (HasControlCharacter(address) || !gate::ParseAddress(address, bytes)) {
        LogRefusal("Refused a connection" + (resource.empty() ? std::string() : " for " + LogText(resource)) +
                   ": the system gave no numeric address.");
        return false;
    }
    const std::string canonical = gate::AddressText(bytes);
    if (!IsInternalBytes(bytes)) {
        if (!nameAllowed)
            LogRefusal("Refused a connection to " + WithPort(canonical, port) +
                       (resource.empty() ? std::string() : " for " + LogText(resource)) + ": it is not in the allow list.");
        return nameAllowed;
    }
    // An internal address is allowed by its own entry only. The IPv4-mapped
    // form is the IPv4 address, so that one's entry counts as well.
    std::string entry = WithPort(canonical, port);
    if (Allowed(entry))
        return true;
    bool mapped = false;
    if (bytes.size() == 16 && EmbeddedV4(bytes, mapped) && mapped) {
        entry = WithPort(gate::AddressText(TBytes(bytes.begin() + 12, bytes.end())), port);
        if (Allowed(entry))
            return true;
    }
    // "localhost" is always this machine.
    if (IsLoopbackBytes(bytes) && Allowed("localhost:" + std::to_string(port)))
        return true;
    LogRefusal("Refused a connection to " + WithPort(canonical, port) +
               (resource.empty() ? std::string() : " for " + LogText(resource)) +
               ": an address of this machine or its network needs its own entry; add \"" + entry +
               "\" to the allow list to allow it.");
    return false;
}

bool GateAllowsProxiedHost(const std::string& host, uint16_t port)
{
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (HasControlCharacter(name)) {
        LogRefusal("Refused a connection through the proxy: the host holds a control character.");
        return false;
    }
    TBytes bytes;
    const bool numeric = gate::ParseAddress(name, bytes);
    // "printer." and "localhost." are the names without their final dot.
    std::string lower = AsciiLower(name);
    while (!numeric && !lower.empty() && lower.back() == '.')
        lower.pop_back();
    // Other numeric forms ("0x7f.1", "2130706433") are read as IPv4 addresses
    // by resolvers too: like any address literal, they need their entry.
    const bool local = numeric ? IsInternalBytes(bytes)
                               : ReadsAsIPv4Number(lower) || lower == "localhost" ||
                                     lower.find('.') == std::string::npos ||
                                     (lower.size() > 10 && lower.compare(lower.size() - 10, 10, ".localhost") == 0);
    if (!local)
        return true;
    const std::string entry = WithPort(numeric ? gate::AddressText(bytes) : lower, port);
    if (Allowed(entry))
        return true;
    LogRefusal("Refused a connection to " + LogText(entry) +
               " through the proxy: a name of this machine or its network needs its own entry; add \"" +
               LogText(entry) + "\" to the allow list to allow it.");
    return false;
}

int gate::SystemLookup(const std::string& host, uint16_t port, std::vector<TGateAddress>& found, int& savedError)
{
    std::vector<TResolved> resolved;
    const int rc = SystemResolve(host, port, resolved, savedError);
    if (rc != 0)
        return rc;
    for (TResolved& r : resolved) {
        TGateAddress a;
        a.Address = AddressText(r.Address);
        a.Port = port;
        a.SockAddr = std::move(r.SockAddr);
        found.push_back(std::move(a));
    }
    return 0;
}

TGateResult ResolveChecked(const std::string& host, uint16_t port, int timeoutMs,
                           const std::function<bool(const TGateAddress&)>& allow)
{
    TGateResult out;
    if (host.empty() || HasControlCharacter(host))
        return out;
    auto lookup = std::make_shared<TLookup>();
    std::thread([lookup, host, port] {
        std::vector<TGateAddress> found;
        int saved = 0;
        const int rc = gate::SystemLookup(host, port, found, saved);
        std::lock_guard<std::mutex> lock(lookup->Mutex);
        lookup->Result = rc;
        lookup->SavedError = saved;
        lookup->Found = std::move(found);
        lookup->Finished = true;
        lookup->Done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(lookup->Mutex);
    if (!lookup->Done.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                               [&] { return lookup->Finished; })) {
        out.TimedOut = true;
        return out;
    }
    out.Result = lookup->Result;
    out.SavedError = lookup->SavedError;
    out.Found = lookup->Found.size();
    for (TGateAddress& a : lookup->Found) {
        bool allowed = false;
        try {
            allowed = allow(a);
        } catch (...) {
            allowed = false;
        }
        if (allowed)
            out.Allowed.push_back(std::move(a));
    }
    return out;
}

TGateResult PassGate(const std::string& host, uint16_t port, bool nameAllowed, int timeoutMs)
{
    if (!IsBareHost(host))
        return {};
    const std::string resource = WithPort(host, port);
    return ResolveChecked(host, port, timeoutMs, [&](const TGateAddress& a) {
        return GateAllowsAddress(a.Address, a.Port, nameAllowed, resource);
    });
}

void SetConnectGateLog(std::function<void(const std::string& line)> log)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log = std::move(log);
}

} // namespace orvn
