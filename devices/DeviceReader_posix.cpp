// The device reader thread over poll(2).
#include "devices/DeviceReader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/BrillTypes.h"
#include "core/MainThread.h"
#include "core/StackThread.h"
#include "devices/DeviceReaderState.h"

namespace orvn {

// Runs one device on a poll(2) loop that moves received bytes into a shared buffer and queued
// bytes out to the descriptor. The thread and the main thread meet only in TState: buffer, queue
// and descriptor are used under its lock, while the waiting itself happens without it. A single
// eventfd ends the wait for new work and for stopping alike, so each pass reads the state afresh.
// Stop must join the thread before closing either descriptor.
void device_reader::Wake(TDeviceReader::TState& s)
{
    if (s.WakeFd >= 0) {
        // An eventfd takes exactly eight bytes and adds them to its counter, so several wakes
        // before the thread looks merge into one.
        uint64_t one = 1;
        (void)!::write(s.WakeFd, &one, sizeof one);
    }
}

namespace {

using TState = TDeviceReader::TState;
using device_reader::Announce;

// Writes what is queued as far as the device takes it; with the lock held.
void FlushOut(TState& s)
{
    // With 10000 bytes queued and 4096 taken, the other 5904 stay in front; the next call meets
    // EAGAIN and returns, and Run then polls for POLLOUT.
    while (!s.Out.empty() && s.Fd >= 0) {
        const ssize_t n = s.Options.Socket ? ::send(s.Fd, s.Out.data(), s.Out.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                                           : ::write(s.Fd, s.Out.data(), s.Out.size());
        if (n > 0) {
            s.Out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // A write that takes nothing without an error counts as EIO, since retrying it here could
        // loop forever.
        s.WriteError = n < 0 ? errno : EIO;
        s.Out.clear();
        return;
    }
}

void Run(const std::shared_ptr<TState>& s)
{
    if (!device_reader::OpenOnThread(s, s->WakeFd))
        return;

    const TDeviceReader::TOptions& o = s->Options;
    // At least one byte, because a read of size zero returns 0 and would pass for end of file.
    std::vector<char> chunk(std::max<size_t>(o.ChunkSize, 1));
    while (!s->StopFlag) {
        bool wantRead, wantWrite, fresh;
        int fd;
        {
            std::lock_guard<std::mutex> guard(s->Lock);
            fd = s->Fd;
            wantRead = !s->Ended && s->Buffer.size() < o.BufferCap;
            wantWrite = !s->Out.empty();
            fresh = s->Fresh;
        }
        // A descriptor nobody waits on is left out: a hung-up device would
        // otherwise report itself again and again.
        pollfd fds[2] = {{wantRead || wantWrite ? fd : -1,
                          static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0},
                         {s->WakeFd, POLLIN, 0}};
        // The timeout restarts on every pass: with BurstIdleMs 20, chunks at 0 and 15 ms are
        // announced together at about 35 ms.
        const int n = ::poll(fds, 2, fresh && o.BurstIdleMs > 0 ? o.BurstIdleMs : -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::lock_guard<std::mutex> guard(s->Lock);
            s->EndError = errno;
            s->Ended = true;
            Announce(s);
            break;
        }
        // Draining the counter keeps the next poll from returning at once. Device events skipped
        // here are not lost, as poll reports them again.
        if (fds[1].revents) {
            uint64_t count = 0;
            (void)!::read(s->WakeFd, &count, sizeof count);
            continue;
        }
        std::lock_guard<std::mutex> guard(s->Lock);
        if (n == 0) {
            // Nothing more came within the burst time: the burst is complete.
            if (s->Fresh)
                Announce(s);
            continue;
        }
        const short got = fds[0].revents;
        // Errors and hang-ups also lead to a write, which fetches the error code and empties the
        // queue.
        if (wantWrite && (got & (POLLOUT | POLLERR | POLLHUP))) {
            FlushOut(*s);
            if (s->WriteError)
                Announce(s);
        }
        if (!wantRead || !(got & (POLLIN | POLLHUP | POLLERR)))
            continue;
        // Never beyond the cap: the page takes the buffer in pieces of it.
        const size_t room = std::min(chunk.size(), o.BufferCap - s->Buffer.size());
        // Room is never zero: wantRead required space, and only this thread appends. With 2000
        // bytes left below the cap, a 4096 chunk reads 2000.
        const ssize_t r = o.Socket ? ::recv(fd, chunk.data(), room, MSG_DONTWAIT) : ::read(fd, chunk.data(), room);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (r <= 0) {
            // End of file or a vanished device: what came before goes out,
            // and the descriptor is read no more.
            s->EndError = r < 0 ? errno : 0;
            // The loop goes on after the end, so queued writes can still leave.
            s->Ended = true;
            Announce(s);
            continue;
        }
        s->Buffer.append(chunk.data(), static_cast<size_t>(r));
        s->Fresh = true;
        if (o.BurstIdleMs <= 0 || s->Buffer.size() >= o.PieceSize)
            Announce(s);
    }
}

} // namespace

namespace device_reader {

std::string MakeWake(TDeviceReader::TState& s)
{
    s.WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return s.WakeFd < 0 ? std::strerror(errno) : std::string();
}

void RunThread(const std::shared_ptr<TDeviceReader::TState>& s) { Run(s); }

void MakeNonBlocking(int fd, const TDeviceReader::TOptions&)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void SendQueued(TDeviceReader::TState& s) { FlushOut(s); }

void ShutdownSending(int fd)
{
    (void)::shutdown(fd, SHUT_WR);
    char sink[4096];
    // Bounded to 256 reads of 4096 bytes, 1 MiB, so a peer that keeps sending cannot hold the
    // caller.
    for (int i = 0; i < 256; ++i) {
        if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0)
            break;
    }
}

int64_t SendWhenWritable(int fd, const char* data, size_t size, int timeoutMs)
{
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR)
        return 0;
    // Running out of time gives -1 like an error; 0 is left for an interrupted call or a full send
    // buffer.
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
        return -1;
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
        return n;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
}

void CloseSocket(int fd) { ::close(fd); }

// The wake carries no reason, so StopFlag has to be set before it, or the thread could drain the
// counter and sleep again.
void SignalStop(TDeviceReader::TState& s) { Wake(s); }

void WriteNow(TDeviceReader::TState& s) { FlushOut(s); }

int NotOpenError(const TDeviceReader::TState&) { return EBADF; }

int QueueFullError(const TDeviceReader::TState&) { return ENOBUFS; }

} // namespace device_reader

void TDeviceReader::Stop()
{
    Halt();
    TState& s = *state_;
    if (s.WakeFd >= 0) {
        ::close(s.WakeFd);
        // Resetting to -1 makes a second Stop close nothing, where a reused number might belong to
        // someone else.
        s.WakeFd = -1;
    }
    std::lock_guard<std::mutex> guard(s.Lock);
    if (s.Fd >= 0) {
        ::close(s.Fd);
        s.Fd = -1;
    }
    s.Out.clear();
}

} // namespace orvn
