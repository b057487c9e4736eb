#include "tests/support/FreePort.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

namespace orvn::test {

namespace {

// Below the kernel's ephemeral range (32768-60999 on Debian), so neither a
// listener bound to port 0 nor a client's own end is ever given one of these.
constexpr int kFirstPort = 20000;
constexpr int kPortCount = 12000;

bool Bindable(uint16_t port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

// One lock file per port in a folder every test process shares; the lock
// lasts as long as its descriptor, which this process keeps to its end.
int Reserve(const std::string& dir, uint16_t port)
{
    const std::string path = dir + "/" + std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return -1;
    ::fchmod(fd, 0666); // others running the suite as another user share it
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

uint16_t FreePort()
{
    static std::mutex lock;
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    const std::lock_guard<std::mutex> hold(lock);

    const std::string dir = "/tmp/orvn-test-ports";
    if (::mkdir(dir.c_str(), 01777) == 0)
        ::chmod(dir.c_str(), 01777);
    for (int attempt = 0; attempt < 4 * kPortCount; ++attempt) {
        const auto port = static_cast<uint16_t>(kFirstPort + static_cast<int>(random() % kPortCount));
        const int fd = Reserve(dir, port);
        if (fd < 0)
            continue;
        if (Bindable(port))
            return port; // fd stays open on purpose
        ::close(fd);
    }
    throw std::runtime_error("no free TCP port on 127.0.0.1 between " + std::to_string(kFirstPort) + " and " +
                             std::to_string(kFirstPort + kPortCount - 1));
}

} // namespace orvn::test
