#include "tests/support/VirtualDisplay_posix.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace orvn::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The pid a display's lock file names, or 0.
long LockOwner(const std::string& number)
{
    std::ifstream lock("/tmp/.X" + number + "-lock");
    long owner = 0;
    return (lock >> owner) ? owner : 0;
}

// A lock left by an X server that was killed (its pid is gone) does not hold
// the number: the X server takes such a lock over, and so may we.
bool NumberTaken(const std::string& number)
{
    if (!fs::exists("/tmp/.X" + number + "-lock"))
        return false;
    const long owner = LockOwner(number);
    return owner <= 0 || ::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH;
}

} // namespace

VirtualDisplay::VirtualDisplay(const fs::path& dir)
{
    // A display number of its own: the test runs beside others. Xvfb's own
    // lock file (made exclusively) settles a race for a number: the display
    // is ours only if the lock names our Xvfb.
    for (int n = 300 + ::getpid() % 300, tries = 0; tries < 600 && name_.empty(); ++tries, n = n < 899 ? n + 1 : 300) {
        const std::string number = std::to_string(n);
        if (NumberTaken(number))
            continue;
        auto xvfb = std::make_unique<AgentProcess>(dir);
        xvfb->SetBinary("/usr/bin/Xvfb");
        xvfb->Start({":" + number, "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
        bool up = false;
        for (int i = 0; i < 200 && xvfb->Running() && !up; ++i) {
            up = LockOwner(number) == static_cast<long>(xvfb->Pid()) && fs::exists("/tmp/.X11-unix/X" + number);
            if (!up)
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

VirtualDisplay::~VirtualDisplay()
{
    // Asked to end, the X server removes its lock and socket; killed, it
    // would leave them behind for every later test to step over.
    if (xvfb_ && xvfb_->Running()) {
        ::kill(xvfb_->Pid(), SIGTERM);
        xvfb_->Wait(std::chrono::seconds(5));
    }
}

} // namespace orvn::test
