// The listener's admission of connections: accepting (with its pauses when
// descriptors run out), the connection cap and the places kept for the
// agent's own user, the counts per user and per origin, the list of live
// connections, and the instance registrations the HTTP side passes on.
#include "server/ServerThread.h"

#include <algorithm>
#include <chrono>

#include "server/Listener.h"
#include "server/ServerThreadPlatform.h"
#include "server/WebSocketSession.h"

namespace orvn {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void THTTPSServerListeningThread::Accept(void* acceptor)
{
    auto& acc = *static_cast<tcp::acceptor*>(acceptor);
    auto self = shared_from_this();
    // Where an accepted socket cannot leave the listener's loop (Windows: it
    // stays on the completion port it was accepted on), it is accepted
    // straight into the loop of the connection that will serve it.
    std::shared_ptr<asio::io_context> loop;
    if (platform::AcceptsIntoConnectionLoop()) {
        try {
            loop = std::make_shared<asio::io_context>(1);
        } catch (const std::exception& e) {
            Log(std::string("Accepting a connection failed: ") + e.what());
            impl_->backoff.emplace(impl_->ioc);
            impl_->backoff->expires_after(std::chrono::milliseconds(200));
            impl_->backoff->async_wait([this, self, acceptor](boost::system::error_code) {
                if (!terminated_)
                    Accept(acceptor);
            });
            return;
        }
    }
    auto done = [this, self, acceptor, loop](boost::system::error_code ec, tcp::socket socket) {
        if (terminated_)
            return;
        if (ec) {
            // Out of descriptors (or another failure): the waiting connection
            // stays in the backlog, so accepting again at once would spin.
            if (!impl_->acceptFailureLogged)
                Log("Accepting a connection failed: " + ec.message());
            impl_->acceptFailureLogged = true;
            const bool exhausted = platform::AcceptExhausted(ec);
            impl_->backoff.emplace(impl_->ioc);
            impl_->backoff->expires_after(std::chrono::milliseconds(exhausted ? 200 : 20));
            impl_->backoff->async_wait([this, self, acceptor](boost::system::error_code) {
                if (!terminated_)
                    Accept(acceptor);
            });
            return;
        }
        impl_->acceptFailureLogged = false;
        Admit(std::move(socket), loop);
        Accept(acceptor);
    };
    if (loop)
        acc.async_accept(*loop, std::move(done));
    else
        acc.async_accept(std::move(done));
}

void THTTPSServerListeningThread::Admit(tcp::socket socket, const std::shared_ptr<asio::io_context>& loop)
{
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec)
        return;
    const auto local = socket.local_endpoint(ec);
    if (ec)
        return;
    const size_t count = ConnectionCount();
    const size_t cap = static_cast<size_t>(maxConnections_.load());
    auto refuse = [&] {
        if (!impl_->fullLogged)
            Log("Too many connections; a new connection was refused.");
        impl_->fullLogged = true;
        socket.close(ec);
    };
    if (count >= cap)
        return refuse();
    // All local processes share the loopback address: connections are
    // counted by the user who runs the connecting process, and the last
    // places are kept for the agent's own user.
    const std::string user = platform::PeerProcessUser(local, remote);
    const bool ownUser = !user.empty() && user == impl_->ownUser;
    if (!ownUser && count + static_cast<size_t>(impl_->reserved) >= cap)
        return refuse();
    impl_->fullLogged = false;
    if (!EnterPending(user)) {
        socket.close(ec);
        return;
    }
    auto protocol = local.protocol();
    tcp::socket::native_handle_type fd = tcp::socket::native_handle_type(-1);
    if (!loop) {
        fd = socket.release(ec);
        if (ec) {
            LeavePending(user);
            return;
        }
    }
    tcp::socket* accepted = loop ? &socket : nullptr;
    std::shared_ptr<THTTPSServerThread> made;
    try {
        if (UseSSL) {
            std::shared_ptr<asio::ssl::context> ssl;
            {
                std::lock_guard<std::mutex> lock(impl_->sslLock);
                ssl = impl_->ssl;
            }
            auto c = std::make_shared<TWebSocketSession<true>>(shared_from_this(), protocol, fd, remote.address(), user, ssl,
                                                        HandshakeTimeoutMs, MaxQueuedBytes, CrossOrigin, loop,
                                                        accepted);
            made = c;
            Begin(c);
        } else {
            auto c = std::make_shared<TWebSocketSession<false>>(shared_from_this(), protocol, fd, remote.address(), user, nullptr,
                                                         HandshakeTimeoutMs, MaxQueuedBytes, CrossOrigin, loop,
                                                         accepted);
            made = c;
            Begin(c);
        }
    } catch (const std::exception& e) {
        // No event loop or thread for it (out of descriptors or memory): the
        // connection is closed and the listener goes on.
        Log(std::string("A new connection could not be served: ") + e.what());
        if (fd != tcp::socket::native_handle_type(-1))
            platform::CloseNativeSocket(fd); // else the connection owns it and closes it as it goes
        LeavePending(user);
        if (made)
            Remove(made.get());
    }
}

namespace {

// One more under key unless it holds limit already.
bool EnterCount(std::map<std::string, int>& counts, const std::string& key, int limit)
{
    auto it = counts.try_emplace(key, 0).first;
    if (it->second >= limit) {
        if (it->second == 0)
            counts.erase(it);
        return false;
    }
    ++it->second;
    return true;
}

void LeaveCount(std::map<std::string, int>& counts, const std::string& key)
{
    auto it = counts.find(key);
    if (it != counts.end() && --it->second <= 0)
        counts.erase(it);
}

} // namespace

bool THTTPSServerListeningThread::EnterPending(const std::string& user)
{
    std::lock_guard<std::mutex> lock(impl_->pendingLock);
    return EnterCount(impl_->pending, user, impl_->maxPending);
}

void THTTPSServerListeningThread::LeavePending(const std::string& user)
{
    std::lock_guard<std::mutex> lock(impl_->pendingLock);
    LeaveCount(impl_->pending, user);
}

bool THTTPSServerListeningThread::EnterOrigin(const std::string& origin)
{
    {
        std::lock_guard<std::mutex> lock(impl_->pendingLock);
        if (EnterCount(impl_->origins, origin, impl_->maxPerOrigin)) {
            impl_->originFullLogged = false;
            return true;
        }
        if (impl_->originFullLogged)
            return false;
        impl_->originFullLogged = true;
    }
    Log("Too many connections from one origin; a new one was refused.");
    return false;
}

void THTTPSServerListeningThread::LeaveOrigin(const std::string& origin)
{
    std::lock_guard<std::mutex> lock(impl_->pendingLock);
    LeaveCount(impl_->origins, origin);
}

template <class C>
void THTTPSServerListeningThread::Begin(const std::shared_ptr<C>& connection)
{
    Register(connection);
    connection->OnConnect = OnConnect;
    connection->Begin();
}

void THTTPSServerListeningThread::Register(const std::shared_ptr<THTTPSServerThread>& connection)
{
    std::unique_lock<std::shared_mutex> lock(clientsLock_);
    clients_.push_back(connection);
    clientKeys_.push_back(connection.get());
}

void THTTPSServerListeningThread::Remove(const THTTPSServerThread* connection)
{
    bool last = false;
    {
        std::unique_lock<std::shared_mutex> lock(clientsLock_);
        for (size_t i = 0; i < clientKeys_.size(); ++i) {
            if (clientKeys_[i] == connection) {
                clientKeys_.erase(clientKeys_.begin() + static_cast<std::ptrdiff_t>(i));
                clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
                last = clients_.empty();
                break;
            }
        }
    }
    // Each connection thread leaves memory in the allocator; give it back when
    // the last one ends, or now and then during a long burst.
    const int64_t now = NowMs();
    int64_t previous = impl_->lastTrimMs.load();
    if ((last || now - previous >= 1000) && impl_->lastTrimMs.compare_exchange_strong(previous, now))
        platform::ReleaseFreedMemory();
}

size_t THTTPSServerListeningThread::ConnectionCount() const
{
    std::shared_lock<std::shared_mutex> lock(clientsLock_);
    return clients_.size();
}

bool THTTPSServerListeningThread::RegisterInstance(const std::string& user, int32_t port,
                                           const std::function<std::string()>& peerUser)
{
    // Entries belong to their users: a process may enter or move only the
    // user it runs as, never another user's name with its own port.
    const std::string sender = peerUser ? peerUser() : std::string();
    if (sender.empty() || sender != user)
        return false;
    return directory_->Register(user, port, [sender] { return sender; });
}

TJSONObject THTTPSServerListeningThread::ORVNInstancesGet(const std::string& user) const
{
    TJSONObject mine = TJSONObject::array();
    if (!user.empty()) {
        const TJSONObject all = directory_->Get();
        auto it = all.find("instances");
        if (it != all.end() && it->is_array())
            for (const auto& entry : *it) {
                auto name = entry.is_object() ? entry.find("user") : entry.end();
                if (name != entry.end() && name->is_string() && name->get<std::string>() == user)
                    mine.push_back(entry);
            }
    }
    return TJSONObject{{"instances", mine}};
}

} // namespace orvn
