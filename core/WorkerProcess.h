// A helper process of the agent's own executable, started fresh (never a
// fork of the agent), with one channel to it and nothing else inherited, and
// with limits on its memory and CPU time. What it runs is the caller's
// business: the program answers over the channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvn {

struct TWorkerLimits {
    // Address space in bytes; 0 leaves it unlimited.
    uint64_t AddressSpace = 0;
    // CPU seconds; 0 leaves it unlimited.
    uint32_t CpuSeconds = 0;
};

using TWorkerDeadline = std::chrono::steady_clock::time_point;

class TWorkerProcess {
public:
    virtual ~TWorkerProcess() = default;

    // Writes or reads exactly size bytes before deadline; false when the
    // worker has gone or the time is up (TimedOut() tells which).
    virtual bool Write(const void* data, size_t size, TWorkerDeadline deadline) = 0;
    virtual bool Read(void* data, size_t size, TWorkerDeadline deadline) = 0;
    bool TimedOut() const { return timedOut_; }
    // Passes descriptor fd (kept here) to the worker; false where
    // descriptors cannot be passed (Windows) or the worker has gone.
    virtual bool SendDescriptor(int fd, TWorkerDeadline deadline)
    {
        (void)fd, (void)deadline;
        return false;
    }

    // Ends the worker at once (it is reaped by EndReason or the destructor).
    virtual void Kill() = 0;
    // Waits for the worker to end (killing it when it does not end soon) and
    // says how it ended, for a failure text: "the decoder ended unexpectedly
    // (signal 11)", "the decoder ran out of CPU time".
    virtual std::string EndReason() = 0;

protected:
    bool timedOut_ = false;
};

// Starts the executable at program (the agent's own) with args after it; the
// worker finds its channel with WorkerChannelFromArgument(the argument that
// follows channelOption). Raises with the system's text when it cannot start.
std::unique_ptr<TWorkerProcess> StartWorkerProcess(const std::string& program, const std::string& channelOption,
                                                   const std::vector<std::string>& args, const TWorkerLimits& limits);

// The running executable's own path.
std::string OwnExecutablePath();

// How many CPUs this process may run on (its affinity, not all online ones); at least 1.
int32_t UsableCpuCount();

// Inside the worker: its end of the channel.
class TWorkerChannel {
public:
    virtual ~TWorkerChannel() = default;
    // Blocking; false when the agent has gone.
    virtual bool Write(const void* data, size_t size) = 0;
    virtual bool Read(void* data, size_t size) = 0;
    // A descriptor the agent passed (the caller's), or -1.
    virtual int ReceiveDescriptor() { return -1; }
};
std::unique_ptr<TWorkerChannel> WorkerChannelFromArgument(const std::string& argument);

} // namespace orvn
