#pragma once
// The faults in force and how they apply to each request: which match it,
// what they do to it together, how their counts run down, and what the
// module's answer becomes under them.

#include <cstddef>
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

// Whether the module carries the request out: not when a chunk fault fires
// (the chunk is lost whatever the acknowledgement says) nor when the plan
// answers a failure status (nothing is done, the data is zero).
bool CarriesOut(const Plan& plan);

// The module's answer as the plan sends it.
struct Answer {
    std::vector<std::uint8_t> wire;  // noise, the frame as changed, padding
    std::uint8_t status = 0;         // the status byte answered
    std::size_t pauseAt = SIZE_MAX;  // the wire byte the pause comes before
    std::uint32_t pauseMs = 0;
};

// `frame` is the module's whole answer frame (its XOR byte is made here): for
// a request carried out, with the card's status and data; for one that is
// not (CarriesOut), with zero data, the plan giving its status.
Answer ShapeAnswer(const Plan& plan, std::vector<std::uint8_t> frame);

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
