#include "server/SubscriberManager.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <thread>

#include "core/Base64.h"
#include "core/EventLog.h"
#include "server/ServerThreadPlatform.h"
#include "server/Subscriber.h"

namespace orvn {

namespace {

constexpr size_t kMaxNesting = 512;
// At 15 bytes the longest head (5) and the trailer (10) just fit without overlapping, so the reads
// at both ends stay within the frame.
constexpr int64_t kMinFrameSize = 15;
constexpr int64_t kIdSize = 8;
constexpr int64_t kTrailerSize = 10; // two unread bytes and the id

// Page input: bounded members and nesting (deeper documents are refused:
// copying or writing one recurses once per level).
const char* ParseRequestJSON(const std::string& text, TJSONObject& out, const char* invalid)
{
    // Returns nullptr on success, otherwise the error text to send. The caller's invalid text
    // tells a broken envelope from broken data; exceptions of other kinds pass on to
    // OnTextReceived.
    try {
        TJSONLimits limits;
        limits.MaxDepth = kMaxNesting;
        out = ParsePageJSON(text, limits);
        return nullptr;
    } catch (const EJSONLimit& e) {
        return e.Reason() == EJSONLimit::lrDepth ? kErrTooDeep : kErrTooManyMembers;
    } catch (const nlohmann::json::exception&) {
        return invalid;
    }
}

// A request id as text: strings as they stand, numbers and Booleans written
// out; false for null, arrays and objects.
bool IdToText(const TJSONObject& value, std::string& id)
{
    switch (value.type()) {
    case TJSONObject::value_t::string:
        id = value.get_ref<const std::string&>();
        return true;
    case TJSONObject::value_t::boolean:
        id = value.get<bool>() ? "true" : "false";
        return true;
    case TJSONObject::value_t::number_integer:
        id = std::to_string(value.get<int64_t>());
        return true;
    case TJSONObject::value_t::number_unsigned:
        id = std::to_string(value.get<uint64_t>());
        return true;
    // to_chars writes the shortest text that reads back as the same number, well within 64
    // characters. 1.5 becomes "1.5" and 1.0 becomes "1", so the ids 1.0, 1 and "1" all name the
    // same handler.
    case TJSONObject::value_t::number_float: {
        char buffer[64];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value.get<double>());
        id.assign(buffer, result.ptr);
        return true;
    }
    default:
        return false;
    }
}

// What MessageEnvelope writes, around data that is JSON text already.
std::string MessageEnvelopeText(const std::string& id, const std::string& dataJson)
{
    const std::string head = R"({"id":)" + JSONToText(TJSONObject(id)) + R"(,"type":"message","data":)";
    std::string text;
    text.reserve(head.size() + dataJson.size() + 1);
    text += head;
    text += dataJson;
    text += '}';
    return text;
}

std::string MessageEnvelope(const std::string& id, const TJSONObject& data)
{
    return MessageEnvelopeText(id, JSONToText(data));
}

std::string ErrorEnvelope(const std::string& id, const std::string& message)
{
    TJSONObject envelope = TJSONObject::object();
    envelope["id"] = id;
    envelope["type"] = "error";
    envelope["data"] = message;
    return JSONToText(envelope);
}

std::string LastEnvelope(const std::string& id)
{
    TJSONObject envelope = TJSONObject::object();
    envelope["id"] = id;
    envelope["type"] = "message";
    envelope["last"] = true;
    return JSONToText(envelope);
}

std::string FailureText(const std::exception* e)
{
    return e ? std::string(e->what()) : std::string("Unknown failure");
}

} // namespace

std::shared_ptr<TSubscriberManager> TSubscriberManager::Create(TEventLog* logger,
                                                               const std::shared_ptr<TWSConnection>& connection,
                                                               std::shared_ptr<TMemoryCertStorage> caStorage)
{
    auto manager = std::make_shared<TSubscriberManager>(Token{}, logger, connection, std::move(caStorage));
    if (connection) {
        connection->OnTextReceived = [manager](const std::string& text) { manager->OnTextReceived(text); };
        connection->OnBinaryReceived = [manager](std::shared_ptr<TStream> stream) {
            manager->OnBinaryReceived(std::move(stream));
        };
        connection->OnClose = [manager] { manager->OnServerClose(); };
    }
    return manager;
}

TSubscriberManager::TSubscriberManager(Token, TEventLog* logger,
                                       const std::shared_ptr<TWSConnection>& connection,
                                       std::shared_ptr<TMemoryCertStorage> caStorage)
    : Connection(connection), CAStorage(std::move(caStorage)), Logger(logger)
{
}

TSubscriberManager::~TSubscriberManager() { Destroy(); }

// ---- incoming messages -------------------------------------------------------

// Nothing escapes to the connection: a failure that no handler answered is
// logged and, where possible, answered with a NO_ID error envelope.
void TSubscriberManager::ReportUnhandled(const char* what, const std::exception* e)
{
    if (Logger)
        Logger->Error(std::string("Handling a ") + what + " message failed: " + LogText(FailureText(e)));
    try {
        Error(kNoId, FailureText(e), false);
    } catch (...) {
    }
}

void TSubscriberManager::OnTextReceived(const std::string& text)
{
    // Keeps the manager alive to the end of the call, even if the other references to it go while
    // a handler runs.
    auto self = shared_from_this();
    try {
        // Done first, before this message enters a handler, so that it frees only what was parked
        // earlier.
        FreeFinished();
        HandleText(text);
    } catch (const std::exception& e) {
        ReportUnhandled("text", &e);
    } catch (...) {
        ReportUnhandled("text", nullptr);
    }
}

void TSubscriberManager::OnBinaryReceived(std::shared_ptr<TStream> stream)
{
    auto self = shared_from_this();
    try {
        FreeFinished();
        HandleBinary(stream);
    } catch (const std::exception& e) {
        ReportUnhandled("binary", &e);
    } catch (...) {
        ReportUnhandled("binary", nullptr);
    }
}

void TSubscriberManager::HandleText(const std::string& text)
{
    // An early way out only; Dispatch tests again under Lock.
    if (closing_)
        return;
    TJSONObject document;
    // Errors carry kNoId until the id has been read. That is why the id is taken before the type
    // and the data: later errors can then name their request.
    if (const char* failure = ParseRequestJSON(text, document, kErrInvalidJSON))
        return Error(kNoId, failure, false);
    if (!document.is_object())
        return Error(kNoId, kErrNotAnObject, false);

    auto idMember = document.find("id");
    if (idMember == document.end())
        return Error(kNoId, kErrIdNotFound, false);
    std::string id;
    if (!IdToText(*idMember, id))
        return Error(kNoId, kErrInvalidId, false);

    const TJobType jobType = GetMessageType(document);
    if (jobType == jtInvalid)
        return Error(id, kErrNotSupported, false);

    // "data" is expected as a string that itself contains JSON. If it is missing or is not a
    // string, the handler gets an empty object.
    std::string dataText = "{}";
    auto dataMember = document.find("data");
    if (dataMember != document.end() && dataMember->is_string())
        dataText = dataMember->get<std::string>();
    // Frees the outer tree before the inner text is parsed, so that both are not in memory
    // together. idMember and dataMember are invalid from here on; id and dataText are copies.
    document = nullptr;

    auto data = std::make_unique<TJSONObject>();
    if (const char* failure = ParseRequestJSON(dataText, *data, kErrDataInvalidJSON))
        return Error(id, failure, false);
    if (!data->is_object())
        return Error(id, kErrDataNotAnObject, false);

    // The variant index is the message kind: 1 for JSON here, 0 for a stream in HandleBinary.
    // Dispatch relies on it for cmJSON and cmBinary.
    Dispatch(id, jobType, TClientSender(std::in_place_index<1>, std::move(data)));
}

void TSubscriberManager::HandleBinary(const std::shared_ptr<TStream>& stream)
{
    if (closing_ || !stream)
        return;
    const int64_t size = stream->GetSize();
    if (size < kMinFrameSize)
        return Error(kNoId, kErrIdNotFound, false);

    // The last eight bytes are the id, taken as they stand. A text message whose id is the same
    // eight characters reaches the same handler.
    std::string id(static_cast<size_t>(kIdSize), '\0');
    int64_t got = 0;
    // ReadAt may deliver fewer bytes than asked for, so the loop goes on from got. A read that
    // yields nothing throws, and OnBinaryReceived answers with kNoId.
    while (got < kIdSize) {
        const int64_t n = stream->ReadAt(size - kIdSize + got, id.data() + got, kIdSize - got);
        if (n <= 0)
            throw Exception("Could not read the request id of a binary message");
        got += n;
    }

    const TJobType jobType = GetMessageType(*stream);
    if (jobType == jtInvalid)
        return Error(id, kErrNotSupported, false);

    // A print job has a head of four bytes, a job group one of five. In a print job of 100 bytes
    // the id starts at 92 and the trailer at 90, so the window is made with 4 and 90.
    const int64_t start = jobType == jtPrintJob ? 4 : 5;
    std::unique_ptr<TStream> window = std::make_unique<TBrillFileStream>(stream, start, size - kTrailerSize);
    Dispatch(id, jobType, TClientSender(std::in_place_index<0>, std::move(window)));
}

void TSubscriberManager::Dispatch(const std::string& id, TJobType jobType, TClientSender message)
{
    const TClientMessageEventType kind = message.index() == 0 ? cmBinary : cmJSON;

    THandlerPtr handler;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock);
        if (closing_)
            return;
        // The copied pointer keeps the handler alive after Lock is released, even if it finishes
        // and is taken out of the list during the call.
        handler = FindLocked(id);
    }

    if (handler) {
        // A follow-up: whatever its type, it goes to the live handler.
        try {
            handler->MessageFromClient(std::move(message), kind);
        } catch (const std::exception& e) {
            HandlerFailed(handler, id, FailureText(&e));
        } catch (...) {
            HandlerFailed(handler, id, FailureText(nullptr));
        }
        return;
    }

    // A new request: the handler is created and run with Lock released.
    const THandlerClass cls = HandlerClassFor(jobType);
    try {
        if (kind == cmBinary) {
            auto factory = BinaryHandlerFactory(cls);
            if (factory)
                handler = factory(shared_from_this(), jobType, id, std::move(std::get<0>(message)));
        } else {
            auto factory = TextHandlerFactory(cls);
            if (factory)
                handler = factory(shared_from_this(), jobType, id, std::move(std::get<1>(message)));
        }
    } catch (const std::exception& e) {
        return HandlerFailed(nullptr, id, FailureText(&e));
    } catch (...) {
        return HandlerFailed(nullptr, id, FailureText(nullptr));
    }
    if (!handler)
        return Error(id, kErrNotSupported, false);
    // A handler that finished already (inside its constructor) is not kept.
    if (auto* base = dynamic_cast<TSubscriber*>(handler.get()); base && base->IsFinished())
        return;

    {
        // The constructor ran without Lock, so the connection may have closed meanwhile and
        // closing_ is tested again. The handler is stored before Process runs, so that a Finish
        // inside Process finds the entry to remove.
        std::lock_guard<std::recursive_mutex> guard(Lock);
        if (closing_)
            handler = nullptr;
        else {
            Subscribers.emplace_back(id, handler);
            // List iterators stay valid while other entries come and go, which lets the index keep
            // them.
            index_[id] = std::prev(Subscribers.end());
        }
    }
    if (!handler)
        return;

    try {
        handler->Process();
    } catch (const std::exception& e) {
        HandlerFailed(handler, id, FailureText(&e));
    } catch (...) {
        HandlerFailed(handler, id, FailureText(nullptr));
    }
}

void TSubscriberManager::HandlerFailed(const THandlerPtr& handler, const std::string& id, const std::string& message)
{
    // Through the handler, so that its own finished state holds: a handler
    // that had already finished sends nothing more.
    try {
        // A TSubscriber sends the error and then the last envelope by itself. Without a handler,
        // Error sends only the error, and the Unsubscribe below adds the last envelope.
        if (handler)
            handler->Error(message, tgJob, true);
        else
            Error(id, message, true);
    } catch (...) {
    }
    bool live = !handler;
    if (handler) {
        std::lock_guard<std::recursive_mutex> guard(Lock);
        // A handler that ended itself is no longer in the index, so Unsubscribe is skipped and the
        // page does not get a second last envelope. Comparing the pointer, not just the id, spares
        // a newer handler under the same id.
        live = FindLocked(id) == handler;
    }
    if (live) {
        try {
            Unsubscribe(id);
        } catch (...) {
        }
    }
}

TJobType TSubscriberManager::GetMessageType(const TJSONObject& message)
{
    std::string type;
    if (message.is_object()) {
        auto it = message.find("type");
        if (it != message.end() && it->is_string())
            type = it->get<std::string>();
    }
    const TJobType jobType = JobTypeFromString(type);
    // The platform decides whether this type is served; where it is not, the request is answered
    // as not supported.
    if (jobType == jtInvalid && type == "get_app_instances" && platform::ServesAppInstancesRequest())
        return jtGetAppInstances;
    return jobType;
}

TJobType TSubscriberManager::GetMessageType(TStream& stream)
{
    // Rewinds on each way out, including a throw. The destructor swallows its own failure, since
    // throwing while another exception unwinds would end the program.
    struct Rewind {
        TStream& stream;
        ~Rewind()
        {
            try {
                stream.SetPosition(0);
            } catch (...) {
            }
        }
    } rewind{stream};

    stream.SetPosition(0);
    if (stream.GetSize() < kMinFrameSize)
        return jtInvalid;
    uint8_t head[5];
    stream.ReadBuffer(head, sizeof head);
    // 63 70 6A 02 is a print job and 63 70 6A 67 02 a job group. The fifth byte counts only for a
    // group; in a print job it already belongs to the payload.
    if (head[0] != 0x63 || head[1] != 0x70 || head[2] != 0x6A)
        return jtInvalid;
    if (head[3] == 0x02)
        return jtPrintJob;
    if (head[3] == 0x67 && head[4] == 0x02)
        return jtPrintJobGroup;
    return jtInvalid;
}

// ---- replies -----------------------------------------------------------------

std::shared_ptr<TWSConnection> TSubscriberManager::OpenConnection() const
{
    if (closing_)
        return nullptr;
    // The returned pointer keeps the connection alive while the caller sends on it.
    auto connection = Connection.lock();
    return connection && connection->IsConnected() ? connection : nullptr;
}

void TSubscriberManager::SendText(const std::string& text)
{
    // Lock before the connection's send lock; nothing reaches a connection
    // that is being torn down.
    std::lock_guard<std::recursive_mutex> guard(Lock);
    if (auto connection = OpenConnection())
        connection->SendText(text);
}

void TSubscriberManager::SendMessage(const std::string& id, const TJSONObject* json)
{
    if (!json)
        return;
    SendText(MessageEnvelope(id, *json));
}

void TSubscriberManager::SendMessageText(const std::string& id, const std::string& dataJson)
{
    SendText(MessageEnvelopeText(id, dataJson));
}

void TSubscriberManager::SendMessage(const std::string& id, const ByteArray& bytes)
{
    if (bytes.empty())
        return;
    ByteArray frame;
    // The id follows the payload directly, without the two extra bytes of a request's trailer: 100
    // bytes with an id of eight characters make a frame of 108.
    frame.reserve(bytes.size() + id.size());
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    frame.insert(frame.end(), id.begin(), id.end());

    std::lock_guard<std::recursive_mutex> guard(Lock);
    if (auto connection = OpenConnection())
        connection->SendBinary(frame);
}

void TSubscriberManager::Error(const std::string& id, const std::string& message, bool finish)
{
    (void)finish;
    // The id is the page's, and the message names what the page sent (files,
    // printers, devices, URLs): neither may start a line of its own.
    ReportError(id, message, LogText(message));
}

void TSubscriberManager::ReportError(const std::string& id, const std::string& message,
                                     const std::string& loggedMessage)
{
    // A watcher's report for a page that has gone is dropped, unlogged.
    if (!OpenConnection())
        return;
    if (Logger)
        Logger->Error("Job ID " + LogText(id) + "\r\nAdditional info: " + loggedMessage);
    SendText(ErrorEnvelope(id, message));
}

// Removal and last envelope happen under one hold of Lock; SendText takes it again, which the
// recursive mutex allows. Each call sends a last envelope, so sending it once rests on the
// handler's finished flag. Parking instead of freeing lets a handler call this from its own
// methods.
void TSubscriberManager::Unsubscribe(const std::string& id)
{
    std::lock_guard<std::recursive_mutex> guard(Lock);
    // Parked first: whatever the send does, the handler is out of the map.
    if (auto handler = TakeLocked(id))
        Finished.push_back(std::move(handler));
    SendText(LastEnvelope(id));
}

// ---- handler bookkeeping -----------------------------------------------------

TSubscriberManager::THandlerPtr TSubscriberManager::FindLocked(const std::string& id) const
{
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : it->second->second;
}

// Call with Lock held. The list entry is erased first because its iterator is stored in the index
// entry.
TSubscriberManager::THandlerPtr TSubscriberManager::TakeLocked(const std::string& id)
{
    auto it = index_.find(id);
    if (it == index_.end())
        return nullptr;
    THandlerPtr handler = std::move(it->second->second);
    Subscribers.erase(it->second);
    index_.erase(it);
    return handler;
}

void TSubscriberManager::FreeFinished()
{
    std::vector<THandlerPtr> finished;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock);
        // Swapping leaves Finished empty and usable, so a handler parked during the loop waits for
        // the next call.
        finished.swap(Finished);
    }
    // In the order they finished, with Lock released: a destructor may wait for its watcher.
    for (auto& handler : finished)
        handler.reset();
}

std::vector<std::string> TSubscriberManager::LiveIds() const
{
    std::lock_guard<std::recursive_mutex> guard(Lock);
    std::vector<std::string> ids;
    ids.reserve(Subscribers.size());
    for (const auto& entry : Subscribers)
        ids.push_back(entry.first);
    return ids;
}

size_t TSubscriberManager::FinishedCount() const
{
    std::lock_guard<std::recursive_mutex> guard(Lock);
    return Finished.size();
}

// Also breaks an ownership cycle: TSubscriber handlers hold the manager that stores them, so live
// ones would otherwise keep it and themselves alive.
void TSubscriberManager::OnServerClose() { Destroy(); }

void TSubscriberManager::Destroy()
{
    {
        std::lock_guard<std::recursive_mutex> guard(Lock);
        // Setting the flag under Lock lets a send in progress complete first, and later ones see
        // it. The exchange lets only the first caller go on, so the destructor's call after a
        // close event does nothing.
        if (closing_.exchange(true))
            return;
    }
    FreeFinished();
    // Takes one entry at a time and looks at the list afresh in each round, because freeing a
    // handler may change it.
    for (;;) {
        THandlerPtr handler;
        {
            std::lock_guard<std::recursive_mutex> guard(Lock);
            if (Subscribers.empty())
                break;
            handler = std::move(Subscribers.front().second);
            // The key is part of the entry, so the index must be cleared before pop_front destroys
            // it.
            index_.erase(Subscribers.front().first);
            Subscribers.pop_front();
        }
        // No last envelope: the connection is gone.
        handler.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Handlers that finished while the others were being freed.
    FreeFinished();
    std::lock_guard<std::recursive_mutex> guard(Lock);
    // Dropped last, so the certificate is still available while handlers are being freed.
    // destroyed_ then stops a late request from storing another one.
    SessionCertificate.reset();
    destroyed_ = true;
}

// ---- certificates and passwords ----------------------------------------------

TCertificatePtr TSubscriberManager::GetSessionCertificate()
{
    std::lock_guard<std::recursive_mutex> guard(Lock);
    return SessionCertificate;
}

void TSubscriberManager::SetSessionCertificate(TCertificatePtr certificate)
{
    std::lock_guard<std::recursive_mutex> guard(Lock);
    if (destroyed_)
        return;
    SessionCertificate = std::move(certificate);
    // Counts each store, also of a null certificate, so KeepSessionCertificate notices any change
    // since the caller read the number.
    ++sessionGeneration_;
}

uint64_t TSubscriberManager::SessionCertificateGeneration()
{
    std::lock_guard<std::recursive_mutex> guard(Lock);
    return sessionGeneration_;
}

// Settles a race between requests that each made a certificate. If two read generation 3, the
// first to arrive stores its own and raises it to 4; the second no longer matches and gets the
// first one's back. Callers must go on with the returned certificate, not their own.
TCertificatePtr TSubscriberManager::KeepSessionCertificate(TCertificatePtr certificate, uint64_t generation)
{
    std::lock_guard<std::recursive_mutex> guard(Lock);
    // The generation, not the certificate's address, tells whether another
    // request kept one meanwhile: a freed certificate's address may be reused.
    if (!destroyed_ && generation == sessionGeneration_) {
        SessionCertificate = std::move(certificate);
        ++sessionGeneration_;
        return SessionCertificate;
    }
    // With none stored, as after Destroy, the caller gets its own certificate back, usable but not
    // kept.
    return SessionCertificate ? SessionCertificate : certificate;
}

std::shared_ptr<TMemoryCertStorage> TSubscriberManager::GetCAStorage() { return CAStorage; }

std::string TSubscriberManager::GetOrigin()
{
    std::shared_ptr<TWSConnection> connection = Connection.lock();
    return connection ? connection->Origin() : std::string();
}

std::string TSubscriberManager::DecryptFilePassword(const std::string& encrypted)
{
    std::string kind;
    std::string message;
    try {
        TCertificatePtr certificate = GetSessionCertificate();
        if (!certificate)
            throw Exception("The connection has no session certificate");
        return CMSDecrypt(*certificate, Base64Decode(encrypted));
    } catch (const std::exception& e) {
        kind = ExceptionKindName(e);
        message = e.what();
    } catch (...) {
        kind = "Exception";
        message = FailureText(nullptr);
    }
    const std::string heading = "Decrypting File Password: Could not decrypt the message. \r\n";
    ReportError(kNoId, heading + kind + ": " + message, heading + LogText(kind + ": " + message));
    return std::string();
}

} // namespace orvn
