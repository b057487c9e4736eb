// One real agent for a whole test suite: a private temporary folder, the
// test pages' origin on its allow list, and this program's own queue of the
// private cupsd to print to.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/printing/CupsTest.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/FreePort.h"

namespace orvn::test {

class OwnQueueAgentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!CupsAvailable() || OwnLaserQueue().empty())
            return;
        tmp_ = new TempDir;
        agent_ = new AgentProcess;
        port_ = FreePort();
        agent_->WriteConfig({{"Port", std::to_string(port_)}});
        agent_->WriteAllowList("localhost:8000\n");
        agent_->SetEnv("TMPDIR", tmp_->Str());
        agent_->Start({"-d"});
        started_ = agent_->WaitListening(port_);
    }
    static void TearDownTestSuite()
    {
        delete agent_;
        delete tmp_;
        agent_ = nullptr;
        tmp_ = nullptr;
    }
    // For SetUp: the private cupsd, the queue and the agent are there.
    void SetUp() override
    {
        ORVN_REQUIRE_CUPS();
        ASSERT_FALSE(OwnLaserQueue().empty()) << "lpadmin could not make this test's queue";
        ASSERT_TRUE(started_) << agent_->Stderr();
    }

    // The printer JSON of the queue: Letter at 300 dpi, printable area (18, 36, 594, 756).
    static std::string Laser() { return R"({"type":1,"name":")" + OwnLaserQueue() + R"("})"; }

    static inline TempDir* tmp_ = nullptr;
    static inline AgentProcess* agent_ = nullptr;
    static inline uint16_t port_ = 0;
    static inline bool started_ = false;
};

} // namespace orvn::test
