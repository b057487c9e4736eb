// A connection for dispatcher tests: records every frame sent through it and
// lets the test deliver messages and close it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/SubscriptionBase.h"

namespace orvn::test {

struct SentFrame {
    bool Binary = false;
    std::string Text;
    ByteArray Bytes;
};

class FakeConnection : public TWSConnection {
public:
    explicit FakeConnection(std::string path = "/", std::string origin = "https://example.test");
    // Fires the close event when the test has not, as a real connection does.
    ~FakeConnection() override;

    void SendText(const std::string& text) override;
    void SendBinary(const ByteArray& bytes) override;
    const std::string& Path() const override { return path_; }
    const std::string& Origin() const override { return origin_; }

    // Deliveries, as the connection thread's hand-off makes them.
    void ReceiveText(const std::string& text);
    void ReceiveBinary(const ByteArray& frame);
    void Close();

    std::vector<SentFrame> Frames() const;
    // The text frames only, in order.
    std::vector<std::string> Texts() const;
    size_t FrameCount() const;
    void ClearFrames();
    // Makes every later send throw, as a failing socket write would.
    void FailSends(bool fail);

private:
    std::string path_;
    std::string origin_;
    mutable std::mutex mutex_;
    std::vector<SentFrame> frames_;
    bool failSends_ = false;
    bool closed_ = false;
};

} // namespace orvn::test
