#include "tests/support/VirtualDisplay_posix.h"

#include <chrono>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace orvn::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

VirtualDisplay::VirtualDisplay(const fs::path& dir)
{
    // A display number of its own: the test runs beside others. Xvfb's own
    // lock file (made exclusively) settles a race for a number: the display
    // is ours only if the lock names our Xvfb.
    for (int n = 300 + ::getpid() % 300, tries = 0; tries < 600 && name_.empty(); ++tries, n = n < 899 ? n + 1 : 300) {
        const std::string number = std::to_string(n);
        if (fs::exists("/tmp/.X11-unix/X" + number) || fs::exists("/tmp/.X" + number + "-lock"))
            continue;
        auto xvfb = std::make_unique<AgentProcess>(dir);
        xvfb->SetBinary("/usr/bin/Xvfb");
        xvfb->Start({":" + number, "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
        bool up = false;
        for (int i = 0; i < 200 && xvfb->Running(); ++i) {
            if (fs::exists("/tmp/.X11-unix/X" + number)) {
                std::ifstream lock("/tmp/.X" + number + "-lock");
                long owner = 0;
                up = (lock >> owner) && owner == static_cast<long>(xvfb->Pid());
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        if (!up) {
            xvfb->Kill();
            continue;
        }
        xvfb_ = std::move(xvfb);
        name_ = ":" + number;
    }
}

} // namespace orvn::test
