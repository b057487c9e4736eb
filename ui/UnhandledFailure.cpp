/*
 * Keeps one process-wide failure handler behind a mutex; a report goes to that handler first and
 * falls back to stderr when none is set or the handler throws.
 */
#include "ui/UnhandledFailure.h"

#include <cstdio>
#include <mutex>

namespace orvn {

namespace {
std::mutex g_failureMutex;
TUnhandledFailureHandler g_failureHandler;
} // namespace

void SetUnhandledFailureHandler(TUnhandledFailureHandler handler)
{
    std::lock_guard<std::mutex> lock(g_failureMutex);
    g_failureHandler = std::move(handler);
}

void ReportUnhandledFailure(std::exception_ptr failure)
{
    // Calling a copy after the lock is released lets the handler install another handler or report
    // again without deadlocking on this non-recursive mutex.
    TUnhandledFailureHandler handler;
    {
        std::lock_guard<std::mutex> lock(g_failureMutex);
        handler = g_failureHandler;
    }
    if (handler) {
        try {
            handler(failure);
            return;
        } catch (...) {
            // The handler itself failed: fall through to the plain report.
        }
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Unhandled failure: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Unhandled failure of an unknown kind\n");
    }
}

} // namespace orvn
