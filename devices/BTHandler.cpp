/*
 * Opens a Bluetooth connection for a request and carries bytes both ways between it and the page.
 * Process checks the request, sets up the device and starts connecting in the background;
 * OnConnected takes the outcome. After that OnReadData relays what arrives and OnFollowUp sends
 * what the page supplies.
 */
#include "devices/BTHandler.h"

#include "core/BrillUtils.h"

namespace orvn {

namespace {
constexpr const char* kBTInvalid = "Bluetooth Comm required parameters were not specified or are invalid";
constexpr const char* kBTClosed = "The Bluetooth device closed the connection.";
}

// Called here because the override can no longer be reached once the base destructor runs.
TBTHandler::~TBTHandler() { CloseDevice(); }

void TBTHandler::Process()
{
    const TJSONObject* data = RequestData.get();
    const std::string address = JSONTextKey(data, "address");
    // Kept in 64 bits until the range check: 4294967297 narrowed first would pass as channel 1.
    const int64_t channel = JSONInteger64Key(data, "channel", 1);
    // Only a whole address passes: the text checked is the device connected to.
    if (address.empty() || channel < 0 || channel > INT32_MAX || StringToBTAddress(address) == 0) {
        Error(kBTInvalid, tgClient, true);
        return;
    }
    // Decided before Device is created, so a refused address is never contacted.
    if (CheckLocalResourceTrust(address) != stAllowed) {
        Error("Cannot connect to Bluetooth device (" + address + ") because it's not in the allow list.", tgClient,
              true);
        return;
    }

    Device = std::make_unique<TBTDevice>();
    Device->SetReceiveBufferSize(ChannelBounded(JSONInteger64Key(data, "receive_buffer_size", kDefaultReceiveBufferSize),
                                                1, kMaxReceiveBufferSize, kDefaultReceiveBufferSize));
    Device->SetAddress(address);
    Device->SetChannel(static_cast<int32_t>(channel));
    Device->SetTimeout(ChannelBounded(JSONInteger64Key(data, "timeout", kDefaultTimeout), 1, kMaxTimeout, kDefaultTimeout));
    Device->OnReadData = Bound(&TBTHandler::OnReadData);
    TakeFollowUps();
    try {
        // Off the main thread; a failure ends this channel with its text.
        Device->ConnectAsync(Bound<TBTHandler, const std::string&>(&TBTHandler::OnConnected));
    } catch (const std::exception& e) {
        // Covers a connection attempt that could not be started; one that fails later reports
        // through OnConnected.
        Fail(e.what());
    }
}

void TBTHandler::OnConnected(const std::string& error)
{
    Opened(error, "Connected");
}

void TBTHandler::OnReadData()
{
    if (!Device)
        return;
    // Read before the data is taken. If the end were read afterwards, bytes arriving in between
    // could be left behind when the channel closes.
    const bool ended = Device->RemoteClosed();
    RelayBytes(ended, Device->ReadData(), Device->WriteError());
    // The device is gone: the page learns it now, not at its next send.
    if (ended && !IsFinished())
        Fail(kBTClosed);
}

void TBTHandler::OnFollowUp(const TJSONObject& json)
{
    SendFollowUpData(json, [this](const std::string& data) { return Device->SendData(data); });
}

void TBTHandler::CloseDevice()
{
    // Device is still null when Process turned the request away.
    if (Device)
        Device->Close();
}

void RegisterBTHandler()
{
    RegisterTextHandlerClass<TBTHandler>(THandlerClass::BT);
}

} // namespace orvn
