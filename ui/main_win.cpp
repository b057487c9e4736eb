#include "ui/main.h"

namespace orvn {

// A GUI program: its standard output goes nowhere the user sees.
const bool kAnswersOnAConsole = false;

} // namespace orvn
