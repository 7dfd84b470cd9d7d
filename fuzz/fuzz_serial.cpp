// Port backend for the fuzzers, linked in place of the platform backend:
// every port number in range opens without a device, and nothing sleeps, so
// that one input runs in microseconds. The byte I/O belongs to the
// in-memory link a fuzzer binds; the base operations report a dead port.

#include "link/serial_port.h"

namespace tq {
namespace {

constexpr PortHandle kFuzzPort = 0x7A7A;

}  // namespace

bool OpenPort(std::uint32_t /*baudRate*/) {
    if (CurrentPort >= kPortTableSize) {
        return false;
    }
    if (PortTable[CurrentPort] == kNoPort) {
        PortTable[CurrentPort] = kFuzzPort;
    }
    return true;
}

bool ClosePort(std::uint16_t portNumber) {
    CurrentPort = static_cast<std::uint16_t>(portNumber - 1);
    if (CurrentPort >= kPortTableSize || PortTable[CurrentPort] == kNoPort) {
        return false;
    }
    PortTable[CurrentPort] = kNoPort;
    return true;
}

void SleepMs(std::uint32_t /*milliseconds*/) {}

std::uint32_t CCommunication::WritePort(const std::uint8_t* /*data*/, std::uint16_t /*length*/) {
    return 0;
}

std::uint32_t CCommunication::ReadPort(std::uint8_t* /*buffer*/, std::uint16_t /*length*/) {
    return 0;
}

std::uint32_t CCommunication::BytesQueued() {
    return 0;
}

bool CCommunication::PurgePort() {
    return false;
}

}  // namespace tq
