// A loopback Winsock TCP peer that Bluetooth devices connect to in place of
// an RFCOMM device, for the Windows tests of the Bluetooth module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/Bluetooth_win.h"

namespace orvn::test {

class LoopbackPeer {
public:
    LoopbackPeer()
    {
        WSADATA data;
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        listen_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof sa;
        if (listen_ == INVALID_SOCKET || ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(listen_, 4) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &length) != 0)
            ADD_FAILURE() << "no loopback listener: " << ::WSAGetLastError();
        port_ = ntohs(sa.sin_port);
    }
    ~LoopbackPeer()
    {
        SetBTSocketFamily({});
        for (SOCKET s : accepted_)
            ::closesocket(s);
        if (listen_ != INVALID_SOCKET)
            ::closesocket(listen_);
        if (started_)
            ::WSACleanup();
    }
    uint16_t Port() const { return port_; }

    // Devices connect to this listener from now on, whatever their address;
    // the channel is kept, so that "channel" 0 finds no listener.
    void UseAsBluetooth()
    {
        TBTSocketFamily family;
        family.Family = AF_INET;
        family.Type = SOCK_STREAM;
        family.Protocol = IPPROTO_TCP;
        const uint16_t port = port_;
        family.MakeAddress = [port](uint64_t address, int32_t channel, sockaddr_storage& out) -> int {
            if (address == 0)
                return 0;
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(channel == 0 ? 1 : port);
            std::memcpy(&out, &sa, sizeof sa);
            return sizeof sa;
        };
        SetBTSocketFamily(family);
    }

    // The next connection within timeoutMs, or INVALID_SOCKET.
    SOCKET Accept(int timeoutMs = 5000)
    {
        if (!Readable(listen_, timeoutMs))
            return INVALID_SOCKET;
        SOCKET s = ::accept(listen_, nullptr, nullptr);
        if (s != INVALID_SOCKET)
            accepted_.push_back(s);
        return s;
    }

    static bool Readable(SOCKET s, int timeoutMs)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        return ::select(0, &set, nullptr, nullptr, &tv) > 0;
    }
    static void Write(SOCKET s, const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const int n = ::send(s, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }
    // Reads until count bytes, the end, or nothing for quietMs. eof: the
    // connection ended; error: it ended with that error (a reset).
    static std::string Read(SOCKET s, size_t count, int quietMs, bool* eof = nullptr, int* error = nullptr)
    {
        std::string out;
        char chunk[65536];
        if (eof)
            *eof = false;
        if (error)
            *error = 0;
        while (out.size() < count) {
            if (!Readable(s, quietMs))
                break;
            const int n = ::recv(s, chunk, sizeof chunk, 0);
            if (n <= 0) {
                if (eof)
                    *eof = true;
                if (error && n < 0)
                    *error = ::WSAGetLastError();
                break;
            }
            out.append(chunk, static_cast<size_t>(n));
        }
        return out;
    }

private:
    bool started_ = false;
    SOCKET listen_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::vector<SOCKET> accepted_;
};

} // namespace orvn::test
