// What the listener does differently on each platform: one body per platform
// beside ServerThread.cpp (ServerThread_posix.cpp, ServerThread_win.cpp).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/BrillFileStream.h"
#include "server/ServerThreadRegistry.h"

namespace orvn::platform {

// The connections the process's descriptor limit leaves room for.
int ConnectionsForDescriptors();
// Gives the memory that ended connection threads left in the allocator back.
void ReleaseFreedMemory();
// Options of a listening socket, set between open and bind: on Windows the
// port is taken exclusively (no SO_REUSEADDR, which lets another socket
// share it); on POSIX SO_REUSEADDR only skips TIME_WAIT.
void PrepareAcceptor(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);
// An accept failure that means no descriptors or memory are left (accepting
// again pauses longer).
bool AcceptExhausted(const boost::system::error_code& ec);
void CloseNativeSocket(boost::asio::ip::tcp::socket::native_handle_type handle);
// An accepted socket cannot be released from the loop it was accepted on
// (Windows completion ports): sockets are accepted into the serving
// connection's own loop instead of being handed over by handle.
bool AcceptsIntoConnectionLoop();
// The folder for temporary files, with its trailing delimiter ("" when unknown).
std::string TempFolder();
// Creates path exclusively for its owner alone; a descriptor, or -1 with errno.
int CreatePrivateFile(const std::string& path);
// The listener waits a moment for its port to become free before binding.
bool WaitsForPortFirst();
// The user owning the local process at the other end of a loopback
// connection (peer is that process's address, local ours); "" when unknown.
std::string PeerProcessUser(const boost::asio::ip::tcp::endpoint& local,
                            const boost::asio::ip::tcp::endpoint& peer);
// This platform's list of the machine's agents: in memory with registrations
// sent to the agent on the configured port (Linux), or the machine-wide
// registry file (Windows).
std::shared_ptr<TInstanceDirectory> MakeInstanceDirectory();
// Cross-origin headers and the preflight answer on every HTTP response.
bool ServesCrossOrigin();
// The dispatcher knows the request type "get_app_instances".
bool ServesAppInstancesRequest();

} // namespace orvn::platform
