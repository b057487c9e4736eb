// The Linux store without a session bus.
#include "core/SecretStore.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/BrillTypes.h"
#include "tests/support/TestEnv.h"

namespace {

using orvn::TSecretResult;
using orvn::test::TempHome;

// Run in a child process: the session bus connection of this process must
// not be reused.
TEST(SecretStoreDeathTest, WithoutASessionBusReadsAnswerNoServiceAndWritesRaise)
{
    // The threadsafe style runs the test binary afresh for the child instead of only forking it,
    // so a bus connection opened earlier in this process does not carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempHome home;
    // The child reports through stderr, and the pattern is matched against that text. "state=2" is
    // the number behind r.State, so reordering the values of that enum breaks this test.
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvn-no-bus", 1);
            auto store = orvn::CreateSecretStore();
            TSecretResult r = store->Get("ProxyPass");
            std::fprintf(stderr, "state=%d error=%s\n", static_cast<int>(r.State), r.Error.empty() ? "none" : "set");
            int thrown = 0;
            try {
                store->Set("ProxyPass", "x");
            } catch (const orvn::Exception& e) {
                // Adds one only if the message mentions "secret". Set raising with another text
                // leaves the total at 1, and the "thrown=2" pattern no longer matches.
                thrown += std::string(e.what()).find("secret") != std::string::npos;
            }
            try {
                store->Delete("ProxyPass");
            } catch (const orvn::Exception&) {
                ++thrown;
            }
            std::fprintf(stderr, "thrown=%d\n", thrown);
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "state=2 error=set\nthrown=2");
}

} // namespace
