/*
 * Looks the printer's name up on a detached thread, then tries the addresses found until one
 * connects. Caller and thread share the lookup's state, and whichever lets go last frees it with
 * the address list. Each address gets the full time-out, so three addresses at 5000 ms can take 15
 * seconds on top of the lookup.
 */
#include "printing/jobs/PrinterSocket.h"

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <netdb.h>
#endif

namespace orvn {

namespace {

// getaddrinfo has no time-out of its own: it runs on a thread of its own,
// which a caller that stops waiting leaves to finish alone.
struct TLookup {
    std::mutex Mutex;
    std::condition_variable Done;
    bool Finished = false;
    int Result = 0;
    int Error = 0;
    addrinfo* List = nullptr;
    ~TLookup()
    {
        if (List)
            ::freeaddrinfo(List);
    }

    static std::shared_ptr<TLookup> Start(const std::string& host, const std::string& service)
    {
        auto lookup = std::make_shared<TLookup>();
        // The captures are copies: after a time-out the caller's strings and its pointer may be
        // gone while getaddrinfo still runs.
        std::thread([lookup, host, service] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_NUMERICSERV;
            addrinfo* list = nullptr;
            const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
            // Saved at once and on this thread, because the last error is kept per thread and
            // later calls may change it.
            const int err = LastSocketError();
            std::lock_guard<std::mutex> lock(lookup->Mutex);
            lookup->Result = rc;
            lookup->Error = err;
            lookup->List = rc == 0 ? list : nullptr;
            lookup->Finished = true;
            lookup->Done.notify_all();
        }).detach();
        return lookup;
    }
};

} // namespace

void TPrinterSocket::Connect(const std::string& host, int32_t port, int timeoutMs, int lookupTimeoutMs)
{
    auto lookup = TLookup::Start(host, std::to_string(port));
    std::unique_lock<std::mutex> lock(lookup->Mutex);
    // The predicate covers a lookup that finished before the wait began as well as spurious
    // wake-ups; a negative limit counts as 0.
    if (!lookup->Done.wait_for(lock, std::chrono::milliseconds(std::max(lookupTimeoutMs, 0)),
                               [&] { return lookup->Finished; }))
        throw SocketError(ETIMEDOUT, "the name lookup took too long");
    if (lookup->Result != 0) {
        std::string text;
        const int code = AddressLookupError(lookup->Result, lookup->Error, text);
        throw SocketError(code, text);
    }
    int lastError = ECONNREFUSED;
    // Each address of the name in turn, each within the time-out.
    for (addrinfo* ai = lookup->List; ai; ai = ai->ai_next) {
        const int error = TryConnect(ai, timeoutMs);
        if (error == 0)
            break;
        lastError = error;
    }
    // The code reported is that of the last address tried; earlier failures are overwritten.
    if (socket_ == -1)
        throw Exception("Could not connect to the network printer. Connection Error: " + std::to_string(lastError));
}

} // namespace orvn
