// Line speeds in bits per second, also the ones without a speed constant
// (Linux termios2 with BOTHER). Kept apart from <termios.h>, whose struct
// termios clashes with the kernel's.
#pragma once

#include <cstdint>

namespace orvn {

// Sets the input and output speed of the open terminal fd; 0 or the errno.
int SetCustomBaudRate(int fd, uint32_t baud);
// The input and output speed of the open terminal fd; false when it cannot be read.
bool GetLineBaudRate(int fd, uint32_t& input, uint32_t& output);

} // namespace orvn
