// Kept apart: <asm/termbits.h> (termios2, any rate) cannot share a file with
// <termios.h>.

#include "line_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace tq::sim {

std::uint32_t HostLineSpeed(int master) {
    termios2 tio{};
    if (ioctl(master, TCGETS2, &tio) != 0) {
        return 0;
    }
    return tio.c_ospeed;
}

}  // namespace tq::sim
