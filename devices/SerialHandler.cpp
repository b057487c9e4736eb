#include "devices/SerialHandler.h"

#include <algorithm>

#include "core/BrillUtils.h"
#include "core/MainThread.h"

namespace orvn {

namespace {
constexpr const char* kSerialInvalid = "Serial Port required parameters were not specified or are invalid";

bool InRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

bool EndsLine(const std::string& text)
{
    return !text.empty() && (text.back() == '\r' || text.back() == '\n');
}
} // namespace

std::function<std::unique_ptr<TLazSerial>()> TSerialHandler::CreatePort = [] {
    return std::make_unique<TLazSerial>();
};
int32_t TSerialHandler::OpenTimeoutMs = 180000;
int32_t TSerialHandler::OpenRetryMs = 500;

TSerialHandler::~TSerialHandler() { CloseDevice(); }

void TSerialHandler::Process()
{
    const TJSONObject* data = RequestData.get();
    const std::string port = JSONTextKey(data, "port");
    const int64_t baud = JSONInteger64Key(data, "baud_rate", 0);
    const int64_t dataBits = JSONInteger64Key(data, "data_bits", -1);
    const int64_t flow = JSONInteger64Key(data, "flow_control", -1);
    const int64_t parity = JSONInteger64Key(data, "parity", -1);
    const int64_t stopBits = JSONInteger64Key(data, "stop_bits", -1);
    EndText = JSONTextKey(data, "end", "\r\n");
    if (port.empty() || !InRange(baud, 1, INT32_MAX) || !InRange(dataBits, db8bits, db5bits) ||
        !InRange(flow, fcNone, fcHardware) || !InRange(parity, pNone, pSpace) || !InRange(stopBits, sbOne, sbTwo)) {
        Error(kSerialInvalid, tgClient, true);
        return;
    }
    // A serial port is a local resource: only an exact allow-list entry opens it.
    if (CheckLocalResourceTrust(port) != stAllowed) {
        Error("Cannot open the serial port `" + port + "` because it's not in the allow list.", tgClient, true);
        return;
    }

    Serial = CreatePort();
    Serial->Device = port;
    Serial->Parity = static_cast<TParity>(parity);
    Serial->BaudRate = static_cast<int32_t>(baud);
    Serial->DataBits = static_cast<TDataBits>(dataBits);
    Serial->StopBits = static_cast<TStopBits>(stopBits);
    Serial->FlowControl = static_cast<TFlowControl>(flow);
    Serial->OnRxData = Bound(&TSerialHandler::OnSerialData);
    // {"close": true} is taken while the port is still being tried.
    TakeFollowUps();
    started_ = std::chrono::steady_clock::now();
    TryOpen();
}

void TSerialHandler::TryOpen()
{
    if (IsFinished() || !Serial)
        return;
    try {
        Serial->Open();
        Opened = true;
        Connected = true;
        SendResult("Open");
        return;
    } catch (const std::exception&) {
        // Busy or not plugged in yet: tried again below.
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
    if (elapsed >= OpenTimeoutMs) {
        Fail("Could not open the port " + Serial->Device + ". Timeout");
        return;
    }
    // The next attempt is queued, so the main thread serves others meanwhile;
    // a handler that ended or went away makes no more attempts.
    const int pause = static_cast<int>(std::clamp<int64_t>(OpenTimeoutMs - elapsed, 1, std::max(OpenRetryMs, 1)));
    GetMainThread().PostDelayed(pause, Bound(&TSerialHandler::TryOpen));
}

void TSerialHandler::OnSerialData()
{
    if (!Serial || !Opened || IsFinished())
        return;
    // Read before taking: once the hang-up is seen, every byte is in the buffer.
    const bool hungUp = Serial->HungUp();
    Buffer += Serial->ReadData();
    // A device that never ends a line still gets its bytes through.
    if (!Buffer.empty() && (EndsLine(Buffer) || Buffer.size() >= kBufferCap || hungUp)) {
        SendText("data", Latin1ToText(Buffer));
        Buffer.clear();
    }
    if (hungUp)
        Fail("The serial port " + Serial->Device + " was disconnected.");
}

void TSerialHandler::OnFollowUp(const TJSONObject& json)
{
    if (!Serial)
        return;
    // Modem lines belong to the hardware flow control unless it is off.
    if (Serial->Active() && Serial->FlowControl == fcNone) {
        try {
            auto line = [&](const char* key) { return json.contains(key) && json[key].is_boolean(); };
            if (line("rts"))
                Serial->SetRTS(json["rts"].get<bool>());
            if (line("cts")) {
                TJSONObject reply = TJSONObject::object();
                reply["cts"] = Serial->GetCTS();
                MessageClient(&reply, false);
            }
            if (line("dtr"))
                Serial->SetDTR(json["dtr"].get<bool>());
            if (line("dsr")) {
                TJSONObject reply = TJSONObject::object();
                reply["dsr"] = Serial->GetDSR();
                MessageClient(&reply, false);
            }
        } catch (const std::exception&) {
            // A failing line request does not keep the data back.
        }
    }
    const std::string data = JSONTextKey(&json, "data");
    if (data.empty())
        return;
    try {
        Serial->WriteData(TextToLatin1(data));
    } catch (const std::exception&) {
        // Write failures of an open port are not reported; a vanished port
        // ends the channel through its hang-up.
    }
}

void TSerialHandler::CloseDevice()
{
    if (Serial)
        Serial->Close();
}

void RegisterSerialHandler()
{
    RegisterTextHandlerClass<TSerialHandler>(THandlerClass::Serial);
}

} // namespace orvn
