#pragma once
#include <cstdint>

namespace orvn::test {

// A TCP port on 127.0.0.1 that was free when asked for and that no other
// FreePort caller, in this process or another, gets while this process lives.
// The agents under test bind it seconds later (a Wine start takes that long),
// so a port merely bound and released could be taken by then.
uint16_t FreePort();

} // namespace orvn::test
