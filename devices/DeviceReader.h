// One thread per open device (serial port, TCP socket, RFCOMM socket): it reads
// the descriptor into a bounded buffer, writes what the main thread queued, and
// posts to the main thread (never waiting for it) when bytes arrived, when the
// device ended or when a write failed. Also the device-bytes-to-text rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvn {

// On Windows a descriptor is a SOCKET (Options.Socket) or a device HANDLE
// opened with FILE_FLAG_OVERLAPPED, held in an int; the opener's cancelFd is
// an event HANDLE that is set when the reader stops, and error codes (errno
// after Write, EndError, WriteError) are Win32 or Winsock codes.
class TDeviceReader {
public:
    struct TOptions {
        // Bytes taken by one read.
        size_t ChunkSize = 4096;
        // 0: every read is announced at once. Otherwise bytes are collected
        // until nothing more came for this long (one burst, one announcement).
        int BurstIdleMs = 0;
        // A burst longer than this is announced in pieces of about this size.
        size_t PieceSize = 64 * 1024;
        // Reading pauses while this much is held and not taken.
        size_t BufferCap = 1024 * 1024;
        // Queued writes beyond this are refused.
        size_t WriteCap = 16 * 1024 * 1024;
        // Sockets are written with send(MSG_NOSIGNAL), other devices with write().
        bool Socket = false;
    };
    // Main thread, with the reader's call posted before Stop never running after it.
    using TNotify = std::function<void()>;
    // Runs on the reader thread before reading: answers an open descriptor or
    // raises with the failure's text. cancelFd becomes readable when the
    // reader is stopped, so a waiting open can give up.
    using TOpener = std::function<int(int cancelFd)>;
    // Main thread: "" once the opener's descriptor reads, else its failure text.
    using TOpened = std::function<void(const std::string& error)>;

    TDeviceReader();
    // Stops and closes the descriptor.
    ~TDeviceReader();
    TDeviceReader(const TDeviceReader&) = delete;
    TDeviceReader& operator=(const TDeviceReader&) = delete;

    // Takes fd (owned from now on, made non-blocking) and starts reading it.
    // Raises orvn::Exception when no thread can be made (fd is then closed).
    void Start(int fd, const TOptions& options, TNotify onData);
    // Opens on the reader thread, then reads; onOpened is posted either way.
    void StartOpening(TOpener opener, TOpened onOpened, const TOptions& options, TNotify onData);
    // Wakes and joins the thread, then closes the descriptor. Nothing posted
    // runs after it. Safe to call again.
    void Stop();
    // Stops like Stop, but what is still queued for a socket reaches the
    // peer first: what it does not take at once is sent on by a thread of its
    // own for up to kRestTimeoutMs. Then sending ends (the peer reads end of
    // file) and unread input is dropped.
    void StopAndShutdown();
    static constexpr int kRestTimeoutMs = 30000;

    bool Running() const;
    // The descriptor while it is open (-1 otherwise).
    int Fd() const;
    // The bytes received and not taken yet.
    std::string Take();
    // True once the device ended (end of file, hang-up or a read error);
    // bytes read before the end stay in the buffer. EndError: 0 at end of
    // file, else the errno of the failing read.
    bool Ended() const;
    int EndError() const;
    // Queues bytes for the device (a first part is written at once). False
    // (with errno set) when there is no open device, a write failed before or
    // the queue would grow beyond WriteCap.
    bool Write(const void* data, size_t count);
    // 0, or the errno of a failed write (queued bytes are dropped then).
    int WriteError() const;

    // The state the thread shares with the object (opaque).
    struct TState;

private:
    // Ends the thread and waits for it.
    void Halt();
    void Launch(int fd, TOpener opener, TOpened onOpened, const TOptions& options, TNotify onData);
    std::shared_ptr<TState> state_;
};

// Device bytes as JSON text: each byte as the character U+0000..U+00FF.
std::string Latin1ToText(const std::string& bytes);
// Text to bytes for a device that takes ISO-8859-1: characters up to U+00FF
// as their byte, others as "?". Bytes that are not UTF-8 pass unchanged.
std::string TextToLatin1(const std::string& text);
// Device bytes as JSON text for TCP and Bluetooth: valid UTF-8 passes, other
// bytes map as Latin-1. An incomplete sequence at the end is kept in carry
// and put in front of the next bytes; flush gives it as Latin-1 instead.
std::string DeviceBytesToText(std::string& carry, const std::string& bytes, bool flush = false);

} // namespace orvn
