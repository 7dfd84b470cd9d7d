#include "link/serial_port.h"

namespace tq {
namespace {

struct PortTableInit {
    PortTableInit() {
        for (PortHandle& entry : PortTable) {
            entry = kNoPort;
        }
    }
};

}  // namespace

PortHandle PortTable[kPortTableSize];
std::uint16_t CurrentPort = 0;

// Runs during static initialisation, before any export can be called.
static PortTableInit portTableInit;

PortHandle CurrentPortHandle() {
    if (CurrentPort >= kPortTableSize) {
        return kNoPort;
    }
    return PortTable[CurrentPort];
}

}  // namespace tq
