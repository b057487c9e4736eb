// A dispatcher on a fake connection with a queue main thread, for the channel
// handlers' tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/MainThread.h"
#include "server/SubscriberManager.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TestEnv.h"

namespace orvn::test {

class ChannelTest : public ::testing::Test {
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
        // Calls the channels posted before they closed run now and do nothing.
        main_.RunUntil([] { return false; }, std::chrono::milliseconds(20));
        SetMainThread(nullptr);
    }

    void AllowOnly(const std::string& entries) { WriteFile(home_.AgentDir() / "allow_list", entries); }

    // A request envelope with "data" as JSON text, as pages send it.
    void Send(const std::string& id, const std::string& type, const TJSONObject& data)
    {
        TJSONObject message = TJSONObject::object();
        message["id"] = id;
        message["type"] = type;
        message["data"] = data.dump();
        conn_->ReceiveText(message.dump());
    }

    // Runs the main thread until count envelopes came since the last Take (or
    // the time is up), and hands them over.
    std::vector<TJSONObject> Take(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        main_.RunUntil([&] { return conn_->Texts().size() >= count; }, timeout);
        std::vector<TJSONObject> out;
        for (const std::string& text : conn_->Texts())
            out.push_back(TJSONObject::parse(text));
        conn_->ClearFrames();
        return out;
    }
    // Runs the main thread for ms and hands over what came meanwhile.
    std::vector<TJSONObject> Quiet(int ms)
    {
        main_.RunUntil([] { return false; }, std::chrono::milliseconds(ms));
        return Take(0, std::chrono::milliseconds(0));
    }

    static std::string Last(const std::string& id) { return R"({"id":")" + id + R"(","type":"message","last":true})"; }
    static std::string ErrorOf(const std::string& id, const std::string& text)
    {
        TJSONObject e = TJSONObject::object();
        e["id"] = id;
        e["type"] = "error";
        e["data"] = text;
        return e.dump();
    }
    static std::string MessageOf(const std::string& id, const TJSONObject& data)
    {
        TJSONObject e = TJSONObject::object();
        e["id"] = id;
        e["type"] = "message";
        e["data"] = data;
        return e.dump();
    }
    static std::vector<std::string> Dumps(const std::vector<TJSONObject>& list)
    {
        std::vector<std::string> out;
        for (const auto& j : list)
            out.push_back(j.dump());
        return out;
    }

    TempHome home_;
    QueueMainThread main_;
    std::shared_ptr<FakeConnection> conn_;
    std::shared_ptr<TSubscriberManager> mgr_;
};

} // namespace orvn::test
