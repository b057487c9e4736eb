#include "server/MiscHandler.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/BrillUtilsPrinting.h"
#include "core/Desktop.h"
#include "core/EventLog.h"
#include "core/JSONKeys.h"
#include "core/NetUtils.h"
#include "core/StackThread.h"
#include "devices/Bluetooth.h"
#include "devices/LazSerial.h"
#include "scanning/Camera.h"
#include "scanning/ScannersWatcher.h"
#include "server/BrillHTTP.h"
#include "server/SSLUtils.h"

namespace orvn {

namespace {

std::mutex g_sourcesMutex;
TFontListSource g_fonts;

// At most this many slow queries (IPP exchanges, Bluetooth listings) run at
// once for the whole agent: each one holds a thread for up to its time-out.
constexpr int kMaxWorkersInFlight = 16;
std::atomic<int> g_workersInFlight{0};
constexpr int32_t kIPPTimeoutMs = 20000;
// An IPP request is a few kilobytes; a print job goes through the print-job API.
constexpr size_t kMaxIPPBytes = 16u * 1024 * 1024;

TJSONObject ArrayOf(const std::vector<std::string>& names)
{
    TJSONObject array = TJSONObject::array();
    for (const std::string& name : names)
        array.push_back(name);
    return array;
}

TJSONObject Result(TJSONObject value)
{
    TJSONObject reply = TJSONObject::object();
    reply["result"] = std::move(value);
    return reply;
}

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

std::string RSAPublicKeyPEM(const ByteArray& pkcs1Der)
{
    const std::string base64 = Base64Encode(pkcs1Der);
    std::string text = "-----BEGIN RSA PUBLIC KEY-----\n";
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
    try {
        target = ResolveTarget(request.DeviceURI);
    } catch (const std::exception&) {
        throw fail();
    }
    const std::string host = target.Host;
    if (CheckLocalResourceTrust(host + ":" + std::to_string(target.Port)) != stAllowed)
        throw fail();

    if (const TJSONObject* user = StringMember(data, "user_name"))
        request.User = user->get<std::string>();
    if (const TJSONObject* password = StringMember(data, "password"))
        request.Password = password->get<std::string>();

    if (bytes->size() > kMaxIPPBytes)
        throw Exception("The IPP Message is too large.");
    request.Bytes.reserve(bytes->size());
    for (const TJSONObject& element : *bytes) {
        // Numbers past 64 bits are refused, except unsigned ones, whose low bits are taken.
        const std::optional<int64_t> value = JSONInteger(element);
        if (!value || (*value == kJSONOutside && !element.is_number_unsigned()))
            throw Exception("The IPP Message is not valid: every element must be a number.");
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
    return ArrayOf(source ? source() : std::vector<std::string>{});
}

TJSONObject TMiscHandler::GetSerialPorts() { return ArrayOf(ListSerialPorts()); }

TJSONObject TMiscHandler::GetScanners()
{
    if (!ScannersWatcher)
        return TJSONObject::array();
    return ArrayOf(ScannersWatcher->GetScanners());
}

TJSONObject TMiscHandler::GetVideoDevices()
{
    // Cameras are a Windows feature of the agent: elsewhere the list is empty.
    return ArrayOf(ListVideoInputDevices());
}

TJSONObject TMiscHandler::GetSessionCert()
{
    const uint64_t generation = Manager->SessionCertificateGeneration();
    TCertificatePtr certificate = Manager->GetSessionCertificate();
    if (!certificate) {
        std::shared_ptr<TMemoryCertStorage> storage = Manager->GetCAStorage();
        if (!storage || storage->Certificates.empty() || !storage->Certificates[0]->HasPrivateKey())
            throw Exception("The certificate authority is not available.");
        // The connection keeps the first one made.
        certificate = Manager->KeepSessionCertificate(GenerateSessionCertificate(*storage->Certificates[0]),
                                                      generation);
    }
    TJSONObject result = TJSONObject::object();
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

void TMiscHandler::ReplyFromWorker(std::function<TJSONObject()> work)
{
    if (g_workersInFlight.fetch_add(1) >= kMaxWorkersInFlight) {
        g_workersInFlight.fetch_sub(1);
        throw Exception("Too many requests are in progress.");
    }
    // The worker keeps the handler alive; sends after the connection closed are dropped.
    auto self = std::static_pointer_cast<TMiscHandler>(shared_from_this());
    try {
        StackThread worker([self, work = std::move(work)] {
            std::string failure;
            TJSONObject reply;
            try {
                reply = work();
            } catch (const std::exception& e) {
                failure = e.what();
            }
            g_workersInFlight.fetch_sub(1);
            if (failure.empty())
                self->MessageClient(&reply, true);
            else
                self->Error(failure, tgClient, true);
        });
        worker.Detach();
    } catch (...) {
        g_workersInFlight.fetch_sub(1);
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
    ReplyFromWorker([request = std::move(request)] {
        TJSONObject answer = TJSONObject::object();
        try {
            HTTPClient client;
            IPPResult result =
                client.IPPPost(request.DeviceURI, kIPPTimeoutMs, request.User, request.Password, request.Bytes,
                               IPPAddressGate(request.DeviceURI));
            if (result.ResponseCode == 0) {
                answer["result"] = "The IPP exchange with " + request.DeviceURI + " failed" +
                                   (result.ErrorText.empty() ? std::string(".") : ": " + result.ErrorText + ".");
            } else {
                answer["responseCode"] = result.ResponseCode;
                TJSONObject bytes = TJSONObject::array();
                for (uint8_t b : result.ResponseData)
                    bytes.push_back(static_cast<int>(b));
                answer["responseData"] = std::move(bytes);
            }
        } catch (const std::exception& e) {
            answer = Result(std::string(e.what()));
        }
        return Result(std::move(answer));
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
        case jtSerialPortsList: reply = Result(GetSerialPorts()); break;
        case jtScannerList: reply = Result(GetScanners()); break;
        case jtSessionCertificate: reply = Result(GetSessionCert()); break;
        case jtMacAddress: reply = Result(TNetUtils::GetMacAddress()); break;
        case jtGetUser: reply = Result(GetUserName()); break;
        case jtGetDefaultPaperName: reply = Result(GetDefaultPaperName(data)); break;
        case jtGetDefaultTrayName: reply = Result(GetDefaultTrayName(data)); break;
        case jtGetPaperInfo: reply = Result(GetPaperInfo(data)); break;
        case jtGetPapers: reply = Result(GetPapers(data)); break;
        case jtGetTrays: reply = Result(GetTrays(data)); break;
        case jtBtDevicesList:
            // BlueZ may take seconds to answer: the list is made on a worker.
            ReplyFromWorker([] {
                TBTDeviceManager manager;
                return Result(manager.GetDevices());
            });
            return;
        case jtGetMediaTypes: reply = Result(GetMediaTypes(data)); break;
        case jtGetDeviceId: reply = Result(GetMachineID()); break;
        case jtPrinterDeleteJobs: PrinterDeleteJobs(data); break;
        case jtIppMessage: StartIPPMessage(data); return;
        case jtSitesManager: reply = Result(SitesManager(data)); break;
        case jtVideoInputList: reply = Result(GetVideoDevices()); break;
        case jtScannersCompleteList: {
            const TJSONObject* name = StringMember(data, "scanner_name");
            if (!ScannersWatcher)
                throw Exception("The scanners are not available.");
            reply = Result(ScannersWatcher->GetScannersInfo(name ? name->get<std::string>() : std::string()));
            break;
        }
        default: break;
        }
        MessageClient(&reply, true);
    } catch (const std::exception& e) {
        Error(e.what(), tgClient, true);
    }
}

void RegisterMiscHandler() { RegisterTextHandlerClass<TMiscHandler>(THandlerClass::Misc); }

} // namespace orvn
