/*
 * Reads and changes a terminal's line speeds through the kernel's termios2, whose speed fields
 * hold plain bits per second.
 */
#include "devices/LazSerialTermios2.h"

#include <cerrno>

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace orvn {

int SetCustomBaudRate(int fd, uint32_t baud)
{
    struct termios2 t;
    // The current settings are the base, so frame and flow control go back unchanged.
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return errno;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    // BOTHER makes the kernel take the rate from the two fields below.
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (::ioctl(fd, TCSETS2, &t) != 0)
        return errno;
    return 0;
}

bool GetLineBaudRate(int fd, uint32_t& input, uint32_t& output)
{
    struct termios2 t;
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return false;
    input = t.c_ispeed;
    output = t.c_ospeed;
    return true;
}

} // namespace orvn
