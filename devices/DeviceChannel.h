// What the serial, TCP and Bluetooth channel handlers share: reading the
// request's keys, follow-up messages, and ending the channel with the device
// closed at once.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "core/JSONKeys.h"
#include "server/Subscriber.h"

namespace orvn {

// value inside low..high, else fallback (values from pages are bounded).
int32_t ChannelBounded(int64_t value, int32_t low, int32_t high, int32_t fallback);

class TDeviceChannel : public TSubscriber {
public:
    using TSubscriber::TSubscriber;

protected:
    // Closes the device at once (the channel's end, or the handler's).
    virtual void CloseDevice() = 0;
    // Every follow-up with this id: close ends the channel; other keys go to
    // OnFollowUp while Connected is set.
    virtual void OnFollowUp(const TJSONObject& json) = 0;
    // Starts taking follow-ups (close is taken from the start).
    void TakeFollowUps();

    // fn of this handler, callable from a device: the call keeps the handler
    // alive while it runs and does nothing once the handler is gone.
    template <class T>
    std::function<void()> Bound(void (T::*fn)())
    {
        std::weak_ptr<Subscriber> weak = weak_from_this();
        return [weak, fn] {
            if (std::shared_ptr<Subscriber> self = weak.lock())
                (static_cast<T*>(self.get())->*fn)();
        };
    }
    template <class T, class A>
    std::function<void(A)> Bound(void (T::*fn)(A))
    {
        std::weak_ptr<Subscriber> weak = weak_from_this();
        return [weak, fn](A arg) {
            if (std::shared_ptr<Subscriber> self = weak.lock())
                (static_cast<T*>(self.get())->*fn)(arg);
        };
    }

    // {"result": result} or {"key": text}, the channel staying open.
    void SendResult(const std::string& result);
    void SendText(const char* key, const std::string& text);
    // Closes the device, then the error envelope and the last one.
    void Fail(const std::string& message);
    // Closes the device, then the last envelope.
    void End();

    // The device's open has ended: with "" the channel stands and the page
    // gets {"result": result}, else the channel ends with the error.
    void Opened(const std::string& error, const std::string& result);
    // A socket's received bytes (TCP, Bluetooth) as {"data": text} by the
    // device text rules; ended: the remote side closed after these bytes. A
    // failed send (writeError, an errno) ends the channel.
    void RelayBytes(bool ended, const std::string& bytes, int writeError);
    // Ends the channel when send fails: "Could not send data. Error code: "
    // and its non-zero result, or the message it raised.
    void SendOrFail(const std::function<int32_t()>& send);
    // A follow-up's "data" text, when not empty, through SendOrFail.
    void SendFollowUpData(const TJSONObject& json, const std::function<int32_t(const std::string&)>& send);

    bool Connected = false;

private:
    // The start of a UTF-8 sequence that the next bytes complete.
    std::string carry_;
};

} // namespace orvn
