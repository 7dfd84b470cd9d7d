// Port backend for the fuzzers, linked in place of the platform backend:
// every port number in range opens without a device, and nothing sleeps, so
// that one input runs in microseconds. The byte I/O belongs to the
// in-memory link a fuzzer binds; the base operations report a dead port.

#include "link/os/serial_os.h"
#include "link/serial_port.h"

namespace tq {
namespace {

constexpr PortHandle kFuzzPort = 0x7A7A;

}  // namespace

namespace os {

PortHandle OpenSerial(int /*index*/, std::uint32_t /*baudRate*/) {
    return kFuzzPort;
}

bool CloseSerial(int /*index*/, PortHandle /*handle*/) {
    return true;
}

std::uint32_t WriteSerial(PortHandle /*handle*/, const std::uint8_t* /*data*/,
                          std::uint16_t /*length*/) {
    return 0;
}

std::uint32_t ReadSerial(PortHandle /*handle*/, std::uint8_t* /*buffer*/,
                         std::uint16_t /*length*/) {
    return 0;
}

std::uint32_t QueuedBytes(PortHandle /*handle*/) {
    return 0;
}

bool PurgeSerial(PortHandle /*handle*/) {
    return false;
}

}  // namespace os

void SleepMs(std::uint32_t /*milliseconds*/) {}

}  // namespace tq
