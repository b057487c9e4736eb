/*
 * Keeps one process-wide, unowned desktop pointer; SetDesktop must supply it before GetDesktop,
 * which throws while it is null.
 */
#include "core/Desktop.h"

#include <atomic>
#include <stdexcept>

namespace orvn {

namespace {
std::atomic<Desktop*> g_desktop{nullptr};
}

Desktop& GetDesktop()
{
    Desktop* d = g_desktop.load();
    if (!d)
        throw std::logic_error("desktop not set");
    return *d;
}

void SetDesktop(Desktop* desktop) { g_desktop.store(desktop); }

} // namespace orvn
