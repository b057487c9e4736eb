// Shared by the tests that need the private cupsd of scripts/services.d/cups.sh.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace orvn::test {

inline bool CupsAvailable()
{
    const char* flag = std::getenv("ORVN_TEST_CUPS");
    return flag && std::string(flag) == "1" && std::getenv("CUPS_SERVER");
}

} // namespace orvn::test

// Fails (does not skip) the test when the private cupsd is not running.
#define ORVN_REQUIRE_CUPS()                                                                                  \
    do {                                                                                                     \
        if (!::orvn::test::CupsAvailable()) {                                                                \
            FAIL() << "needs the private cupsd started by scripts/test-services.sh (ORVN_TEST_CUPS=1 and "    \
                      "CUPS_SERVER); run the test through scripts/test.sh or start_services";                \
        }                                                                                                    \
    } while (0)
