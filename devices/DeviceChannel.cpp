/*
 * Carries a device's open result, received bytes and failures to the page, and the page's
 * follow-ups to the device. Opened sets Connected, which lets follow-ups through to OnFollowUp;
 * Fail and End clear it and close the device before the last message goes out. Received bytes pass
 * RelayBytes, which keeps a split UTF-8 sequence in carry_ between calls, and writes pass
 * SendOrFail, which turns an error code or an exception into Fail.
 */
#include "devices/DeviceChannel.h"

#include <cmath>

#include "devices/DeviceReader.h"

namespace orvn {

// Compares in 64 bits before narrowing: 4294967297 with the range 0..10 gives fallback, not the 1
// that an earlier cast would leave.
int32_t ChannelBounded(int64_t value, int32_t low, int32_t high, int32_t fallback)
{
    return value >= low && value <= high ? static_cast<int32_t>(value) : fallback;
}

void TDeviceChannel::TakeFollowUps()
{
    OnClientMessage = [this](TClientSender sender, TClientMessageEventType kind) {
        // Binary follow-ups mean nothing to a channel.
        if (kind != cmJSON)
            return;
        auto* json = std::get_if<std::unique_ptr<TJSONObject>>(&sender);
        if (!json || !*json || !(*json)->is_object())
            return;
        if (JSONBooleanKey(json->get(), "close", false)) {
            End();
            return;
        }
        if (Connected)
            OnFollowUp(**json);
    };
}

void TDeviceChannel::SendResult(const std::string& result)
{
    TJSONObject reply = TJSONObject::object();
    reply["result"] = result;
    MessageClient(&reply, false);
}

void TDeviceChannel::SendText(const char* key, const std::string& text)
{
    TJSONObject reply = TJSONObject::object();
    reply[key] = text;
    MessageClient(&reply, false);
}

void TDeviceChannel::Fail(const std::string& message)
{
    Connected = false;
    CloseDevice();
    Error(message, tgClient, true);
}

void TDeviceChannel::Opened(const std::string& error, const std::string& result)
{
    // A device's call can come after the channel has finished; it must not set Connected again or
    // send more.
    if (IsFinished())
        return;
    if (!error.empty()) {
        Fail(error);
        return;
    }
    Connected = true;
    SendResult(result);
}

void TDeviceChannel::SendFollowUpData(const TJSONObject& json,
                                      const std::function<int32_t(const std::string&)>& send)
{
    const std::string data = JSONTextKey(json, "data");
    if (!data.empty())
        SendOrFail([&] { return send(data); });
}

void TDeviceChannel::RelayBytes(bool ended, const std::string& bytes, int writeError)
{
    if (IsFinished())
        return;
    // Bytes E2 82 alone give no text and wait in carry_; a following AC completes them and U+20AC
    // is sent.
    const std::string text = DeviceBytesToText(carry_, bytes, ended);
    if (!text.empty())
        SendText("data", text);
    if (writeError != 0)
        Fail("Could not send data. Error code: " + std::to_string(writeError));
}

void TDeviceChannel::SendOrFail(const std::function<int32_t()>& send)
{
    try {
        const int32_t code = send();
        if (code != 0)
            Fail("Could not send data. Error code: " + std::to_string(code));
    } catch (const std::exception& e) {
        Fail(e.what());
    }
}

void TDeviceChannel::End()
{
    Connected = false;
    CloseDevice();
    Finish();
}

} // namespace orvn
