// A pair of linked pseudo-terminals made by socat: what is written to one end
// arrives at the other. Started by the test, stopped after it.
#pragma once

#ifdef _WIN32
#include "tests/devices/SocatPty_win.h"
#else

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TestEnv.h"

extern char** environ;

namespace orvn::test {

class TSocatPty {
public:
    // linkA: where the end under test appears (a Wine prefix's dosdevices/comN
    // maps it to COMN); by default in the pair's own folder.
    explicit TSocatPty(const std::string& linkA = "")
    {
        a_ = linkA.empty() ? (dir_.Path() / "a").string() : linkA;
        b_ = (dir_.Path() / "b").string();
        const std::string log = (dir_.Path() / "socat.log").string();
        const std::string left = "pty,raw,echo=0,link=" + a_;
        const std::string right = "pty,raw,echo=0,link=" + b_;
        const char* argv[] = {"/usr/bin/socat", "-d", "-d", left.c_str(), right.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            error_ = std::string("cannot start /usr/bin/socat (install socat): ") + std::strerror(rc);
            return;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(std::filesystem::exists(a_) && std::filesystem::exists(b_))) {
            if (std::chrono::steady_clock::now() > until) {
                error_ = "socat made no pseudo-terminals: " + ReadFile(log);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Held open for the whole test: socat ends when the last user of an
        // end closes it, which the code under test does after each print.
        keepA_ = ::open(a_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        peerB_ = OpenRaw(b_);
        if (keepA_ < 0 || peerB_ < 0)
            error_ = "cannot open the pseudo-terminals: " + std::string(std::strerror(errno));
    }

    ~TSocatPty() { Stop(); }

    // Ends the pair, as an unplugged device would: the ends hang up.
    void Stop()
    {
        if (peerB_ >= 0)
            ::close(peerB_);
        if (keepA_ >= 0)
            ::close(keepA_);
        peerB_ = keepA_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    TSocatPty(const TSocatPty&) = delete;
    TSocatPty& operator=(const TSocatPty&) = delete;

    // Empty when the pair stands.
    const std::string& Error() const { return error_; }
    // The end the code under test opens, and the peer's end.
    const std::string& A() const { return a_; }
    const std::string& B() const { return b_; }
    // A descriptor on A held by the test (its settings can be read there).
    int KeepA() const { return keepA_; }
    // The peer's descriptor on B, raw and non-blocking.
    int PeerB() const { return peerB_; }
    const std::filesystem::path& Dir() const { return dir_.Path(); }

    // Reads from fd until count bytes came or nothing came for quietMs.
    static std::string Read(int fd, size_t count, int quietMs = 5000)
    {
        std::string out;
        char chunk[4096];
        while (out.size() < count) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, quietMs) <= 0)
                break;
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                break;
            out.append(chunk, static_cast<size_t>(n));
        }
        return out;
    }

    // Writes every byte to fd (a peer end).
    static bool Write(int fd, const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    static int OpenRaw(const std::string& path)
    {
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return -1;
        termios t{};
        if (::tcgetattr(fd, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
        }
        return fd;
    }

private:
    TempDir dir_;
    std::string a_;
    std::string b_;
    pid_t pid_ = -1;
    int keepA_ = -1;
    int peerB_ = -1;
    std::string error_;
};

} // namespace orvn::test

#endif

// Fails (does not skip) the test when the pair could not be made.
#define ORVN_REQUIRE_PTY(pty)                                                                                \
    do {                                                                                                     \
        if (!(pty).Error().empty())                                                                          \
            FAIL() << (pty).Error();                                                                         \
    } while (0)
