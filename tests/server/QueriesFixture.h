// A dispatcher on a fake connection for the one-shot queries, with a desktop
// whose ask dialog answers what the test sets and records what it was asked.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Desktop.h"
#include "core/MainThread.h"
#include "server/SSLUtils.h"
#include "server/SubscriberManager.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/StubDesktop.h"
#include "tests/support/TestEnv.h"
#include "ui/Handlers.h"

namespace orvn::test {

class TConsentDesktop : public StubDesktop {
public:
    TAskSiteAnswer AskSite(const std::string& site, bool) override
    {
        Asked.push_back(site);
        return {Answer, false};
    }

    TModalResult Answer = mrNo;
    std::vector<std::string> Asked;
};

class Queries : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetMainThread(&main_);
        SetDesktop(&desktop_);
        RegisterHandlers();
        std::filesystem::create_directories(home_.AgentDir());
        WriteFile(home_.AgentDir() / "allow_list", "example.test\n");
        Connect("https://example.test");
    }
    void TearDown() override
    {
        mgr_.reset();
        conn_.reset();
        SetDesktop(nullptr);
        SetMainThread(nullptr);
    }

    void Connect(const std::string& origin, std::shared_ptr<TMemoryCertStorage> ca = nullptr)
    {
        mgr_.reset();
        conn_ = std::make_shared<FakeConnection>("/", origin);
        mgr_ = TSubscriberManager::Create(nullptr, conn_, std::move(ca));
    }

    // Sends one query and answers the reply's "data", or the error text as a
    // string; the last envelope must follow.
    TJSONObject Ask(const std::string& type, const TJSONObject& data = TJSONObject::object())
    {
        conn_->ClearFrames();
        TJSONObject request = {{"id", "q"}, {"type", type}, {"data", data.dump()}};
        conn_->ReceiveText(request.dump());
        main_.RunUntil([&] { return conn_->Texts().size() >= 2; }, std::chrono::seconds(30));
        const auto texts = conn_->Texts();
        EXPECT_EQ(texts.size(), 2u) << type;
        if (texts.size() < 2)
            return nullptr;
        EXPECT_EQ(texts[1], R"({"id":"q","type":"message","last":true})");
        TJSONObject reply = TJSONObject::parse(texts[0]);
        if (reply["type"] == "error")
            return reply["data"];
        EXPECT_EQ(reply["type"], "message");
        return reply["data"];
    }

    // A list file with its lines ended by LF (the Windows build writes CR LF).
    std::string List(const char* name)
    {
        std::string text = ReadFile(home_.AgentDir() / name);
        std::erase(text, '\r');
        return text;
    }

    TempHome home_;
    QueueMainThread main_;
    TConsentDesktop desktop_;
    std::shared_ptr<FakeConnection> conn_;
    std::shared_ptr<TSubscriberManager> mgr_;
};

} // namespace orvn::test
