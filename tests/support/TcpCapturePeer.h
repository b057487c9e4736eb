// A network printer on the loopback: accepts one connection and keeps what
// comes until the sender closes, or until closeAfter bytes, then drops the line.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include "tests/support/TcpPeer.h"

namespace orvn::test {

class TcpCapturePeer {
public:
    explicit TcpCapturePeer(size_t closeAfter = SIZE_MAX) : closeAfter_(closeAfter)
    {
        thread_ = std::thread([this] { Serve(); });
    }
    ~TcpCapturePeer() { Received(); }
    TcpCapturePeer(const TcpCapturePeer&) = delete;
    TcpCapturePeer& operator=(const TcpCapturePeer&) = delete;

    uint16_t Port() const { return peer_.Port(); }
    // What came, once the connection ended; without a connection by now, none
    // is waited for.
    std::string Received()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return data_;
    }
    int Connections() const { return connections_; }

private:
    void Serve()
    {
        int fd = -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // Once asked for the result, only a connection already waiting counts.
            const bool last = stop_ || std::chrono::steady_clock::now() >= until;
            fd = peer_.Accept(last ? 0 : 50);
            if (fd >= 0 || last)
                break;
        }
        if (fd < 0)
            return;
        ++connections_;
        // A sender that goes quiet this long without closing has failed.
        const int quietMs = 20000;
        bool eof = false;
        while (data_.size() < closeAfter_ && !eof) {
            const std::string got = TcpPeer::ReadSome(fd, std::min<size_t>(65536, closeAfter_ - data_.size()),
                                                      quietMs, &eof);
            if (got.empty())
                break;
            data_ += got;
        }
        if (closeAfter_ != SIZE_MAX) {
            // Says goodbye first and drops the line a little later, with data
            // still coming: the sender then meets a broken pipe.
#ifdef _WIN32
            ::shutdown(static_cast<SOCKET>(fd), SD_SEND);
#else
            ::shutdown(fd, SHUT_WR);
#endif
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        peer_.CloseAccepted(fd);
    }

    TcpPeer peer_;
    const size_t closeAfter_;
    std::thread thread_;
    std::string data_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
};

} // namespace orvn::test
