#include "ui/main.h"

namespace orvn {

const bool kAnswersOnAConsole = true;

} // namespace orvn
