// The one gate every connection a page asks for passes (TCP channel, network
// printer, IPP relay, downloads by URL): the name is resolved once, every
// address is checked against the allow list, and the caller connects only to
// the addresses that passed. A name the user allowed is a site, not a licence
// to reach this machine or its network: DNS can point any name anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvn {

// One address of a name, with the port to reach it on.
struct TGateAddress {
    std::string Address;             // numeric; IPv6 without brackets
    uint16_t Port = 0;
    std::vector<unsigned char> SockAddr; // the system's socket address, ready for connect()
    // "10.1.2.3:9100", "[fd00::5]:631": the form allow-list entries take.
    std::string Text() const;
};

// True when text holds a NUL or another control character (below 0x20, or
// 0x7F): such a text is not the text the system would read.
bool HasControlCharacter(const std::string& text);

// A host name (letters, digits, "-", "." and "_") or an IPv4 or IPv6 address:
// nothing that names another host or port than itself, no control character.
bool IsBareHost(const std::string& host);

// True when the system resolver reads host as an IPv4 address in any of its
// numeric forms ("127.1", "0x7f.1", "2130706433" as well as dotted quads).
bool ReadsAsIPv4Number(const std::string& host);

// True for addresses of this machine and of the local network: loopback,
// unspecified, link-local, private (RFC 1918, unique local) and shared
// (100.64/10), also in their IPv4-mapped and NAT64 IPv6 forms. Text that is
// no numeric address counts as internal.
bool IsInternalAddress(const std::string& address);

// Whether address (numeric) may be reached on port. An internal address needs
// an exact allow-list entry naming it and the port ("10.1.2.3:9100",
// "[fd00::5]:631"); an entry "localhost:PORT" covers the loopback addresses on
// that port. Any other address passes when nameAllowed, the caller's own
// check of what the page named. A refusal is logged with the entry that
// would allow it; resource names what was asked for in that line.
bool GateAllowsAddress(const std::string& address, uint16_t port, bool nameAllowed, const std::string& resource = {});

// For a request that goes through a proxy, which alone sees the final
// address: a host that is an internal address literal, "localhost" or a name
// without a dot needs its exact entry "host:port"; other names pass. Logs a
// refusal like GateAllowsAddress.
bool GateAllowsProxiedHost(const std::string& host, uint16_t port);

struct TGateResult {
    int Result = 0;        // 0, or the resolver's error code (EAI_* / WSA*)
    int SavedError = 0;    // the system error saved right after the lookup
    bool TimedOut = false; // the lookup took longer than allowed
    size_t Found = 0;      // addresses the name has
    std::vector<TGateAddress> Allowed; // the ones that passed: connect only to these, in this order
};

// Resolves host (a name or a numeric address without brackets) once within
// timeoutMs and keeps, in order, the addresses allow passes. No lookup is
// made for an empty text or one with a control character.
TGateResult ResolveChecked(const std::string& host, uint16_t port, int timeoutMs,
                           const std::function<bool(const TGateAddress&)>& allow);

// The whole gate for host:port (a bare host, see IsBareHost): resolves it
// once within timeoutMs and checks every address with GateAllowsAddress.
// No lookup is made for a text that is no bare host (nothing passes).
TGateResult PassGate(const std::string& host, uint16_t port, bool nameAllowed, int timeoutMs);

// Where refusals are logged (the agent's log); an empty function stops it.
// Set by the program at start and cleared before the log goes.
void SetConnectGateLog(std::function<void(const std::string& line)> log);

namespace gate {
// Platform parts (one body per platform).
// Starts the system's sockets once for the process (Winsock; nothing to do on POSIX).
void StartSockets();
// The 4 or 16 bytes of a numeric address; false for any other text.
bool ParseAddress(const std::string& text, std::vector<unsigned char>& bytes);
// The canonical text of 4 or 16 address bytes.
std::string AddressText(const std::vector<unsigned char>& bytes);
// One address the resolver found: its 4 or 16 bytes and the socket address.
struct TResolved {
    std::vector<unsigned char> Address;
    std::vector<unsigned char> SockAddr;
};
// A blocking lookup of host (TCP) on port: answers the resolver's code and
// fills found (its IPv4 and IPv6 addresses, in the resolver's order) and
// savedError.
int SystemResolve(const std::string& host, uint16_t port, std::vector<TResolved>& found, int& savedError);

// Shared: SystemResolve's IPv4 and IPv6 addresses as gate addresses.
int SystemLookup(const std::string& host, uint16_t port, std::vector<TGateAddress>& found, int& savedError);
} // namespace gate

} // namespace orvn
