/*
 * Keeps one handle per port number in PortTable and sends open, close and byte I/O to the platform
 * calls in os. CurrentPort selects the port for all of them, so it must be set before OpenPort,
 * and ClosePort moves it as a side effect. With an empty entry, the CCommunication operations
 * return 0 or false without reaching the platform.
 */
#include "link/serial_port.h"

#include "link/os/serial_os.h"

namespace tq {
namespace {

// Static storage starts out zeroed, so the empty marker is written explicitly and the tests
// against kNoPort hold whatever its value.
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

bool OpenPort(std::uint32_t baudRate) {
    if (CurrentPort >= kPortTableSize) {
        return false;
    }
    // The existing handle is kept, so a different baudRate has no effect until the port is closed.
    if (PortTable[CurrentPort] != kNoPort) {
        return true;
    }
    const PortHandle handle = os::OpenSerial(CurrentPort, baudRate);
    PortTable[CurrentPort] = handle;
    return handle != kNoPort;
}

bool ClosePort(std::uint16_t portNumber) {
    CurrentPort = static_cast<std::uint16_t>(portNumber - 1);
    const PortHandle handle = CurrentPortHandle();
    // When the close fails, the entry keeps its handle, so the port still counts as open and a
    // later ClosePort can try again.
    if (handle == kNoPort || !os::CloseSerial(CurrentPort, handle)) {
        return false;
    }
    PortTable[CurrentPort] = kNoPort;
    return true;
}

std::uint32_t CCommunication::WritePort(const std::uint8_t* data, std::uint16_t length) {
    const PortHandle handle = CurrentPortHandle();
    return handle == kNoPort ? 0 : os::WriteSerial(handle, data, length);
}

std::uint32_t CCommunication::ReadPort(std::uint8_t* buffer, std::uint16_t length) {
    const PortHandle handle = CurrentPortHandle();
    return handle == kNoPort ? 0 : os::ReadSerial(handle, buffer, length);
}

std::uint32_t CCommunication::BytesQueued() {
    const PortHandle handle = CurrentPortHandle();
    return handle == kNoPort ? 0 : os::QueuedBytes(handle);
}

bool CCommunication::PurgePort() {
    const PortHandle handle = CurrentPortHandle();
    return handle != kNoPort && os::PurgeSerial(handle);
}

}  // namespace tq
