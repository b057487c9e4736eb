#include "devices/DeviceReader.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "core/BrillTypes.h"
#include "core/MainThread.h"
#include "devices/DeviceReaderState.h"

namespace orvn {

// ---------------------------------------------------------------- text

namespace {

// Bytes from 0x80 up become two UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void AppendLatin1(std::string& out, unsigned char b)
{
    if (b < 0x80) {
        out.push_back(static_cast<char>(b));
    } else {
        out.push_back(static_cast<char>(0xC0 | (b >> 6)));
        out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
}

// The length of the UTF-8 sequence at text[i]: > 0 when valid, 0 when not,
// -1 when the text ends inside a sequence that is valid so far.
int SequenceLength(const std::string& text, size_t i)
{
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = at(i);
    if (b < 0x80)
        return 1;
    int length;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0)
            low = 0xA0; // no overlong forms
        if (b == 0xED)
            high = 0x9F; // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0)
            low = 0x90;
        if (b == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        // A continuation byte (80..BF), C0 and C1 (overlong forms only) and F5..FF cannot start a
        // sequence.
        return 0;
    }
    // Each byte present is checked before the end of the text is reported, so E2 82 at the end
    // gives -1, but E0 80 gives 0 because no further byte could make it valid.
    for (int k = 1; k < length; ++k) {
        if (i + k >= text.size())
            return -1;
        const unsigned char c = at(i + k);
        if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF))
            return 0;
    }
    return length;
}

} // namespace

std::string Latin1ToText(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (unsigned char b : bytes)
        AppendLatin1(out, b);
    return out;
}

std::string TextToLatin1(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const int length = SequenceLength(text, i);
        // A broken or cut sequence passes one byte at a time, so a valid one right after it is
        // still recognised.
        if (length <= 0) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        if (length == 1) {
            out.push_back(text[i]);
        } else if (length == 2) {
            // C3 A9 gives 3 << 6 | 0x29 = 0xE9, which fits a byte; C4 80 gives 0x100 and becomes
            // "?".
            const unsigned cp = (static_cast<unsigned char>(text[i]) & 0x1Fu) << 6 |
                                (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
        } else {
            out.push_back('?');
        }
        i += static_cast<size_t>(length);
    }
    return out;
}

std::string DeviceBytesToText(std::string& carry, const std::string& bytes, bool flush)
{
    std::string joined;
    if (!carry.empty()) {
        joined.reserve(carry.size() + bytes.size());
        joined.append(carry).append(bytes);
        carry.clear();
    }
    // Without a carry the input is scanned in place and not copied.
    const std::string& in = joined.empty() ? bytes : joined;
    std::string out;
    out.reserve(in.size());
    const size_t n = in.size();
    for (size_t i = 0; i < n;) {
        // Runs of ASCII, the usual device output, are copied whole.
        size_t run = i;
        while (run < n && static_cast<unsigned char>(in[run]) < 0x80)
            ++run;
        if (run > i) {
            out.append(in, i, run - i);
            i = run;
            continue;
        }
        const int length = SequenceLength(in, i);
        // The carry is at most three bytes, the start of a four-byte sequence. With flush nothing
        // can follow, so a cut E2 82 falls through and becomes U+00E2 U+0082.
        if (length < 0 && !flush) {
            carry = in.substr(i);
            break;
        }
        if (length <= 0) {
            AppendLatin1(out, static_cast<unsigned char>(in[i]));
            ++i;
            continue;
        }
        out.append(in, i, static_cast<size_t>(length));
        i += static_cast<size_t>(length);
    }
    return out;
}

// ---------------------------------------------------------------- the reader's shared parts

namespace device_reader {

void Post(const std::shared_ptr<TDeviceReader::TState>& s, std::function<void(TDeviceReader::TState&)> call)
{
    // A weak pointer, so a queued call does not keep a discarded reader's state alive.
    std::weak_ptr<TDeviceReader::TState> weak = s;
    try {
        GetMainThread().Post([weak, call = std::move(call)] {
            std::shared_ptr<TDeviceReader::TState> state = weak.lock();
            if (state && state->Alive)
                call(*state);
        });
    } catch (...) {
        // Without a main thread nobody is told; the bytes stay buffered.
    }
}

void Announce(const std::shared_ptr<TDeviceReader::TState>& s)
{
    // Cleared even when a call is already pending, since that call will cover these bytes too.
    s->Fresh = false;
    if (s->Posted.exchange(true))
        return;
    Post(s, [](TDeviceReader::TState& state) {
        // Cleared before OnData runs: bytes that arrive during the callback then post a new call
        // instead of being left unannounced.
        state.Posted = false;
        if (state.OnData)
            state.OnData();
    });
}

void PostOpened(const std::shared_ptr<TDeviceReader::TState>& s, const std::string& error)
{
    Post(s, [error](TDeviceReader::TState& state) {
        if (state.OnOpened)
            state.OnOpened(error);
    });
}

bool OpenOnThread(const std::shared_ptr<TDeviceReader::TState>& s, int cancel)
{
    if (!s->Opener)
        return true;
    int fd = -1;
    std::string error;
    try {
        fd = s->Opener(cancel);
        if (fd < 0)
            error = "The device could not be opened";
    } catch (const std::exception& e) {
        error = e.what();
        fd = -1;
    }
    if (fd >= 0) {
        MakeNonBlocking(fd, s->Options);
        std::lock_guard<std::mutex> guard(s->Lock);
        s->Fd = fd;
    }
    // A stopped reader closes what was opened and tells nobody.
    if (s->StopFlag)
        return false;
    PostOpened(s, error);
    return fd >= 0;
}

} // namespace device_reader

// state_ is set from the start, so Take, Fd and Stop need no null check on a reader that was never
// launched.
TDeviceReader::TDeviceReader() : state_(std::make_shared<TState>()) {}

TDeviceReader::~TDeviceReader() { Stop(); }

void TDeviceReader::Start(int fd, const TOptions& options, TNotify onData)
{
    device_reader::MakeNonBlocking(fd, options);
    Launch(fd, nullptr, nullptr, options, std::move(onData));
}

void TDeviceReader::StartOpening(TOpener opener, TOpened onOpened, const TOptions& options, TNotify onData)
{
    Launch(-1, std::move(opener), std::move(onOpened), options, std::move(onData));
}

void TDeviceReader::Launch(int fd, TOpener opener, TOpened onOpened, const TOptions& options, TNotify onData)
{
    // The old thread is stopped before its state is replaced. Calls it posted look at the old
    // state's Alive and cannot reach the new callbacks.
    Stop();
    auto s = std::make_shared<TState>();
    s->Options = options;
    s->OnData = std::move(onData);
    s->OnOpened = std::move(onOpened);
    s->Opener = std::move(opener);
    // Stored before anything below can fail, so that the Stop in the handlers closes it.
    s->Fd = fd;
    state_ = s;
    try {
        const std::string failure = device_reader::MakeWake(*s);
        if (!failure.empty())
            throw Exception("Could not read the device: " + failure);
        // The thread's function holds its own reference to the state, and starts only once the
        // wake objects it waits on exist.
        s->Thread = StackThread([s] { device_reader::RunThread(s); });
    } catch (const std::system_error& e) {
        Stop();
        throw Exception(std::string("Could not read the device: ") + e.what());
    } catch (...) {
        Stop();
        throw;
    }
}

// Does not look at Ended: a device that ended by itself is told apart only through Ended().
bool TDeviceReader::Running() const { return state_->Thread.Joinable() && !state_->StopFlag; }

int TDeviceReader::Fd() const
{
    std::lock_guard<std::mutex> guard(state_->Lock);
    return state_->Fd;
}

void device_reader::SendRestAndClose(int fd, std::string data, int timeoutMs)
{
    std::thread([fd, data = std::move(data), timeoutMs] {
        using Clock = std::chrono::steady_clock;
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t sent = 0;
        while (sent < data.size()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                break;
            const int64_t n = SendWhenWritable(fd, data.data() + sent, data.size() - sent, static_cast<int>(left));
            if (n < 0)
                break;
            sent += static_cast<size_t>(n);
        }
        ShutdownSending(fd);
        CloseSocket(fd);
    }).detach();
}

void TDeviceReader::Halt()
{
    TState& s = *state_;
    s.Alive = false;
    s.StopFlag = true;
    device_reader::SignalStop(s);
    if (s.Thread.Joinable() && !s.Thread.IsCurrent())
        s.Thread.Join();
}

bool TDeviceReader::Write(const void* data, size_t count)
{
    TState& s = *state_;
    std::lock_guard<std::mutex> guard(s.Lock);
    if (s.Fd < 0 || s.StopFlag) {
        errno = device_reader::NotOpenError(s);
        return false;
    }
    // A failed write stays failed: later bytes would reach the device with a gap.
    if (s.WriteError) {
        errno = s.WriteError;
        return false;
    }
    // What is already queued counts against the cap (written so that a huge
    // count cannot wrap the sum).
    if (count > s.Options.WriteCap || s.Out.size() > s.Options.WriteCap - count) {
        errno = device_reader::QueueFullError(s);
        return false;
    }
    const bool idle = s.Out.empty();
    s.Out.append(static_cast<const char*>(data), count);
    // Behind bytes still queued the thread keeps the order.
    if (idle)
        device_reader::WriteNow(s);
    if (s.WriteError) {
        errno = s.WriteError;
        return false;
    }
    if (!s.Out.empty())
        device_reader::Wake(s);
    return true;
}

void TDeviceReader::StopAndShutdown()
{
    Halt();
    TState& s = *state_;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        if (s.Fd >= 0 && s.Options.Socket) {
            device_reader::SendQueued(s);
            if (!s.Out.empty() && !s.WriteError) {
                // A peer that is not reading yet still gets what the page sent
                // before it closed; the socket goes with the rest.
                device_reader::SendRestAndClose(s.Fd, std::move(s.Out), kRestTimeoutMs);
                s.Fd = -1;
                s.Out.clear();
            } else {
                device_reader::ShutdownSending(s.Fd);
            }
        }
    }
    Stop();
}

std::string TDeviceReader::Take()
{
    TState& s = *state_;
    std::string out;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        // The swap empties the buffer without copying under the lock. Only a buffer that had
        // reached BufferCap made the thread stop asking for input, so only then is a wake needed
        // below.
        out.swap(s.Buffer);
    }
    // A reader paused on a full buffer reads on.
    if (out.size() >= s.Options.BufferCap)
        device_reader::Wake(s);
    return out;
}

bool TDeviceReader::Ended() const { return state_->Ended.load(); }

int TDeviceReader::EndError() const { return state_->EndError.load(); }

int TDeviceReader::WriteError() const { return state_->WriteError.load(); }

} // namespace orvn
