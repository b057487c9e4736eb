// What the listener keeps beside its public face (ServerThread.h): its
// event loop and acceptors, the TLS identity new connections get, and the
// counts that admit them. Internal to the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "server/ServerThread.h"

namespace orvn {

struct THTTPSServerListeningThread::Impl {
    boost::asio::io_context ioc{1};
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
    // Replaced while serving (a new server certificate); each connection
    // keeps the one it was accepted with.
    std::mutex sslLock;
    std::shared_ptr<boost::asio::ssl::context> ssl;
    // Accepting pauses after a failure (no descriptors left) instead of spinning.
    std::optional<boost::asio::steady_timer> backoff;
    bool fullLogged = false;
    bool acceptFailureLogged = false;
    int maxPending = 1;
    int reserved = 0;
    int maxPerOrigin = 1;
    std::string ownUser;
    std::mutex pendingLock;
    std::map<std::string, int> pending; // local user -> connections not yet upgraded
    std::map<std::string, int> origins; // origin -> WebSockets asked for or open
    bool originFullLogged = false;
    std::atomic<int64_t> lastTrimMs{0};
};

} // namespace orvn
