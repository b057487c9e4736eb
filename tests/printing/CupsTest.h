// Shared by the tests that need the private cupsd of scripts/services.d/cups.sh.
#pragma once

#include <cstdlib>
#include <unistd.h>
#include <string>

#include <gtest/gtest.h>

namespace orvn::test {

inline bool CupsAvailable()
{
    const char* flag = std::getenv("ORVN_TEST_CUPS");
    return flag && std::string(flag) == "1" && std::getenv("CUPS_SERVER");
}

// A LaserJet queue like orvn-laser (Letter at 300 dpi, printable area
// 18, 36, 594, 756) that only this test program prints to, so that its jobs
// never change the state other tests read of the shared queues. Made on first
// use, removed when the program ends; "" when lpadmin failed. Named
// "orvn-output-…" as the printer-list tests expect of such queues.
inline const std::string& OwnLaserQueue()
{
    struct Queue {
        std::string Name;
        Queue()
        {
            const std::string name = "orvn-output-" + std::to_string(::getpid()) + "-laser";
            const std::string add = "/usr/sbin/lpadmin -p " + name +
                                    " -E -v file:///dev/null -m drv:///sample.drv/laserjet.ppd >/dev/null 2>&1";
            if (std::system(add.c_str()) == 0)
                Name = name;
        }
        ~Queue()
        {
            if (!Name.empty())
                std::system(("/usr/sbin/lpadmin -x " + Name + " >/dev/null 2>&1").c_str());
        }
    };
    static const Queue queue;
    return queue.Name;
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
