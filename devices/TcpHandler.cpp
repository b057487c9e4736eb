#include "devices/TcpHandler.h"

#include <algorithm>

#include "core/BrillUtils.h"

namespace orvn {

namespace {
constexpr const char* kTcpInvalid = "TCP Comm required parameters were not specified or are invalid";
}

// Called here because a base destructor could no longer reach this class's override or its Client.
TTcpHandler::~TTcpHandler() { CloseDevice(); }

void TTcpHandler::Process()
{
    const TJSONObject* data = RequestData.get();
    const std::string address = JSONTextKey(data, "address");
    const int64_t port = JSONInteger64Key(data, "port", 0);
    // The text checked against the allow list is the one connected to: a
    // bare host and a real port, so nothing in it can point elsewhere.
    if (address.empty() || port <= 0 || port > 65535 || !IsBareHost(address)) {
        Error(kTcpInvalid, tgClient, true);
        return;
    }
    const std::string site = address + ":" + std::to_string(port);
    if (CheckLocalResourceTrust(site) != stAllowed) {
        Error("Cannot connect to `" + site + "` because it's not in the allow list.", tgClient, true);
        return;
    }

    Client = std::make_unique<TTcpClient>();
    Client->SetReceiveBufferSize(ChannelBounded(JSONInteger64Key(data, "receive_buffer_size", kDefaultReceiveBufferSize),
                                                1, kMaxReceiveBufferSize, kDefaultReceiveBufferSize));
    Client->SetAddress(address);
    Client->SetPort(static_cast<int32_t>(port));
    Client->NameAllowed = true;
    Client->SetTimeout(
        ChannelBounded(JSONInteger64Key(data, "timeout", kDefaultTimeout), 1, kMaxTimeout, kDefaultTimeout));
    Client->OnReadData = Bound(&TTcpHandler::OnReadData);
    TakeFollowUps();
    try {
        Client->Connect(Bound<TTcpHandler, const std::string&>(&TTcpHandler::OnConnected));
    } catch (const std::exception& e) {
        Fail(e.what());
    }
}

void TTcpHandler::OnConnected(const std::string& error)
{
    Opened(error, "Connected");
}

void TTcpHandler::OnReadData()
{
    if (!Client)
        return;
    // Read before taking: once the end is seen, every byte is in the buffer.
    const bool ended = Client->RemoteClosed();
    const std::string bytes = Client->ReadData();
    const int writeError = Client->WriteError();
    // The reader reads on while a burst waits here: what gathered meanwhile
    // goes out in pieces of at most kPieceSize, the end and a send failure with the last.
    size_t at = 0;
    do {
        const size_t length = std::min(bytes.size() - at, TTcpClient::kPieceSize);
        const bool last = at + length == bytes.size();
        RelayBytes(ended && last, bytes.substr(at, length), last ? writeError : 0);
        at += length;
    } while (at < bytes.size());
}

void TTcpHandler::OnFollowUp(const TJSONObject& json)
{
    SendFollowUpData(json, [this](const std::string& data) { return Client->SendData(data, data.size()); });
}

// Can be called repeatedly: the client object stays, and a later send on it returns ENOTCONN.
void TTcpHandler::CloseDevice()
{
    if (Client)
        Client->Close();
}

void RegisterTcpHandler()
{
    RegisterTextHandlerClass<TTcpHandler>(THandlerClass::Tcp);
}

} // namespace orvn
