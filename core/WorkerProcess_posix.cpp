// POSIX bodies of the worker process: posix_spawn of the agent's executable
// with a socket pair's one end as descriptor 3 and every other descriptor
// closed, its limits set with prlimit before it is sent anything.
#include "core/WorkerProcess.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/BrillTypes.h"
#include "core/SpawnSetup_posix.h"

extern char** environ;

namespace orvn {

namespace {

// The descriptor the worker finds its channel on.
constexpr int kChannelFd = 3;

int MillisecondsLeft(TWorkerDeadline deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000));
}

class TPosixWorker final : public TWorkerProcess {
public:
    TPosixWorker(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    ~TPosixWorker() override
    {
        Kill();
        Reap(true);
        ::close(fd_);
    }

    bool Write(const void* data, size_t size, TWorkerDeadline deadline) override
    {
        return Transfer(const_cast<void*>(data), size, deadline, POLLOUT);
    }

    bool Read(void* data, size_t size, TWorkerDeadline deadline) override
    {
        return Transfer(data, size, deadline, POLLIN);
    }

    bool SendDescriptor(int fd, TWorkerDeadline deadline) override
    {
        char byte = 'F';
        iovec io{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        for (;;) {
            const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n == 1)
                return true;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(POLLOUT, deadline))
                continue;
            return false;
        }
    }

    void Kill() override
    {
        if (!reaped_)
            ::kill(pid_, SIGKILL);
    }

    std::string EndReason() override
    {
        // A worker that closed its channel is ending; one that does not end
        // soon is ended.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!Reap(false) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!reaped_) {
            Kill();
            Reap(true);
        }
        if (WIFSIGNALED(status_)) {
            const int sig = WTERMSIG(status_);
            if (sig == SIGXCPU)
                return "the decoder ran out of CPU time";
            return "the decoder ended unexpectedly (signal " + std::to_string(sig) + ")";
        }
        if (WIFEXITED(status_))
            return "the decoder ended unexpectedly (exit code " + std::to_string(WEXITSTATUS(status_)) + ")";
        return "the decoder ended unexpectedly";
    }

private:
    // Sends (POLLOUT) or receives (POLLIN) exactly size bytes; false when
    // the worker has gone (closed) or the deadline passed.
    bool Transfer(void* data, size_t size, TWorkerDeadline deadline, short direction)
    {
        auto* p = static_cast<uint8_t*>(data);
        while (size > 0) {
            const ssize_t n = direction == POLLOUT ? ::send(fd_, p, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                                   : ::recv(fd_, p, size, MSG_DONTWAIT);
            if (n > 0) {
                p += n;
                size -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!WaitFor(direction, deadline))
                    return false;
                continue;
            }
            return false;
        }
        return true;
    }

    bool WaitFor(short events, TWorkerDeadline deadline)
    {
        for (;;) {
            if (std::chrono::steady_clock::now() >= deadline) {
                timedOut_ = true;
                return false;
            }
            pollfd pfd{fd_, events, 0};
            const int rc = ::poll(&pfd, 1, MillisecondsLeft(deadline));
            if (rc > 0)
                return true; // readable, writable, or hung up: the call says which
            if (rc < 0 && errno != EINTR)
                return false;
        }
    }

    bool Reap(bool block)
    {
        if (reaped_)
            return true;
        for (;;) {
            const pid_t done = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                reaped_ = true;
                return true;
            }
            if (done == 0)
                return false;
        }
    }

    pid_t pid_;
    int fd_;
    int status_ = 0;
    bool reaped_ = false;
};

class TPosixChannel final : public TWorkerChannel {
public:
    explicit TPosixChannel(int fd) : fd_(fd) {}
    bool Write(const void* data, size_t size) override { return Transfer(const_cast<void*>(data), size, true); }
    bool Read(void* data, size_t size) override { return Transfer(data, size, false); }
    int ReceiveDescriptor() override
    {
        char byte = 0;
        iovec io{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = -1;
        do {
            n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
        } while (n < 0 && errno == EINTR);
        cmsghdr* c = n == 1 ? CMSG_FIRSTHDR(&msg) : nullptr;
        if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int)))
            return -1;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        return fd;
    }

private:
    bool Transfer(void* data, size_t size, bool write)
    {
        auto* p = static_cast<uint8_t*>(data);
        while (size > 0) {
            const ssize_t n = write ? ::send(fd_, p, size, MSG_NOSIGNAL) : ::recv(fd_, p, size, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    int fd_;
};

} // namespace

std::unique_ptr<TWorkerProcess> StartWorkerProcess(const std::string& program, const std::string& channelOption,
                                                   const std::vector<std::string>& args, const TWorkerLimits& limits)
{
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw Exception(std::string("Cannot start the decoder: ") + std::strerror(errno));
    // The worker's end goes to descriptor 3; it must not already be 3, or
    // dup2 would keep its close-on-exec flag.
    if (pair[1] == kChannelFd) {
        const int moved = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kChannelFd + 1);
        ::close(pair[1]);
        pair[1] = moved;
    }

    TSpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.Actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.Actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.Actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.Actions, pair[1], kChannelFd);
    // Whatever the agent holds open (sockets, files, a library's descriptors
    // without close-on-exec) stays with the agent.
    posix_spawn_file_actions_addclosefrom_np(&setup.Actions, kChannelFd + 1);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.Attr, &none);
    posix_spawnattr_setsigdefault(&setup.Attr, &all);
    posix_spawnattr_setflags(&setup.Attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> all_args{program};
    all_args.insert(all_args.end(), args.begin(), args.end());
    all_args.push_back(channelOption);
    all_args.push_back(std::to_string(kChannelFd));
    std::vector<char*> argv;
    for (auto& a : all_args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &setup.Actions, &setup.Attr, argv.data(), environ);
    ::close(pair[1]);
    if (rc != 0) {
        ::close(pair[0]);
        throw Exception("Cannot start the decoder: " + std::string(std::strerror(rc)));
    }
    auto worker = std::make_unique<TPosixWorker>(pid, pair[0]);
    // Set before the worker is sent anything it decodes.
    if (limits.AddressSpace > 0) {
        const rlimit as{limits.AddressSpace, limits.AddressSpace};
        (void)::prlimit(pid, RLIMIT_AS, &as, nullptr);
    }
    if (limits.CpuSeconds > 0) {
        // SIGXCPU at the soft limit, SIGKILL a second later.
        const rlimit cpu{limits.CpuSeconds, limits.CpuSeconds + 1};
        (void)::prlimit(pid, RLIMIT_CPU, &cpu, nullptr);
    }
    return worker;
}

std::string OwnExecutablePath()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int32_t UsableCpuCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

std::unique_ptr<TWorkerChannel> WorkerChannelFromArgument(const std::string& argument)
{
    int fd = -1;
    const auto [ptr, ec] = std::from_chars(argument.data(), argument.data() + argument.size(), fd);
    if (ec != std::errc() || ptr != argument.data() + argument.size() || fd < 0)
        return nullptr;
    return std::make_unique<TPosixChannel>(fd);
}

} // namespace orvn
