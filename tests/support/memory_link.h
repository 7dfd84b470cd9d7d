#pragma once
// An in-memory reader link: records every frame the library writes and
// answers from a script, so protocol code runs without a port.

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "link/reader.h"

namespace tq::testing {

using Bytes = std::vector<std::uint8_t>;

// A response frame with the XOR closing over bytes 2..end.
Bytes Frame(std::uint8_t station, std::uint8_t command, std::uint8_t status,
            const Bytes& data = {});

class MemoryLink : public CRW_TK5Pro {
  public:
    // Called with each written frame; returns the bytes the "reader" sends back.
    std::function<Bytes(const Bytes& request)> respond;
    std::vector<Bytes> written;
    std::deque<std::uint8_t> input;
    int purges = 0;
    int failWrites = 0;  // the next n writes fail

    std::uint32_t WritePort(const std::uint8_t* data, std::uint16_t length) override;
    std::uint32_t ReadPort(std::uint8_t* buffer, std::uint16_t length) override;
    std::uint32_t BytesQueued() override { return static_cast<std::uint32_t>(input.size()); }
    bool PurgePort() override;
};

// Binds a MemoryLink as the library's reader and marks port 1 as open, and
// undoes both afterwards.
class BoundMemoryLink {
  public:
    BoundMemoryLink();
    ~BoundMemoryLink();
    MemoryLink link;

  private:
    CRW_TK5Pro* savedReader_;
    std::uint16_t savedCurrent_;
    PortHandle savedEntry_;
};

}  // namespace tq::testing
