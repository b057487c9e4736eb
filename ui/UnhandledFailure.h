// Where a failure goes that escapes a posted call or a window event of the
// agent's own (tray menu clicks): the main form installs its handler of
// unexpected failures here. Without one the failure is written to stderr.
#pragma once

#include <exception>
#include <functional>

namespace orvn {

using TUnhandledFailureHandler = std::function<void(std::exception_ptr)>;
void SetUnhandledFailureHandler(TUnhandledFailureHandler handler);
void ReportUnhandledFailure(std::exception_ptr failure);

} // namespace orvn
