// The socat pair for the Windows build under Wine: socat (a Linux program,
// which Wine starts natively when asked to run it) links both pseudo-terminals
// into the prefix's dosdevices folder, where Wine maps COMn to them. The test
// then talks to both ends as serial ports.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/WinText.h"
#include "tests/support/TestEnv.h"

namespace orvn::test {

class TSocatPty {
public:
    TSocatPty()
    {
        const char* prefix = std::getenv("WINEPREFIX");
        if (!prefix || !*prefix) {
            error_ = "serial tests run under Wine with WINEPREFIX set (socat links the ports into its dosdevices)";
            return;
        }
        // Two port numbers of this test alone: tests run side by side in one
        // prefix, and a named mutex (one per pair, in the prefix's
        // namespace) tells which pairs are taken.
        // COM110 to COM249: the tests name lower numbers and COM250 as ports
        // that are not there.
        int n = -1;
        for (int i = 0, start = static_cast<int>(::GetCurrentProcessId() % 70); i < 70 && n < 0; ++i) {
            const int candidate = 110 + 2 * ((start + i) % 70);
            const std::wstring name = L"orvn-test-com-" + std::to_wstring(candidate);
            HANDLE pair = ::CreateMutexW(nullptr, FALSE, name.c_str());
            if (pair && ::GetLastError() != ERROR_ALREADY_EXISTS) {
                pair_ = pair;
                n = candidate;
            } else if (pair) {
                ::CloseHandle(pair);
            }
        }
        if (n < 0) {
            error_ = "no free pair of COM port numbers in this prefix";
            return;
        }
        a_ = "COM" + std::to_string(n);
        b_ = "COM" + std::to_string(n + 1);
        const std::string dosdevices = std::string(prefix) + "/dosdevices/";
        linkA_ = dosdevices + "com" + std::to_string(n);
        linkB_ = dosdevices + "com" + std::to_string(n + 1);
        pidFile_ = "/tmp/orvn-socat-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(n) + ".pid";
        if (!RunUnix("echo $$ > " + pidFile_ + "; exec /usr/bin/socat pty,raw,echo=0,link=" + linkA_ +
                     " pty,raw,echo=0,link=" + linkB_)) {
            error_ = "cannot start /bin/sh and /usr/bin/socat through Wine: " + Win32ErrorText(::GetLastError());
            return;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (keepA_ == INVALID_HANDLE_VALUE || peerB_ == INVALID_HANDLE_VALUE) {
            if (keepA_ == INVALID_HANDLE_VALUE)
                keepA_ = OpenPort(a_);
            if (peerB_ == INVALID_HANDLE_VALUE)
                peerB_ = OpenPort(b_);
            if (std::chrono::steady_clock::now() > until) {
                error_ = "socat made no pseudo-terminals for " + a_ + " and " + b_ + ": " +
                         Win32ErrorText(::GetLastError());
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~TSocatPty()
    {
        Stop();
        if (pair_)
            ::CloseHandle(pair_);
    }
    TSocatPty(const TSocatPty&) = delete;
    TSocatPty& operator=(const TSocatPty&) = delete;

    // Ends the pair, as an unplugged device would: the ends hang up.
    void Stop()
    {
        for (HANDLE* h : {&keepA_, &peerB_}) {
            if (*h != INVALID_HANDLE_VALUE)
                ::CloseHandle(*h);
            *h = INVALID_HANDLE_VALUE;
        }
        if (pidFile_.empty())
            return;
        RunUnix("kill $(cat " + pidFile_ + "); rm -f " + pidFile_);
        pidFile_.clear();
        // socat removes its links when it ends.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until &&
               (::GetFileAttributesW(UnixPath(linkA_).c_str()) != INVALID_FILE_ATTRIBUTES ||
                ::GetFileAttributesW(UnixPath(linkB_).c_str()) != INVALID_FILE_ATTRIBUTES))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    const std::string& Error() const { return error_; }
    // The port the code under test opens, and the peer's port.
    const std::string& A() const { return a_; }
    const std::string& B() const { return b_; }
    // The peer's handle on B (overlapped), as an int like a descriptor.
    int PeerB() const { return static_cast<int>(reinterpret_cast<intptr_t>(peerB_)); }

    // Reads from a peer until count bytes came or nothing came for quietMs.
    static std::string Read(int fd, size_t count, int quietMs = 5000)
    {
        const HANDLE h = AsHandle(fd);
        std::string out;
        auto quietSince = std::chrono::steady_clock::now();
        while (out.size() < count) {
            DWORD errors = 0;
            COMSTAT status{};
            if (!::ClearCommError(h, &errors, &status))
                break;
            if (status.cbInQue == 0) {
                if (std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(quietMs))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            std::string chunk(status.cbInQue, '\0');
            DWORD got = 0;
            if (!Transfer(h, chunk.data(), status.cbInQue, got, false))
                break;
            out.append(chunk.data(), got);
            quietSince = std::chrono::steady_clock::now();
        }
        return out;
    }
    static bool Write(int fd, const std::string& bytes)
    {
        DWORD done = 0;
        return Transfer(AsHandle(fd), const_cast<char*>(bytes.data()), static_cast<DWORD>(bytes.size()), done, true) &&
               done == bytes.size();
    }

private:
    static HANDLE AsHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
    static std::wstring UnixPath(const std::string& path) { return L"Z:" + Utf8ToWide(path); }
    static HANDLE OpenPort(const std::string& name)
    {
        const HANDLE h = ::CreateFileW(Utf8ToWide("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return h;
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        ::SetCommTimeouts(h, &timeouts);
        return h;
    }
    static bool Transfer(HANDLE h, char* data, DWORD count, DWORD& done, bool write)
    {
        OVERLAPPED ov{};
        ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        const BOOL started = write ? ::WriteFile(h, data, count, nullptr, &ov) : ::ReadFile(h, data, count, nullptr, &ov);
        const BOOL ok = (started || ::GetLastError() == ERROR_IO_PENDING) && ::GetOverlappedResult(h, &ov, &done, TRUE);
        ::CloseHandle(ov.hEvent);
        return ok;
    }
    // /bin/sh -c script, not waited for.
    static bool RunUnix(const std::string& script)
    {
        std::wstring command = L"/bin/sh -c \"" + Utf8ToWide(script) + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            return false;
        if (pi.hProcess)
            ::CloseHandle(pi.hProcess);
        if (pi.hThread)
            ::CloseHandle(pi.hThread);
        return true;
    }

    std::string a_, b_, linkA_, linkB_, pidFile_;
    HANDLE keepA_ = INVALID_HANDLE_VALUE;
    HANDLE peerB_ = INVALID_HANDLE_VALUE;
    HANDLE pair_ = nullptr; // held while the pair's numbers are this test's
    std::string error_;
};

} // namespace orvn::test
