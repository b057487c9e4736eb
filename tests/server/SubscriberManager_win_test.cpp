// The Windows dispatcher's own request type, through the real query handler.
#include <gtest/gtest.h>

#include "core/MainThread.h"
#include "server/MiscHandler.h"
#include "server/SubscriberManager.h"
#include "tests/support/FakeConnection.h"

using namespace orvn;
using orvn::test::FakeConnection;

TEST(WindowsDispatcher, GetAppInstancesIsAnsweredWithAnEmptyObjectThenLast)
{
    QueueMainThread main;
    SetMainThread(&main);
    RegisterMiscHandler();
    auto conn = std::make_shared<FakeConnection>();
    auto mgr = TSubscriberManager::Create(nullptr, conn, nullptr);
    EXPECT_EQ(mgr->GetMessageType(TJSONObject{{"type", "get_app_instances"}}), jtGetAppInstances);
    EXPECT_EQ(mgr->GetMessageType(TJSONObject{{"type", "Get_App_Instances"}}), jtInvalid);

    conn->ReceiveText(R"({"id": "9", "type": "get_app_instances", "data": "{}"})");
    main.ProcessPending();
    EXPECT_EQ(conn->Texts(), (std::vector<std::string>{R"({"id":"9","type":"message","data":{}})",
                                                        R"({"id":"9","type":"message","last":true})"}));
    EXPECT_TRUE(mgr->LiveIds().empty());
    conn->Close();
    mgr.reset();
    SetMainThread(nullptr);
}
