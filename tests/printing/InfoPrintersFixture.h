// What the printer-information tests of both platforms stand on: the handler
// registered, a dispatcher over a fake connection with the printers watcher,
// a queue main thread and a home of their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/MainThread.h"
#include "printing/InfoPrintersHandler.h"
#include "printing/PrintersWatcher.h"
#include "server/SubscriberManager.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/TestEnv.h"

namespace orvn::test {

inline std::string Request(const std::string& id, const std::string& type, const TJSONObject& data)
{
    TJSONObject message = TJSONObject::object();
    message["id"] = id;
    message["type"] = type;
    message["data"] = data.dump();
    return message.dump();
}

class InfoPrintersFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterInfoPrintersHandler(); }

    void SetUp() override
    {
        SetMainThread(&main_);
        conn_ = std::make_shared<FakeConnection>();
        mgr_ = TSubscriberManager::Create(nullptr, conn_, nullptr);
        mgr_->Parts.Set(watcher_);
    }
    void TearDown() override
    {
        mgr_.reset();
        conn_.reset();
        SetMainThread(nullptr);
    }

    // The texts sent in answer to one message.
    std::vector<std::string> AnswerTexts(const std::string& id, const std::string& type, const TJSONObject& data)
    {
        conn_->ClearFrames();
        conn_->ReceiveText(Request(id, type, data));
        return conn_->Texts();
    }

    TempHome home_;
    QueueMainThread main_;
    std::shared_ptr<TPrintersWatcher> watcher_ = std::make_shared<TPrintersWatcher>(nullptr);
    std::shared_ptr<FakeConnection> conn_;
    std::shared_ptr<TSubscriberManager> mgr_;
};

} // namespace orvn::test
