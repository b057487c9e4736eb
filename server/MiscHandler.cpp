#include "server/MiscHandler.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/Base64.h"
#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/Desktop.h"
#include "core/EventLog.h"
#include "core/JSONKeys.h"
#include "core/NetUtils.h"
#include "core/StackThread.h"
#include "server/BrillHTTP.h"
#include "server/SSLUtils.h"

namespace orvn {

namespace {

// Guards g_fonts, which SetSystemFontsSource writes and GetSystemFonts copies.
std::mutex g_sourcesMutex;
TFontListSource g_fonts;

struct TRegisteredQuery {
    TQuery Query;
    TQueryThread Thread = TQueryThread::Main;
};
std::mutex g_queriesMutex;
std::map<TJobType, TRegisteredQuery>& Queries()
{
    static std::map<TJobType, TRegisteredQuery> queries;
    return queries;
}

std::optional<TRegisteredQuery> FindQuery(TJobType jobType)
{
    std::lock_guard<std::mutex> lock(g_queriesMutex);
    auto it = Queries().find(jobType);
    if (it == Queries().end())
        return std::nullopt;
    return it->second;
}

// At most this many slow queries (IPP exchanges, Bluetooth listings) run at
// once for the whole agent, each holding a thread for up to its time-out; one
// connection gets a share of them, so that other pages' queries still run.
constexpr int kMaxWorkersInFlight = 16;
constexpr int kMaxWorkersPerConnection = 4;
// Connecting and every stall, and the whole exchange: a printer that trickles
// its answer frees the worker all the same.
constexpr int32_t kIPPTimeoutMs = 20000;
constexpr int32_t kIPPTotalTimeoutMs = 20000;
// An IPP request is a few kilobytes; a print job goes through the print-job API.
constexpr size_t kMaxIPPBytes = 16u * 1024 * 1024;

// The workers running, agent-wide and per connection (its dispatcher).
class TWorkerSlots {
public:
    // Nothing when a slot was taken, else why not.
    std::optional<std::string> Take(const void* connection)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (total_ >= kMaxWorkersInFlight)
            return "Too many requests are in progress.";
        int& mine = perConnection_[connection];
        if (mine >= kMaxWorkersPerConnection)
            return "Too many requests of this connection are in progress.";
        ++mine;
        ++total_;
        return std::nullopt;
    }
    void Give(const void* connection)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --total_;
        auto it = perConnection_.find(connection);
        if (it != perConnection_.end() && --it->second <= 0)
            perConnection_.erase(it);
    }

private:
    std::mutex mutex_;
    int total_ = 0;
    std::map<const void*, int> perConnection_;
};

TWorkerSlots g_workers;

// The IPP answer as the page reads it, {"result":{"responseCode":n,
// "responseData":[b,...]}}, written straight from the bytes: a JSON tree of
// them would take some twenty times their size.
std::string IPPAnswerText(int32_t code, const ByteArray& bytes)
{
    std::string text = R"({"result":{"responseCode":)" + std::to_string(code) + R"(,"responseData":[)";
    text.reserve(text.size() + bytes.size() * 4 + 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0)
            text += ',';
        char digits[4];
        const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(bytes[i])).ptr;
        text.append(digits, end);
    }
    text += "]}}";
    return text;
}

// Gives {"result": value}. The IPP relay applies it twice, so its clients find the answer one
// level deeper.
TJSONObject Result(TJSONObject value)
{
    TJSONObject reply = TJSONObject::object();
    reply["result"] = std::move(value);
    return reply;
}

TJSONObject ReplyOf(std::optional<TJSONObject> result)
{
    return result ? Result(std::move(*result)) : TJSONObject::object();
}

// A non-object, a missing key and a value of another type all answer null, so callers treat them
// alike. The pointer leads into data and is valid only while data lives unchanged.
const TJSONObject* StringMember(const TJSONObject& data, const char* key)
{
    if (!data.is_object())
        return nullptr;
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? &*it : nullptr;
}

} // namespace

void SetSystemFontsSource(TFontListSource source)
{
    std::lock_guard<std::mutex> lock(g_sourcesMutex);
    g_fonts = std::move(source);
}

void RegisterQuery(TJobType jobType, TQuery query, TQueryThread thread)
{
    std::lock_guard<std::mutex> lock(g_queriesMutex);
    Queries()[jobType] = TRegisteredQuery{std::move(query), thread};
}

TJSONObject NamesArray(const std::vector<std::string>& names)
{
    TJSONObject array = TJSONObject::array();
    for (const std::string& name : names)
        array.push_back(name);
    return array;
}

std::string RSAPublicKeyPEM(const ByteArray& pkcs1Der)
{
    const std::string base64 = Base64Encode(pkcs1Der);
    std::string text = "-----BEGIN RSA PUBLIC KEY-----\n";
    // substr stops at the end of the text, so 100 characters give one line of 64 and one of 36.
    for (size_t i = 0; i < base64.size(); i += 64) {
        text += base64.substr(i, 64);
        text += '\n';
    }
    text += "-----END RSA PUBLIC KEY-----";
    return text;
}

namespace {

// The name is on the list (ParseIPPRequest checked it); the addresses it
// resolves to pass the gate as the transfer connects.
std::function<bool(const std::string&, uint16_t)> IPPAddressGate(const std::string& deviceURI)
{
    const THostPort target = ResolveTarget(deviceURI);
    const std::string resource = target.Host + ":" + std::to_string(target.Port);
    return [resource](const std::string& address, uint16_t port) {
        return GateAllowsAddress(address, port, true, resource);
    };
}

} // namespace

// Works in the order URI, message shape, allow list, bytes, so the array is converted only for a
// printer that is allowed. A missing user name or password stays an empty string.
TIPPRequest ParseIPPRequest(const TJSONObject& data)
{
    TIPPRequest request;
    const TJSONObject* uri = StringMember(data, "device_uri");
    if (!uri)
        throw Exception("The IPP Device URI was not specified.");
    request.DeviceURI = uri->get<std::string>();
    auto message = data.find("ipp_message");
    if (message == data.end() || !message->is_object())
        throw Exception("The IPP Message was not specified.");
    auto bytes = message->find("data");
    if (bytes == message->end() || !bytes->is_array())
        throw Exception("The IPP Message is not valid.");

    // Checked is what the transfer really contacts, not a hand split of the
    // text: "ipp://allowed@other/" goes to "other". Only an exact allow-list
    // entry names a printer.
    const auto fail = [&] {
        return Exception("Cannot connect to `" + request.DeviceURI + "` because it's not in the allow list.");
    };
    THostPort target;
    // A URI that cannot be resolved gets the same refusal as one outside the list.
    try {
        target = ResolveTarget(request.DeviceURI);
    } catch (const std::exception&) {
        throw fail();
    }
    const std::string host = target.Host;
    // The list is asked for host and port together, for example "printer:631". Every answer other
    // than stAllowed refuses, including one that leaves the matter undecided.
    if (CheckLocalResourceTrust(host + ":" + std::to_string(target.Port)) != stAllowed)
        throw fail();

    if (const TJSONObject* user = StringMember(data, "user_name"))
        request.User = user->get<std::string>();
    if (const TJSONObject* password = StringMember(data, "password"))
        request.Password = password->get<std::string>();

    // Tested before reserve, so an oversized array takes no further memory. 16777216 elements
    // still pass, one more does not.
    if (bytes->size() > kMaxIPPBytes)
        throw Exception("The IPP Message is too large.");
    request.Bytes.reserve(bytes->size());
    for (const TJSONObject& element : *bytes) {
        // Numbers past 64 bits are refused, except unsigned ones, whose low bits are taken.
        const std::optional<int64_t> value = JSONInteger(element);
        if (!value || (*value == kJSONOutside && !element.is_number_unsigned()))
            throw Exception("The IPP Message is not valid: every element must be a number.");
        // Negative numbers wrap around as in two's complement, so -1 ends up as byte 255, and 256
        // ends up as 0.
        const uint64_t bits = element.is_number_unsigned() ? element.get<uint64_t>() : static_cast<uint64_t>(*value);
        // The low eight bits, as a byte.
        request.Bytes.push_back(static_cast<uint8_t>(bits & 0xFFu));
    }
    return request;
}

TMiscHandler::TMiscHandler(std::shared_ptr<SubscriberManager> manager, TJobType jobType, const std::string& id,
                           std::unique_ptr<TJSONObject> data)
    : TSubscriber(std::move(manager), jobType, id, std::move(data))
{
}

TJSONObject TMiscHandler::GetSystemFonts()
{
    TFontListSource source;
    {
        std::lock_guard<std::mutex> lock(g_sourcesMutex);
        source = g_fonts;
    }
    return NamesArray(source ? source() : std::vector<std::string>{});
}

TJSONObject TMiscHandler::GetSessionCert()
{
    // Read before the certificate is looked up, so the number handed to KeepSessionCertificate
    // belongs to the state this query started from.
    const uint64_t generation = Manager->SessionCertificateGeneration();
    TCertificatePtr certificate = Manager->GetSessionCertificate();
    if (!certificate) {
        std::shared_ptr<TMemoryCertStorage> storage = Manager->GetCAStorage();
        // The authority is the first entry of the storage, and it needs its private key because it
        // signs the session certificate.
        if (!storage || storage->Certificates.empty() || !storage->Certificates[0]->HasPrivateKey())
            throw Exception("The certificate authority is not available.");
        // The connection keeps the first one made.
        certificate = Manager->KeepSessionCertificate(GenerateSessionCertificate(*storage->Certificates[0]),
                                                      generation);
    }
    TJSONObject result = TJSONObject::object();
    // Built from what KeepSessionCertificate answered, which need not be the certificate made
    // above. The private key is not part of the reply.
    result["certificate"] = certificate->CertificatePEM();
    result["public_key"] = RSAPublicKeyPEM(certificate->PublicKeyPKCS1());
    return result;
}

TJSONObject TMiscHandler::SitesManager(const TJSONObject& data)
{
    try {
        const std::string origin = Manager->GetOrigin();
        const TJSONObject* site = StringMember(data, "site");
        if (!site)
            throw Exception("The site was not specified.");
        const TJSONObject* action = StringMember(data, "action");
        if (!action)
            throw Exception("The sites manager action was not specified.");
        if (CheckSiteTrust(origin) != stAllowed)
            throw Exception("The origin " + origin + " is not trusted.");
        // What is written is the entry the text stands for, never the text.
        const std::string entry = NormalizeSite(site->get<std::string>());
        const bool allow = action->get<std::string>() == "allow";
        // Already so: nothing to ask or write.
        if (CheckLocalResourceTrust(entry) == (allow ? stAllowed : stBlocked))
            return Result(true);

        std::string own;
        try {
            own = NormalizeSite(origin);
        } catch (const std::exception&) {
            own.clear();
        }
        // Without asking, a page may block its own origin, and name itself
        // exactly where the user already allowed its host as such; an entry
        // for any other site (or one covered only by a wildcard entry) grants
        // or revokes what only the user decides.
        bool needsConsent = entry != own;
        if (allow && !needsConsent) {
            const std::string host = SplitSite(own).Port != 0 ? own.substr(0, own.rfind(':')) : own;
            needsConsent =
                CheckLocalResourceTrust(own) != stAllowed && CheckLocalResourceTrust(host + ":*") != stAllowed;
        }
        if (needsConsent) {
            // The ask dialog's Allow and Block buttons are the user's answer;
            // only the one the page asked for lets the entry be written.
            const TAskSiteAnswer answer = GetDesktop().AskSite(entry, true);
            if (answer.Result != (allow ? mrYes : mrNo))
                throw Exception(std::string(allow ? "Allowing " : "Blocking ") + entry +
                                " needs the user's consent, which was not given.");
        }
        SitesManagerAdd(entry, allow);
        return Result(true);
    } catch (const std::exception& e) {
        return Result(std::string(e.what()));
    }
}

TMiscHandler::~TMiscHandler()
{
    // The connection closed (or the handler finished): a transfer still
    // running for it ends now.
    if (cancel_)
        cancel_->Cancel();
}

void TMiscHandler::ReplyFromWorker(TWork work)
{
    // The worker holds the connection's dispatcher (whose slot it gives back),
    // not the handler: the connection keeps the handler until the reply, and
    // frees it when it closes, which cancels the work.
    std::shared_ptr<SubscriberManager> connection = Manager;
    if (std::optional<std::string> refusal = g_workers.Take(connection.get()))
        throw Exception(*refusal);
    std::weak_ptr<TMiscHandler> handler = std::static_pointer_cast<TMiscHandler>(shared_from_this());
    cancel_ = std::make_shared<TTransferCancel>();
    try {
        StackThread worker([handler, connection, cancel = cancel_, work = std::move(work)] {
            std::string failure;
            std::string reply;
            try {
                reply = work(cancel);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            g_workers.Give(connection.get());
            if (const auto self = handler.lock()) {
                if (failure.empty())
                    self->MessageClientText(reply, true);
                else
                    self->Error(failure, tgClient, true);
            }
        });
        worker.Detach();
    } catch (...) {
        g_workers.Give(connection.get());
        throw;
    }
}

void TMiscHandler::StartIPPMessage(const TJSONObject& data)
{
    TIPPRequest request;
    try {
        request = ParseIPPRequest(data);
    } catch (const std::exception& e) {
        TJSONObject reply = Result(Result(std::string(e.what())));
        MessageClient(&reply, true);
        return;
    }
    ReplyFromWorker([request = std::move(request)](const std::shared_ptr<TTransferCancel>& cancel) {
        std::string failure;
        try {
            TIPPOptions options;
            options.TimeoutMs = kIPPTimeoutMs;
            options.TotalTimeoutMs = kIPPTotalTimeoutMs;
            options.Cancel = cancel;
            options.AllowAddress = IPPAddressGate(request.DeviceURI);
            HTTPClient client;
            const IPPResult result =
                client.IPPPost(request.DeviceURI, options, request.User, request.Password, request.Bytes);
            if (result.ResponseCode != 0)
                return IPPAnswerText(result.ResponseCode, result.ResponseData);
            failure = "The IPP exchange with " + request.DeviceURI + " failed" +
                      (result.ErrorText.empty() ? std::string(".") : ": " + result.ErrorText + ".");
        } catch (const std::exception& e) {
            failure = e.what();
        }
        return JSONToText(Result(Result(failure)));
    });
}

void TMiscHandler::Process()
{
    static const TJSONObject kEmpty = TJSONObject::object();
    const TJSONObject& data = RequestData && RequestData->is_object() ? *RequestData : kEmpty;
    try {
        TJSONObject reply = TJSONObject::object();
        switch (JobType) {
        case jtAbout: reply = Result(GetVersionInfo()); break;
        case jtUpdate: reply = Result("Not implemented yet"); break;
        case jtPing: reply["pong"] = nullptr; break;
        case jtFontsList: reply = Result(GetSystemFonts()); break;
        case jtSessionCertificate: reply = Result(GetSessionCert()); break;
        case jtMacAddress: reply = Result(TNetUtils::GetMacAddress()); break;
        case jtGetUser: reply = Result(GetUserName()); break;
        case jtGetDeviceId: reply = Result(GetMachineID()); break;
        case jtIppMessage: StartIPPMessage(data); return;
        case jtSitesManager: reply = Result(SitesManager(data)); break;
        default: {
            std::optional<TRegisteredQuery> registered = FindQuery(JobType);
            if (!registered)
                break;
            if (registered->Thread == TQueryThread::Worker) {
                // The worker takes copies of what the query reads, never the handler.
                ReplyFromWorker([parts = Parts, query = std::move(registered->Query),
                                 data = data](const std::shared_ptr<TTransferCancel>&) {
                    return JSONToText(ReplyOf(query(parts, data)));
                });
                return;
            }
            reply = ReplyOf(registered->Query(Parts, data));
            break;
        }
        }
        MessageClient(&reply, true);
    } catch (const std::exception& e) {
        Error(e.what(), tgClient, true);
    }
}

void RegisterMiscHandler() { RegisterTextHandlerClass<TMiscHandler>(THandlerClass::Misc); }

} // namespace orvn
