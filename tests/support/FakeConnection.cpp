/*
 * Stands in for a socket: sends are stored as frames a test can read back, and deliveries run the
 * connection's hooks directly on the caller's thread. One mutex guards the frame list and the fail
 * and closed flags. The hooks run outside that mutex, so a handler may send a reply from within
 * them.
 */
#include "tests/support/FakeConnection.h"

#include <stdexcept>

namespace orvn::test {

FakeConnection::FakeConnection(std::string path, std::string origin)
    : path_(std::move(path)), origin_(std::move(origin))
{
}

FakeConnection::~FakeConnection() { Close(); }

void FakeConnection::SendText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (failSends_)
        throw std::runtime_error("Socket write failed");
    frames_.push_back({false, text, {}});
}

void FakeConnection::SendBinary(const ByteArray& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (failSends_)
        throw std::runtime_error("Socket write failed");
    frames_.push_back({true, {}, bytes});
}

void FakeConnection::ReceiveText(const std::string& text)
{
    if (OnTextReceived)
        OnTextReceived(text);
}

void FakeConnection::ReceiveBinary(const ByteArray& frame)
{
    // The handler gets a shared stream that is emptied when it returns, so it must take the bytes
    // it needs during the call.
    auto stream = std::make_shared<TMemoryStream>(frame);
    if (OnBinaryReceived)
        OnBinaryReceived(stream);
    // The real connection empties its temporary file once the call returns.
    stream->Clear();
}

void FakeConnection::Close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return;
        // Set under the lock before the hook runs, so a second Close, such as the destructor's
        // after a test closed by hand, returns above and the close event fires once.
        closed_ = true;
    }
    if (OnClose)
        OnClose();
    // Dropping the hooks releases the dispatcher they hold.
    OnClose = nullptr;
    OnTextReceived = nullptr;
    OnBinaryReceived = nullptr;
}

std::vector<SentFrame> FakeConnection::Frames() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::vector<std::string> FakeConnection::Texts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& f : frames_)
        if (!f.Binary)
            texts.push_back(f.Text);
    return texts;
}

size_t FakeConnection::FrameCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

void FakeConnection::ClearFrames()
{
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
}

void FakeConnection::FailSends(bool fail)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failSends_ = fail;
}

} // namespace orvn::test
