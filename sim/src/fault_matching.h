#pragma once
// The faults in force and how they apply to each request: which match it,
// what they do to it together, and how their counts run down.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tqsim/fault.h"

namespace tq::sim {

// What the faults matching one request do to it.
struct Plan : Effect {
    bool chunkFail = false;   // a chunk fault fired: the chunk is not written
    bool removeCard = false;  // a remove-after fault ran out with this request
    std::string faults;       // the matching faults, for the trace
};

// Not thread-safe: the simulator holds its lock around every call.
class FaultTable {
  public:
    void Add(const Fault& fault);
    void Clear();
    // The faults in force, with the counts they have left.
    std::vector<Fault> List() const;
    // The plan for a request frame. Each matching fault uses up one of its
    // count; the ones that have run out are dropped.
    Plan Match(std::span<const std::uint8_t> frame);

  private:
    struct Active {
        Fault fault;
        bool tripped = false;  // a chunk fault has fired in the current write pass
    };
    std::vector<Active> faults_;
};

}  // namespace tq::sim
