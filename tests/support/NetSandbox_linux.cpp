/*
 * Moves the process into fresh network and mount namespaces, then brings loopback up, adds the
 * extra addresses and mounts a hosts file over /etc/hosts, in that order. The first step that
 * fails ends the work and its name and errno text are the answer. Steps already taken are not
 * undone, so the process stays in the new namespaces after a later failure.
 */
#include "tests/support/NetSandbox_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvn::test {

namespace {

// Call it straight after the failing call, before anything else can change errno.
std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Sets an IPv4 address (or netmask, by request) of interface name.
bool SetAddress(int fd, const std::string& name, unsigned long request, const std::string& address)
{
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name.c_str());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        // inet_pton leaves errno alone on a malformed address, so it is set here for the caller's
        // message.
        errno = EINVAL;
        return false;
    }
    std::memcpy(&ifr.ifr_addr, &sa, sizeof sa);
    return ::ioctl(fd, request, &ifr) == 0;
}

} // namespace

std::string EnterNetSandbox(const TNetSandbox& sandbox)
{
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return Failed("unshare");
    // Mounts made here stay here.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Failed("making / private");

    // The socket is only a handle for the interface requests. It belongs to the namespace it was
    // made in, so it has to come after unshare.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Failed("socket");
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    // The current flags are read first so that setting the new ones keeps the rest.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    std::string error = ok ? std::string() : Failed("bringing lo up");
    // Each extra address is a labelled alias of loopback ("lo:1", ...).
    for (size_t i = 0; error.empty() && i < sandbox.Addresses.size(); ++i) {
        const std::string alias = "lo:" + std::to_string(i + 1);
        // Setting the address creates the alias, so the netmask can only follow it.
        if (!SetAddress(fd, alias, SIOCSIFADDR, sandbox.Addresses[i]) ||
            !SetAddress(fd, alias, SIOCSIFNETMASK, "255.255.255.255"))
            error = Failed("adding " + sandbox.Addresses[i] + " to lo");
    }
    ::close(fd);
    if (!error.empty())
        return error;

    // The mount hides the system's whole file, so localhost has to be listed again.
    std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
    for (const auto& [name, address] : sandbox.Hosts)
        hosts += address + " " + name + "\n";
    char path[] = "/tmp/orvn-hosts-XXXXXX";
    const int file = ::mkstemp(path);
    if (file < 0)
        return Failed("mkstemp");
    // mkstemp makes the file readable by its owner only; 0644 lets processes of other users
    // resolve names too.
    const bool written = ::write(file, hosts.data(), hosts.size()) == static_cast<ssize_t>(hosts.size()) &&
                         ::fchmod(file, 0644) == 0;
    ::close(file);
    // The mount keeps the file; its name can go at once.
    const bool mounted = written && ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    // The message is built before unlink, which could overwrite errno.
    const std::string why = mounted ? std::string() : Failed("mounting the hosts file");
    ::unlink(path);
    return why;
}

} // namespace orvn::test
