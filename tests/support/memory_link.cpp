/*
 * Stands in for a reader port in memory. Each successful write is recorded and passed to the
 * respond script, whose answer is queued for later reads. BoundMemoryLink puts such a link into
 * the library's globals for its own lifetime.
 */
#include "memory_link.h"

#include <algorithm>

namespace tq::testing {

Bytes Frame(std::uint8_t station, std::uint8_t command, std::uint8_t status, const Bytes& data) {
    Bytes frame(4 + data.size() + 1);
    frame[0] = 0xAA;
    frame[1] = station;
    frame[2] = command;
    frame[3] = status;
    std::copy(data.begin(), data.end(), frame.begin() + 4);
    std::uint8_t check = 0;
    // Starts at the command, so the station is not covered: command E4 with status F0 and no data
    // closes with 14.
    for (std::size_t i = 2; i + 1 < frame.size(); ++i) {
        check ^= frame[i];
    }
    frame.back() = check;
    return frame;
}

std::uint32_t MemoryLink::WritePort(const std::uint8_t* data, std::uint16_t length) {
    // A write discards unread input, as the real port's purge does.
    input.clear();
    // A write made to fail is neither recorded nor answered, but has already emptied the input.
    if (failWrites > 0) {
        --failWrites;
        return 0;
    }
    Bytes request(data, data + length);
    written.push_back(request);
    if (respond) {
        const Bytes answer = respond(request);
        input.insert(input.end(), answer.begin(), answer.end());
    }
    return length;
}

std::uint32_t MemoryLink::ReadPort(std::uint8_t* buffer, std::uint16_t length) {
    // Never waits: a short queue gives a short count, an empty one 0.
    const std::size_t count = std::min<std::size_t>(length, input.size());
    std::copy_n(input.begin(), count, buffer);
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(count));
    return static_cast<std::uint32_t>(count);
}

bool MemoryLink::PurgePort() {
    ++purges;
    input.clear();
    return true;
}

BoundMemoryLink::BoundMemoryLink()
    : savedReader_(BoundReader), savedCurrent_(CurrentPort), savedEntry_(PortTable[0]) {
    BoundReader = &link;
    CurrentPort = 0;
#ifdef _WIN32
    PortTable[0] = reinterpret_cast<PortHandle>(static_cast<std::intptr_t>(0x7777));
#else
    PortTable[0] = 0x7777;  // never used for I/O: the link overrides it
#endif
}

// Runs before the link member is destroyed, so BoundReader is not left pointing at it. Nested
// bindings must end in reverse order.
BoundMemoryLink::~BoundMemoryLink() {
    BoundReader = savedReader_;
    CurrentPort = savedCurrent_;
    PortTable[0] = savedEntry_;
}

}  // namespace tq::testing
