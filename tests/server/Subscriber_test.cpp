#include <gtest/gtest.h>

#include <thread>

#include "core/BrillResources.h"
#include "core/MainThread.h"
#include "server/Subscriber.h"
#include "server/SubscriberManager.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/StubDesktop.h"

using namespace orvn;
using orvn::test::FakeConnection;

namespace {

// Process does nothing, so the frames a test sees come from the calls it makes itself.
class TPlainHandler : public TSubscriber {
public:
    using TSubscriber::TSubscriber;
    void Process() override {}
};

// A stream that tells when it is freed.
class TTracedStream : public TMemoryStream {
public:
    explicit TTracedStream(bool* freed) : TMemoryStream(std::string("abc")), freed_(freed) {}
    ~TTracedStream() override { *freed_ = true; }

private:
    // Points at a bool in the test, which must outlive the stream.
    bool* freed_;
};

class TRecordingDesktop : public orvn::test::StubDesktop {
public:
    TModalResult MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                            TMsgDlgButtons buttons) override
    {
        Caption = caption;
        Text = text;
        Type = type;
        Buttons = buttons;
        Thread = std::this_thread::get_id();
        return mrNo;
    }

    std::string Caption;
    std::string Text;
    TMsgDlgType Type = TMsgDlgType::mtCustom;
    TMsgDlgButtons Buttons = 0;
    std::thread::id Thread;
};

// Builds the closing frame as exact text. The id is pasted in without escaping, so it suits plain
// ids such as h.
std::string Last(const std::string& id) { return R"({"id":")" + id + R"(","type":"message","last":true})"; }

class HandlerBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetMainThread(&main_);
        conn_ = std::make_shared<FakeConnection>();
        mgr_ = TSubscriberManager::Create(nullptr, conn_, nullptr);
    }
    void TearDown() override
    {
        mgr_.reset();
        conn_.reset();
        SetMainThread(nullptr);
    }

    std::shared_ptr<TPlainHandler> Text(const std::string& id)
    {
        return std::make_shared<TPlainHandler>(mgr_, jtPing, id, std::make_unique<TJSONObject>(TJSONObject::object()));
    }

    QueueMainThread main_;
    std::shared_ptr<FakeConnection> conn_;
    std::shared_ptr<TSubscriberManager> mgr_;
};

using Texts = std::vector<std::string>;

} // namespace

TEST_F(HandlerBase, AbsentIsNotEmpty)
{
    const TJSONObject empty = TJSONObject::object();
    struct Case {
        const char* name;
        std::function<void(TSubscriber&)> call;
        std::vector<std::string> expected; // binary frames shown as "bin:<bytes>"
    };
    // An absent JSON pointer or an empty byte array yields no data frame, but an empty object
    // does. A binary frame ends with the handler's id: bytes x and 0 from handler h become x, 0,
    // h. The explicit length 7 counts the four characters of "bin:" plus those three bytes, since
    // the zero would otherwise cut the literal short.
    const Case cases[] = {
        {"absent json, finish", [](TSubscriber& h) { h.MessageClient(static_cast<const TJSONObject*>(nullptr), true); },
         {Last("h")}},
        {"empty object, finish", [&](TSubscriber& h) { h.MessageClient(&empty, true); },
         {R"({"id":"h","type":"message","data":{}})", Last("h")}},
        {"empty bytes, finish", [](TSubscriber& h) { h.MessageClient(ByteArray{}, true); }, {Last("h")}},
        {"bytes, no finish", [](TSubscriber& h) { h.MessageClient(ByteArray{'x', 0}, false); },
         {std::string("bin:x\0h", 7)}},
        {"error to nobody, finish", [](TSubscriber& h) { h.Error("hidden", tgNone, true); }, {Last("h")}},
        {"error to nobody", [](TSubscriber& h) { h.Error("hidden", tgNone, false); }, {}},
        {"error to the client", [](TSubscriber& h) { h.Error("Bad", tgClient, false); },
         {R"({"id":"h","type":"error","data":"Bad"})"}},
        {"error to the job, finish", [](TSubscriber& h) { h.Error("Bad", tgJob, true); },
         {R"({"id":"h","type":"error","data":"Bad"})", Last("h")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        conn_->ClearFrames();
        // Each case needs a new handler, because finishing one is final.
        auto h = Text("h");
        c.call(*h);
        std::vector<std::string> got;
        for (const auto& f : conn_->Frames())
            got.push_back(f.Binary ? "bin:" + std::string(f.Bytes.begin(), f.Bytes.end()) : f.Text);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(HandlerBase, NothingIsSentAfterFinish)
{
    auto h = Text("f");
    TJSONObject data = {{"a", 1}};
    h->MessageClient(&data, false);
    h->Finish();
    h->Finish();
    h->MessageClient(&data, true);
    h->MessageClient(ByteArray{1}, false);
    h->Error("late", tgJob, true);
    EXPECT_TRUE(h->IsFinished());
    EXPECT_EQ(conn_->Texts(), (Texts{R"({"id":"f","type":"message","data":{"a":1}})", Last("f")}));
    // Two frames in total match the two texts above, so the late binary message left nothing
    // either.
    EXPECT_EQ(conn_->FrameCount(), 2u);
}

TEST_F(HandlerBase, FollowUpWithoutReceiverIsFreedUnanswered)
{
    auto h = Text("m");
    bool freed = false;
    // The sender is a temporary that dies at the end of this statement, so freed is true
    // afterwards unless the handler stored the stream.
    h->MessageFromClient(TClientSender(std::in_place_index<0>, std::make_unique<TTracedStream>(&freed)), cmBinary);
    EXPECT_TRUE(freed);
    EXPECT_EQ(conn_->FrameCount(), 0u);

    // With a receiver, the receiver owns it.
    std::unique_ptr<TStream> kept;
    // Starts as a different kind, so cmBinary below can only come from the callback.
    TClientMessageEventType seenKind = cmJSON;
    h->OnClientMessage = [&](TClientSender sender, TClientMessageEventType kind) {
        kept = std::move(std::get<0>(sender));
        seenKind = kind;
    };
    freed = false;
    h->MessageFromClient(TClientSender(std::in_place_index<0>, std::make_unique<TTracedStream>(&freed)), cmBinary);
    EXPECT_FALSE(freed);
    EXPECT_EQ(seenKind, cmBinary);
    kept.reset();
    EXPECT_TRUE(freed);
}

TEST_F(HandlerBase, ConstructorsTakeTheirPartsAndWatchers)
{
    // Stand-ins for the program's watchers: the framework keeps any type.
    struct TOneWatcher {};
    struct TOtherWatcher {};
    auto one = std::make_shared<TOneWatcher>();
    auto other = std::make_shared<TOtherWatcher>();
    mgr_->Parts.Set(one);
    mgr_->Parts.Set(other);

    auto text = std::make_shared<TPlainHandler>(mgr_, jtTcp, "t", std::make_unique<TJSONObject>(TJSONObject{{"k", 1}}));
    EXPECT_EQ(text->Id, "t");
    EXPECT_EQ(text->JobType, jtTcp);
    ASSERT_TRUE(text->RequestData);
    EXPECT_EQ((*text->RequestData)["k"], 1);
    EXPECT_FALSE(text->RequestStream);
    EXPECT_EQ(text->Parts.Get<TOneWatcher>(), one);
    EXPECT_EQ(text->Parts.Get<TOtherWatcher>(), other);

    auto binary = std::make_shared<TPlainHandler>(mgr_, jtPrintJobGroup, "b",
                                                  std::unique_ptr<TStream>(std::make_unique<TMemoryStream>()));
    EXPECT_EQ(binary->JobType, jtPrintJobGroup);
    EXPECT_TRUE(binary->RequestStream);
    EXPECT_FALSE(binary->RequestData);
    EXPECT_EQ(binary->Parts.Get<TOneWatcher>(), one);

    // A watcher the program replaces (or drops) later: the dispatcher hands
    // out the new one, a handler made before keeps the one it was made with.
    auto fresh = std::make_shared<TOneWatcher>();
    mgr_->Parts.Set(fresh);
    mgr_->Parts.Set(std::shared_ptr<TOtherWatcher>());
    EXPECT_EQ(mgr_->Parts.Get<TOneWatcher>(), fresh);
    EXPECT_FALSE(mgr_->Parts.Get<TOtherWatcher>());
    EXPECT_EQ(text->Parts.Get<TOneWatcher>(), one);
    EXPECT_EQ(binary->Parts.Get<TOneWatcher>(), one);
    EXPECT_EQ(text->Parts.Get<TOtherWatcher>(), other);
    auto later = std::make_shared<TPlainHandler>(mgr_, jtTcp, "l", std::make_unique<TJSONObject>());
    EXPECT_EQ(later->Parts.Get<TOneWatcher>(), fresh);
    EXPECT_FALSE(later->Parts.Get<TOtherWatcher>());
}

TEST_F(HandlerBase, MessageDesktopShowsTheProductCaptionOnTheMainThread)
{
    TRecordingDesktop desktop;
    SetDesktop(&desktop);
    auto h = Text("d");
    EXPECT_EQ(h->MessageDesktop("Turn the pages over", TMsgDlgType::mtConfirmation, mbYes | mbNo), mrNo);
    EXPECT_EQ(desktop.Caption, ORVNPRODUCTNAME);
    EXPECT_EQ(desktop.Text, "Turn the pages over");
    EXPECT_EQ(desktop.Type, TMsgDlgType::mtConfirmation);
    EXPECT_EQ(desktop.Buttons, mbYes | mbNo);

    // From another thread the box still comes up on the main thread.
    desktop.Thread = {};
    // mrNone differs from the desktop's answer, so mrNo at the end shows that the result came back
    // to the calling thread.
    TModalResult fromThread = mrNone;
    std::atomic<bool> done{false};
    std::thread other([&] {
        fromThread = h->MessageDesktop("x", TMsgDlgType::mtWarning, mbOK);
        done = true;
    });
    // The box needs this thread to serve the queue, so this must run before join; joining first
    // would leave both threads waiting.
    EXPECT_TRUE(main_.RunUntil([&] { return done.load(); }, std::chrono::seconds(30)));
    other.join();
    EXPECT_EQ(fromThread, mrNo);
    EXPECT_EQ(desktop.Thread, std::this_thread::get_id());
    SetDesktop(nullptr);
}

TEST_F(HandlerBase, PasswordsGoThroughTheDispatcher)
{
    auto h = Text("p");
    EXPECT_EQ(h->DecryptFilePassword("AAAA"), "");
    auto texts = conn_->Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(TJSONObject::parse(texts[0])["id"], "NO_ID");
}
