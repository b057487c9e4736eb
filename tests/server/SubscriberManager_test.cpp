#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/EventLog.h"
#include "core/MainThread.h"
#include "server/SSLUtils.h"
#include "server/ServerThreadPlatform.h"
#include "server/Subscriber.h"
#include "server/SubscriberManager.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/TestEnv.h"

using namespace orvn;
using orvn::test::FakeConnection;

namespace {

// What the test handlers did, shared by every test in this file.
struct Journal {
    // Handlers can be destroyed on another thread, for example by a watcher that drops the last
    // reference, so every access takes this lock.
    std::mutex mutex;
    std::vector<std::string> destroyed;
    int created = 0;
    // Weak, so that the journal never keeps a handler alive and distorts the order of destruction
    // under test.
    std::map<std::string, std::weak_ptr<TSubscriber>> byId;

    void Reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        destroyed.clear();
        created = 0;
        byId.clear();
    }
    std::vector<std::string> Destroyed()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a copy made under the lock, so the caller can compare it while other threads add
        // entries.
        return destroyed;
    }
    int Created()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return created;
    }
    std::shared_ptr<TSubscriber> Handler(const std::string& id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // An unknown id gives null, and so does a handler already freed. If an id was used twice,
        // the later handler is found. The result owns the handler: holding it delays its
        // destruction.
        return byId[id].lock();
    }
};
Journal g_journal;

std::string Action(const TJSONObject* data)
{
    // Everything without a text "action" falls back to echo, including null data, so a plain {}
    // request gets its data back and finishes.
    if (!data || !data->is_object())
        return "echo";
    auto it = data->find("action");
    return it != data->end() && it->is_string() ? it->get<std::string>() : "echo";
}

// A text handler whose behaviour the request's "data" chooses:
// echo (default) | stay | throw | finish-throw | follow-throw | decrypt.
class TTestHandler : public TSubscriber {
public:
    TTestHandler(std::shared_ptr<SubscriberManager> manager, TJobType jobType, const std::string& id,
                 std::unique_ptr<TJSONObject> data)
        : TSubscriber(std::move(manager), jobType, id, std::move(data))
    {
        // Thrown from the constructor body, so the destructor below does not run and Make() never
        // reaches its counter: the journal shows no trace of such a handler.
        if (Action(RequestData.get()) == "ctor-throw")
            throw std::runtime_error("Constructor failed");
    }
    ~TTestHandler() override
    {
        // Runs on whichever thread lets go of the last reference. Nobody may hold the journal's
        // lock while dropping a handler, or this would deadlock.
        std::lock_guard<std::mutex> lock(g_journal.mutex);
        g_journal.destroyed.push_back(Id);
    }

    void Process() override
    {
        const std::string action = Action(RequestData.get());
        if (action == "echo") {
            // The second argument finishes the handler, so the client gets the data and then the
            // "last" envelope.
            MessageClient(RequestData.get(), true);
        } else if (action == "stay" || action == "follow-throw") {
            // Sends nothing now and stays live until a follow-up arrives. The callback is kept by
            // the handler itself, so it captures a plain this; an owning pointer would form a
            // cycle and the handler would never be freed.
            OnClientMessage = [this, action](TClientSender sender, TClientMessageEventType kind) {
                if (action == "follow-throw")
                    throw Exception("Follow-up failed");
                // kind tells which part of sender is filled: the JSON for cmJSON, otherwise the
                // stream.
                if (kind == cmJSON) {
                    auto& data = std::get<1>(sender);
                    // {"finish":true} is echoed and ends the handler; without the member it is
                    // echoed and the handler stays.
                    const bool finish = data->value("finish", false);
                    MessageClient(data.get(), finish);
                } else {
                    // A binary follow-up is echoed as bytes and never ends the handler.
                    MessageClient(StreamToByteArray(*std::get<0>(sender)), false);
                }
            };
        } else if (action == "throw") {
            // Leaves without finishing, so the manager has to send both the error and the "last".
            throw Exception("Process failed");
        } else if (action == "finish-throw") {
            // "last" has been sent by the time the exception leaves, so the manager must add
            // nothing to it.
            Finish();
            throw Exception("Failed after finishing");
        } else if (action == "decrypt") {
            TJSONObject reply = {{"password", DecryptFilePassword(RequestData->value("secret", ""))}};
            MessageClient(&reply, true);
        }
    }
};

// Binary handler: reports its kind and window size, echoes the payload, and finishes.
class TFrameHandler : public TSubscriber {
public:
    using TSubscriber::TSubscriber;
    void Process() override
    {
        // A payload of 8 bytes gives three frames: the JSON with size 8, the bytes followed by the
        // id, and "last". An empty payload gives two, because an empty binary message is not sent.
        ByteArray payload = StreamToByteArray(*RequestStream);
        TJSONObject info = {{"kind", static_cast<int>(JobType)}, {"size", payload.size()}};
        MessageClient(&info, false);
        MessageClient(payload, true);
    }
};

// Common to both factories: builds the handler, counts it and remembers it by id.
template <class T, class Arg>
std::shared_ptr<Subscriber> Make(std::shared_ptr<SubscriberManager> m, TJobType jt, const std::string& id, Arg arg)
{
    // Built before the lock is taken. A constructor that throws leaves the count unchanged, and
    // its exception goes on to the manager.
    auto h = std::make_shared<T>(std::move(m), jt, id, std::move(arg));
    std::lock_guard<std::mutex> lock(g_journal.mutex);
    ++g_journal.created;
    g_journal.byId[id] = h;
    return h;
}

void RegisterTestHandlers()
{
    // The registration holds for the whole process, so it is done once for the suite. The "ping"
    // and "about" requests of these tests both arrive at this factory.
    RegisterHandlerClass(THandlerClass::Misc,
                         TTextHandlerFactory([](auto m, TJobType jt, const std::string& id, auto data) {
                             return Make<TTestHandler>(std::move(m), jt, id, std::move(data));
                         }));
    // One handler class serves both kinds of frame and reports which it was: kind 0 is a job, kind
    // 1 a job group.
    for (auto cls : {THandlerClass::PrintJob, THandlerClass::PrintJobGroup})
        RegisterHandlerClass(cls, TBinaryHandlerFactory([](auto m, TJobType jt, const std::string& id, auto w) {
                                 return Make<TFrameHandler>(std::move(m), jt, id, std::move(w));
                             }));
}

// A text request whose "data" is the object given ({} stands for the empty object).
std::string Request(const std::string& id, const std::string& type, const TJSONObject& data)
{
    // An argument of {} builds a JSON null, whose text would be "null" and not an object, hence
    // the replacement.
    const std::string dataText = data.is_null() ? "{}" : data.dump();
    // The id goes in as raw JSON, so the caller writes the quotes of a text id: "\"s\"" is a
    // string, "1" a number. The data is dumped twice, once to text and once to a quoted string:
    // {"n":1} becomes "data":"{\"n\":1}".
    return R"({"id":)" + id + R"(,"type":")" + type + R"(","data":)" + TJSONObject(dataText).dump() + "}";
}

std::string Err(const std::string& id, const std::string& text)
{
    // The text is inserted without escaping, so this fits only messages without quotes,
    // backslashes or line breaks. The password tests, whose errors contain a line break, build the
    // envelope with dump() instead.
    return R"({"id":")" + id + R"(","type":"error","data":")" + text + R"("})";
}

std::string Last(const std::string& id) { return R"({"id":")" + id + R"(","type":"message","last":true})"; }

// Lays out head, payload, two ignored bytes and the id. The id must have exactly eight characters,
// since the manager finds it by its place at the end. The shortest group frame is 5 + 0 + 2 + 8 =
// 15 bytes.
ByteArray Frame(std::initializer_list<uint8_t> head, const std::string& payload, const std::string& id8)
{
    ByteArray f(head);
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(0xEE); // the two bytes that are not read
    f.push_back(0xEE);
    f.insert(f.end(), id8.begin(), id8.end());
    return f;
}

class Dispatcher : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterTestHandlers(); }

    void SetUp() override
    {
        SetMainThread(&main_);
        g_journal.Reset();
        conn_ = std::make_shared<FakeConnection>();
        mgr_ = TSubscriberManager::Create(nullptr, conn_, nullptr);
    }
    void TearDown() override
    {
        mgr_.reset();
        conn_.reset();
        SetMainThread(nullptr);
    }

    // Texts sent in answer to one message.
    std::vector<std::string> Answer(const std::string& text)
    {
        // Clearing first limits the result to this one message. Reading right after ReceiveText
        // works because the test handlers answer before that call returns.
        conn_->ClearFrames();
        conn_->ReceiveText(text);
        return conn_->Texts();
    }

    // Declared first and so destroyed last, after the connection and the manager.
    QueueMainThread main_;
    std::shared_ptr<FakeConnection> conn_;
    std::shared_ptr<TSubscriberManager> mgr_;
};

using Texts = std::vector<std::string>;

} // namespace

TEST_F(Dispatcher, EnvelopesAreWrittenByteForByte)
{
    // Message then last, with the data's member order kept.
    EXPECT_EQ(Answer(R"({"id":"7","type":"ping","data":"{\"z\":1,\"a\":[true,null]}"})"),
              (Texts{R"({"id":"7","type":"message","data":{"z":1,"a":[true,null]}})", Last("7")}));
    // Error, and the binary reply: payload followed by the id.
    EXPECT_EQ(Answer(R"({"id":"8","type":"nope"})"), (Texts{Err("8", kErrNotSupported)}));
    conn_->ClearFrames();
    // Of these three calls only this one makes a frame: an empty payload and a null object are
    // dropped. The id is appended at its own length, two characters here, without padding to
    // eight.
    mgr_->SendMessage("ab", ByteArray{1, 2});
    mgr_->SendMessage("ab", ByteArray{});
    mgr_->SendMessage("ab", static_cast<const TJSONObject*>(nullptr));
    auto frames = conn_->Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].Binary);
    EXPECT_EQ(frames[0].Bytes, (ByteArray{1, 2, 'a', 'b'}));
}

TEST_F(Dispatcher, IdsOfEveryScalarKindBecomeText)
{
    // The long number is 2^64 - 1, which neither a signed 64-bit integer nor a double could hold
    // exactly. 1e300 comes back as 1e+300, so the id is the number written out again and not a
    // copy of the source text. An empty string is a valid id.
    const std::pair<const char*, const char*> cases[] = {
        {"7", "7"},         {"-3", "-3"}, {"18446744073709551615", "18446744073709551615"},
        {"true", "true"},   {"false", "false"}, {"7.5", "7.5"}, {"1e300", "1e+300"},
        {R"("Ab c")", "Ab c"}, {R"("")", ""},
    };
    for (const auto& [raw, text] : cases) {
        SCOPED_TRACE(raw);
        // raw is inserted without added quotes, so the JSON kind of the id is what varies.
        const std::string data = std::string(R"({"id":)") + raw + R"(,"type":"about","data":"{\"k\":1}"})";
        EXPECT_EQ(Answer(data), (Texts{std::string(R"({"id":")") + text + R"(","type":"message","data":{"k":1}})",
                                       Last(text)}));
    }
}

TEST_F(Dispatcher, MalformedMessagesGetANoIdErrorAndTheConnectionGoesOn)
{
    // Where the text does not parse, an id written in it is not used either: the unfinished object
    // and the deep one both contain "1", yet the answer says NO_ID. The 600 brackets are properly
    // closed, so their depth is the only reason for refusing them.
    const std::pair<std::string, const char*> cases[] = {
        {R"({"type":"ping","data":"{}"})", kErrIdNotFound},
        {R"({"id":null,"type":"ping"})", kErrInvalidId},
        {R"({"id":[1],"type":"ping"})", kErrInvalidId},
        {R"({"id":{"a":1},"type":"ping"})", kErrInvalidId},
        {R"({"id":"1","type":"ping")", kErrInvalidJSON},
        {"", kErrInvalidJSON},
        {R"(["id","1"])", kErrNotAnObject},
        {R"("text")", kErrNotAnObject},
        // The socket closes on invalid UTF-8 before a text reaches here; the
        // parser still refuses it rather than passing it on.
        {"{\"id\":\"\xC3\x28\",\"type\":\"ping\"}", kErrInvalidJSON},
        {"{\"id\":\"\xED\xA0\x80\",\"type\":\"ping\"}", kErrInvalidJSON}, // an encoded surrogate
        {R"({"id":"1","x":)" + std::string(600, '[') + std::string(600, ']') + "}", kErrTooDeep},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Answer(text), (Texts{Err("NO_ID", error)}));
    }
    // All were turned away before a handler was built.
    EXPECT_EQ(g_journal.Created(), 0);
    // Still serving.
    EXPECT_EQ(Answer(R"({"id":"ok","type":"ping"})").size(), 2u);
}

TEST_F(Dispatcher, TypeMustBeAKnownStringInItsExactCase)
{
    // The id has been read by the time the type is checked, so these errors carry "t" and not
    // NO_ID. No "last" follows, because no handler was started.
    for (const char* text : {R"({"id":"t","type":"Ping"})", R"({"id":"t"})", R"({"id":"t","type":8})",
                             R"({"id":"t","type":"get_app_instances"})",
                             // a known type whose handler class is not built in this process
                             R"({"id":"t","type":"scan_job"})"}) {
        SCOPED_TRACE(text);
        // The Windows build's own type (its answer: SubscriberManager_win_test).
        if (platform::ServesAppInstancesRequest() && std::string(text).find("get_app_instances") != std::string::npos)
            continue;
        EXPECT_EQ(Answer(text), (Texts{Err("t", kErrNotSupported)}));
    }
    EXPECT_EQ(g_journal.Created(), 0);
    // A refused request must not leave its id behind, or the next request with that id would be
    // taken for a follow-up.
    EXPECT_TRUE(mgr_->LiveIds().empty());
}

TEST_F(Dispatcher, DataIsJsonTextInsideAString)
{
    // An object given directly is not used as data: {"a":1} is echoed as {}. An empty string, in
    // contrast, is an error, since it is a string and is therefore parsed. The 600 open brackets
    // are never closed, yet the answer is "too deep": the limit strikes before the parser reaches
    // the end.
    const std::pair<std::string, Texts> cases[] = {
        // absent, or not a string: the handler sees {}
        {R"({"id":"d","type":"ping"})", {R"({"id":"d","type":"message","data":{}})", Last("d")}},
        {R"({"id":"d","type":"ping","data":{"a":1}})", {R"({"id":"d","type":"message","data":{}})", Last("d")}},
        {R"({"id":"d","type":"ping","data":5})", {R"({"id":"d","type":"message","data":{}})", Last("d")}},
        // a string that is not a JSON object
        {R"({"id":"d","type":"ping","data":""})", {Err("d", kErrDataInvalidJSON)}},
        {R"({"id":"d","type":"ping","data":"{\"a\":"})", {Err("d", kErrDataInvalidJSON)}},
        {R"({"id":"d","type":"ping","data":"[1]"})", {Err("d", kErrDataNotAnObject)}},
        {R"({"id":"d","type":"ping","data":")" + std::string(600, '[') + R"("})", {Err("d", kErrTooDeep)}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Answer(text), expected);
    }
}

TEST_F(Dispatcher, BinaryFrames)
{
    // The counterpart of Answer() for binary input. It returns whole frames, because an answer can
    // mix texts and bytes.
    auto binary = [&](const ByteArray& frame) {
        conn_->ClearFrames();
        conn_->ReceiveBinary(frame);
        return conn_->Frames();
    };

    // 14 bytes: too short to hold an id.
    auto frames = binary(ByteArray{'c', 'p', 'j', 'g', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Text, Err("NO_ID", kErrIdNotFound));

    // 15 bytes: a job group with an empty window.
    frames = binary(Frame({'c', 'p', 'j', 'g', 2}, "", "group-01"));
    // Two frames and not three: the empty payload that the handler sends back makes no frame.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].Text, R"({"id":"group-01","type":"message","data":{"kind":1,"size":0}})");
    EXPECT_EQ(frames[1].Text, Last("group-01"));

    // A job: the fifth byte already belongs to the payload; nothing of the trailer leaks into it.
    frames = binary(Frame({'c', 'p', 'j', 2}, "\x7fPAYLOAD", "job-0001"));
    // The payload is one byte 0x7f and seven letters, hence size 8. The reply holds those 8 bytes
    // and the 8 of the id, without the two filler bytes in between.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].Text, R"({"id":"job-0001","type":"message","data":{"kind":0,"size":8}})");
    ASSERT_TRUE(frames[1].Binary);
    EXPECT_EQ(std::string(frames[1].Bytes.begin(), frames[1].Bytes.end()), "\x7fPAYLOADjob-0001");
    EXPECT_EQ(frames[2].Text, Last("job-0001"));

    // Neither 0x02 nor "g" as fourth byte, or "g" without 0x02: not supported, with the frame's id.
    frames = binary(Frame({'c', 'p', 'j', 3}, "xyz", "bad-0001"));
    // One frame only: a refused type gets no "last".
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Text, Err("bad-0001", kErrNotSupported));
    frames = binary(Frame({'c', 'p', 'j', 'g', 3}, "xyz", "bad-0002"));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Text, Err("bad-0002", kErrNotSupported));
}

TEST_F(Dispatcher, GetMessageTypeOfAStreamRewinds)
{
    TMemoryStream stream(Frame({'c', 'p', 'j', 'g', 2}, "abc", "12345678"));
    // Starts in the middle, so the type is recognised only if reading begins at the front. The
    // position afterwards is 0 and not 9: the stream is rewound, not put back where it was.
    stream.SetPosition(9);
    EXPECT_EQ(mgr_->GetMessageType(stream), jtPrintJobGroup);
    EXPECT_EQ(stream.GetPosition(), 0);
    // One byte less than the 15 of the shortest group frame.
    TMemoryStream shortOne(ByteArray(14, 'c'));
    EXPECT_EQ(mgr_->GetMessageType(shortOne), jtInvalid);
}

TEST_F(Dispatcher, FollowUpsReachTheLiveHandlerAndTheIdCanBeReusedAfterItsLast)
{
    // A live handler, then follow-ups of any known type.
    EXPECT_EQ(Answer(Request("\"s\"", "ping", {{"action", "stay"}})), Texts{});
    // "stay" has sent nothing, so the list of live ids is the only sign that the handler exists.
    EXPECT_EQ(mgr_->LiveIds(), (std::vector<std::string>{"s"}));
    // Another known type with a live id goes to the handler already there and starts no new one.
    EXPECT_EQ(Answer(Request("\"s\"", "about", {{"n", 1}})), (Texts{R"({"id":"s","type":"message","data":{"n":1}})"}));
    // The type is checked even for a live id. The error does not end the handler, which still
    // answers further down.
    EXPECT_EQ(Answer(Request("\"s\"", "Unknown", {{"n", 2}})), (Texts{Err("s", kErrNotSupported)}));
    // A binary follow-up with the same id.
    conn_->ClearFrames();
    std::string id8 = "s";
    // A frame carries eight id bytes, so the text request needs an id of that length: "s" becomes
    // "s_______".
    id8.resize(8, '_');
    EXPECT_EQ(Answer(Request("\"" + id8 + "\"", "ping", {{"action", "stay"}})), Texts{});
    conn_->ReceiveBinary(Frame({'c', 'p', 'j', 2}, "bin", id8));
    auto frames = conn_->Frames();
    // The handler was started by a text and receives a binary follow-up; it echoes three bytes
    // plus the id and stays live, so there is no "last".
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::string(frames[0].Bytes.begin(), frames[0].Bytes.end()), "bin" + id8);
    // One for "s" and one for the padded id: none of the follow-ups created a handler.
    EXPECT_EQ(g_journal.Created(), 2);

    // The follow-up that finishes it, then a new request under the same id.
    EXPECT_EQ(Answer(Request("\"s\"", "ping", {{"finish", true}})),
              (Texts{R"({"id":"s","type":"message","data":{"finish":true}})", Last("s")}));
    // Finishing one handler leaves the other alone.
    EXPECT_EQ(mgr_->LiveIds(), (std::vector<std::string>{id8}));
    // The same id now starts a new handler. Its data has no action, so it echoes and finishes at
    // once.
    EXPECT_EQ(Answer(Request("\"s\"", "ping", {{"v", 3}})).size(), 2u);
    EXPECT_EQ(g_journal.Created(), 3);
}

TEST_F(Dispatcher, UnsubscribeOfAnUnknownIdStillSendsLast)
{
    conn_->ClearFrames();
    // No handler is found, but the client still learns that nothing more will come for this id.
    mgr_->Unsubscribe("ghost");
    EXPECT_EQ(conn_->Texts(), (Texts{Last("ghost")}));
}

TEST_F(Dispatcher, FinishedHandlersAreFreedAtTheNextMessageInFinishOrder)
{
    Answer(Request("\"a\"", "ping", {{"action", "stay"}}));
    Answer(Request("\"b\"", "ping", {{"action", "stay"}}));
    // Finished in the reverse of their creation, so the order below can only come from finishing.
    // The pointers returned by Handler() end with their statements and do not keep the handlers
    // alive.
    g_journal.Handler("b")->Finish();
    g_journal.Handler("a")->Finish();
    // Finished handlers are parked and not freed on the spot, since Finish() may be called from
    // code of the handler itself.
    EXPECT_TRUE(g_journal.Destroyed().empty());
    EXPECT_EQ(mgr_->FinishedCount(), 2u);
    EXPECT_TRUE(mgr_->LiveIds().empty());
    // Even a message that is refused clears the parked handlers.
    Answer(R"({"id":"c","type":"Nope"})");
    EXPECT_EQ(g_journal.Destroyed(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(mgr_->FinishedCount(), 0u);
}

TEST_F(Dispatcher, HandlerFailuresBecomeAnErrorAndLastAndTheConnectionGoesOn)
{
    EXPECT_EQ(Answer(Request("1", "ping", {{"action", "throw"}})), (Texts{Err("1", "Process failed"), Last("1")}));
    // No handler object exists in this case, so the manager has to send the error and the "last"
    // from the id alone.
    EXPECT_EQ(Answer(Request("2", "ping", {{"action", "ctor-throw"}})),
              (Texts{Err("2", "Constructor failed"), Last("2")}));
    // The first message only installs the callback; the second one makes it throw. A failure in a
    // follow-up ends the handler just as one in Process() does.
    EXPECT_EQ(Answer(Request("3", "ping", {{"action", "follow-throw"}})), Texts{});
    EXPECT_EQ(Answer(Request("3", "ping", {})), (Texts{Err("3", "Follow-up failed"), Last("3")}));
    // A handler that had finished sends nothing after its last.
    EXPECT_EQ(Answer(Request("4", "ping", {{"action", "finish-throw"}})), (Texts{Last("4")}));
    // No failed handler may stay live, or the next request with its id would go to it as a
    // follow-up.
    EXPECT_TRUE(mgr_->LiveIds().empty());
    // The ids are free again.
    EXPECT_EQ(Answer(Request("1", "ping", {})).size(), 2u);
}

TEST_F(Dispatcher, AFailingSendNeitherEscapesNorKeepsTheHandler)
{
    // From here each send fails, both the handler's own messages and the manager's error for the
    // text that is not JSON.
    conn_->FailSends(true);
    EXPECT_NO_THROW(conn_->ReceiveText(Request("\"f\"", "ping", {})));
    EXPECT_NO_THROW(conn_->ReceiveText("not json"));
    conn_->FailSends(false);
    // The handler was parked although its last could not be sent: the id starts a new one.
    EXPECT_TRUE(mgr_->LiveIds().empty());
    EXPECT_EQ(Answer(Request("\"f\"", "ping", {})).size(), 2u);
    // The count includes the handler whose sends failed, so the second request got a handler of
    // its own.
    EXPECT_EQ(g_journal.Created(), 2);
}

TEST_F(Dispatcher, ClosingFreesFinishedThenLiveHandlersOldestFirstWithoutLast)
{
    for (const char* id : {"\"live1\"", "\"live2\"", "\"live3\""})
        Answer(Request(id, "ping", {{"action", "stay"}}));
    // Finishes at once and is parked, so the close finds one finished and three live handlers.
    Answer(Request("\"done\"", "ping", {}));
    // An owning pointer on purpose: it stands for code elsewhere that still uses the handler while
    // the connection closes.
    auto live2 = g_journal.Handler("live2");
    ASSERT_TRUE(live2);
    // Whatever is counted after this has been sent by the close itself.
    conn_->ClearFrames();

    conn_->Close();
    EXPECT_TRUE(mgr_->IsClosing());
    EXPECT_EQ(conn_->FrameCount(), 0u);
    // live2 is still held here: it goes when the last holder lets it go.
    EXPECT_EQ(g_journal.Destroyed(), (std::vector<std::string>{"done", "live1", "live3"}));
    EXPECT_TRUE(mgr_->LiveIds().empty());

    // A late delivery through a handler held elsewhere sends nothing.
    TJSONObject late = {{"late", true}};
    // Asks to finish as well, but neither the message nor a "last" may go out on a closed
    // connection.
    live2->MessageClient(&late, true);
    // This was the last reference, so the destructor runs here.
    live2.reset();
    EXPECT_EQ(g_journal.Destroyed().back(), "live2");
    // Given to the manager directly, past the connection: it must refuse new work itself once it
    // is closing.
    mgr_->OnTextReceived(Request("\"x\"", "ping", {}));
    EXPECT_EQ(conn_->FrameCount(), 0u);
    // Three live handlers and "done"; the request after the close created none.
    EXPECT_EQ(g_journal.Created(), 4);
}

TEST_F(Dispatcher, WatcherThreadSendingWhileTheConnectionEnds)
{
    Answer(Request("\"w\"", "ping", {{"action", "stay"}}));
    // Weak, so the close can free the handler; the watcher owns it only for the length of one
    // send.
    std::weak_ptr<TSubscriber> weak = g_journal.Handler("w");
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    // Delivers like a watcher: through a weak reference, never to a freed handler.
    std::thread watcher([&] {
        TJSONObject status = {{"status", "printing"}};
        while (!stop) {
            auto handler = weak.lock();
            // A null pointer means that the handler has been freed, which ends the loop even
            // before stop is set.
            if (!handler)
                break;
            handler->MessageClient(&status, false);
            ++sent;
        }
    });
    // Makes sure that the close happens in the middle of the traffic and not before the first
    // send.
    while (sent < 50)
        std::this_thread::yield();

    std::thread connectionThread([&] { conn_->Close(); });
    connectionThread.join();
    // Taken once Close() has returned. The pause then gives the watcher time to try again, and the
    // count must not grow.
    const size_t afterClose = conn_->FrameCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    watcher.join();

    EXPECT_EQ(conn_->FrameCount(), afterClose);
    // Each frame is complete, and none is a "last", which a close does not send.
    for (const auto& text : conn_->Texts())
        ASSERT_EQ(text, R"({"id":"w","type":"message","data":{"status":"printing"}})");
    // Checked only after the join, because until then the watcher could still hold the handler for
    // a moment.
    EXPECT_TRUE(weak.expired());
}

TEST_F(Dispatcher, UnsubscribeFromAnotherThreadDuringProcessKeepsTheHandlerValid)
{
    // Finishes the handler from a second thread while its own Process() is still running.
    class TRacer : public TSubscriber {
    public:
        using TSubscriber::TSubscriber;
        void Process() override
        {
            TJSONObject done = {{"done", true}};
            // join() makes sure that the handler is finished before the next line runs.
            std::thread([&] { MessageClient(&done, true); }).join();
            MessageClient(&done, true); // finished: dropped
            Error("late", tgJob, true);
            // Touches members after finishing. This is valid only because the manager parks the
            // handler; if finishing freed it, this would write to released memory.
            seen = Id;
        }
        std::string seen;
    };
    RegisterTextHandlerClass<TRacer>(THandlerClass::Serial);
    EXPECT_EQ(Answer(Request("\"r\"", "serial", {})),
              (Texts{R"({"id":"r","type":"message","data":{"done":true}})", Last("r")}));
    // Still parked: the handler is freed at the next message, after Process() has returned.
    EXPECT_EQ(mgr_->FinishedCount(), 1u);
    EXPECT_TRUE(mgr_->LiveIds().empty());
}

TEST_F(Dispatcher, ErrorIsLoggedWithTheJobIdAndEndsNothing)
{
    orvn::test::TempHome home;
    TEventLog log;
    log.SetActive(true);
    auto conn = std::make_shared<FakeConnection>();
    auto mgr = TSubscriberManager::Create(&log, conn, nullptr);
    conn->ReceiveText(Request("\"k\"", "ping", {{"action", "stay"}}));
    mgr->Error("k", "Paper jam", true);
    EXPECT_EQ(conn->Texts(), (Texts{Err("k", "Paper jam")}));
    EXPECT_EQ(mgr->LiveIds(), (std::vector<std::string>{"k"}));
    EXPECT_NE(orvn::test::ReadFile(TEventLog::LogFilePath()).find("Job ID k\r\nAdditional info: Paper jam"),
              std::string::npos);
    // The page's id and what its request named stay inside the entry, escaped;
    // the page gets its own text back.
    conn->ClearFrames();
    mgr->Error("k\n[forged] line", "File `a\r\nb.pdf` not found", true);
    ASSERT_EQ(conn->Texts().size(), 1u);
    const TJSONObject sent = TJSONObject::parse(conn->Texts()[0]);
    EXPECT_EQ(sent["id"], "k\n[forged] line");
    EXPECT_EQ(sent["data"], "File `a\r\nb.pdf` not found");
    EXPECT_NE(orvn::test::ReadFile(TEventLog::LogFilePath())
                  .find("Job ID k\\n[forged] line\r\nAdditional info: File `a\\r\\nb.pdf` not found\n"),
              std::string::npos)
        << orvn::test::ReadFile(TEventLog::LogFilePath());
    conn->Close();
}

// ---- file passwords ----------------------------------------------------------

namespace {
// Matched byte for byte, including the space before the line break.
const std::string kDecryptPrefix = "Decrypting File Password: Could not decrypt the message. \r\n";

// Makes what a page would send: the secret in a CMS message for the certificate's key, as DER in
// Base64 without line breaks.
std::string EncryptFor(const TCertificate& cert, const std::string& secret)
{
    const std::string pem = cert.CertificatePEM();
    BIO* certBio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x509 = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    EXPECT_NE(x509, nullptr);
    STACK_OF(X509)* recipients = sk_X509_new_null();
    // The stack now owns the certificate, so pop_free below releases both and there is no separate
    // X509_free.
    sk_X509_push(recipients, x509);
    BIO* in = BIO_new_mem_buf(secret.data(), static_cast<int>(secret.size()));
    // CMS_BINARY keeps the bytes as they are; without it line endings would be converted as in
    // mail text.
    CMS_ContentInfo* cms = CMS_encrypt(recipients, in, EVP_aes_256_cbc(), CMS_BINARY);
    EXPECT_NE(cms, nullptr);
    unsigned char* der = nullptr;
    // With a null pointer OpenSSL allocates the buffer itself, so it has to go back through
    // OPENSSL_free.
    const int len = i2d_CMS_ContentInfo(cms, &der);
    // Four characters for every three bytes begun: 100 bytes give 4 * 34 = 136. The encoder also
    // writes a closing zero, which falls on the string's own terminator.
    std::string out(static_cast<size_t>(4 * ((len + 2) / 3)), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der, len);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    sk_X509_pop_free(recipients, X509_free);
    return out;
}
} // namespace

TEST_F(Dispatcher, FilePasswordBeforeAnySessionCertificate)
{
    conn_->ClearFrames();
    // "AAAA" is well-formed Base64, so the failure comes from the missing certificate. The caller
    // gets an empty string and no exception; the reason goes to the client.
    EXPECT_EQ(mgr_->DecryptFilePassword("AAAA"), "");
    EXPECT_EQ(conn_->Texts(),
              (Texts{TJSONObject{{"id", "NO_ID"},
                                 {"type", "error"},
                                 {"data", kDecryptPrefix + "Exception: The connection has no session certificate"}}
                         .dump()}));
}

TEST_F(Dispatcher, FilePasswordWithTheSessionCertificate)
{
    auto ca = GenerateCACertificate();
    auto session = GenerateSessionCertificate(*ca);
    mgr_->SetSessionCertificate(session);
    // The letter outside ASCII shows that the UTF-8 bytes come through unchanged.
    const std::string encrypted = EncryptFor(*session, "pdf-Pässword");

    // Through a handler, as the print files ask for it; line breaks in the Base64 text are allowed.
    std::string wrapped = encrypted;
    // Breaks the text at 40, as an encoder that wraps its lines would.
    wrapped.insert(40, "\r\n");
    EXPECT_EQ(Answer(Request("\"p\"", "ping", {{"action", "decrypt"}, {"secret", wrapped}})),
              (Texts{R"({"id":"p","type":"message","data":{"password":"pdf-Pässword"}})", Last("p")}));

    // The first has a character outside the alphabet. The second swaps one character for two, so a
    // length of 136 would become 137, no longer a multiple of four. The third is a single
    // character, six bits, which is less than one byte.
    const std::pair<std::string, std::string> failures[] = {
        {"not*base64", "EBase64DecodingException: Invalid Base64 text"},
        {encrypted.substr(0, encrypted.size() - 1) + "==", "EBase64DecodingException: Invalid Base64 text"},
        {"A", "EBase64DecodingException: Invalid Base64 text"},
    };
    for (const auto& [input, tail] : failures) {
        SCOPED_TRACE(input);
        conn_->ClearFrames();
        EXPECT_EQ(mgr_->DecryptFilePassword(input), "");
        EXPECT_EQ(conn_->Texts(),
                  (Texts{TJSONObject{{"id", "NO_ID"}, {"type", "error"}, {"data", kDecryptPrefix + tail}}.dump()}));
    }
    // Valid Base64 that is not a message for this certificate.
    conn_->ClearFrames();
    // Encrypted for another certificate of the same CA: the Base64 decodes, but this session's key
    // does not open the message.
    EXPECT_EQ(mgr_->DecryptFilePassword(EncryptFor(*GenerateSessionCertificate(*ca), "x")), "");
    auto texts = conn_->Texts();
    ASSERT_EQ(texts.size(), 1u);
    auto reply = TJSONObject::parse(texts[0]);
    EXPECT_EQ(reply["id"], "NO_ID");
    // Only the beginning is compared, because the rest depends on how the decryption failed.
    EXPECT_EQ(reply["data"].get<std::string>().rfind(kDecryptPrefix, 0), 0u);
}

TEST_F(Dispatcher, ASessionCertificateIsKeptByGenerationNotByAddress)
{
    auto ca = GenerateCACertificate();
    // Two requests made theirs from the same reading: the first one kept stays.
    const uint64_t generation = mgr_->SessionCertificateGeneration();
    auto first = GenerateSessionCertificate(*ca);
    auto second = GenerateSessionCertificate(*ca);
    // The generation still matches, so this certificate is kept and raises it. The next call
    // brings the old number and gets the first certificate back, so both requests go on with the
    // same one.
    EXPECT_EQ(mgr_->KeepSessionCertificate(first, generation), first);
    EXPECT_EQ(mgr_->KeepSessionCertificate(second, generation), first);
    EXPECT_EQ(mgr_->GetSessionCertificate(), first);

    // A replacement frees the certificate held so far.
    std::weak_ptr<TCertificate> old = first;
    // The test's own reference has to go, or the certificate could not expire when the manager
    // replaces it.
    first.reset();
    mgr_->SetSessionCertificate(second);
    EXPECT_TRUE(old.expired());
    EXPECT_EQ(mgr_->GetSessionCertificate(), second);
    // Keeping and replacing each count: from 0 the value must be at least 2. An address could not
    // tell this, as a new certificate may be placed where a freed one was.
    EXPECT_GT(mgr_->SessionCertificateGeneration(), generation + 1);
}

TEST_F(Dispatcher, ReportsForAPageThatHasGoneAreNeitherSentNorLogged)
{
    orvn::test::TempHome home;
    TEventLog log;
    log.SetActive(true);
    auto conn = std::make_shared<FakeConnection>();
    auto mgr = TSubscriberManager::Create(&log, conn, nullptr);
    conn->ReceiveText(Request("\"j\"", "ping", {{"action", "stay"}}));
    conn->Close();
    conn->ClearFrames();
    // A job watcher's late reports.
    TJSONObject status = {{"status", "done"}};
    mgr->SendMessage("j", &status);
    mgr->SendMessage("j", ByteArray{1, 2, 3});
    mgr->Error("j", "Printer went away", true);
    mgr->Unsubscribe("j");
    EXPECT_EQ(conn->FrameCount(), 0u);
    std::error_code ec;
    if (std::filesystem::exists(TEventLog::LogFilePath(), ec)) {
        EXPECT_EQ(orvn::test::ReadFile(TEventLog::LogFilePath()).find("Printer went away"), std::string::npos);
    }
}
