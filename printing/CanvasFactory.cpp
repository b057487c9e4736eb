/*
 * Keeps one process-wide factory pointer in an atomic, so registration and lookup may run on
 * different threads without a data race.
 */
#include "printing/CanvasFactory.h"

#include <atomic>

namespace orvn {

namespace {

std::atomic<TPdfCanvasFactory>& Factory()
{
    static std::atomic<TPdfCanvasFactory> factory{nullptr};
    return factory;
}

} // namespace

void RegisterCanvasFactory(TPdfCanvasFactory factory)
{
    Factory().store(factory);
}

TPdfCanvasFactory RegisteredCanvasFactory()
{
    return Factory().load();
}

} // namespace orvn
