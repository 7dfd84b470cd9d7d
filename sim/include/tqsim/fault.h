#pragma once
// Faults the simulated module can be told to commit, and their compact text
// form used on the command line and the control input.
//
// FAULT := [TARGET ":"] ITEM {":" ITEM}
// TARGET: a command byte in hex (E3, e3, 0xE3) or "any" (the default).
// ITEMs (numbers are decimal or 0x-hex):
//   noanswer        no answer at all; the request is not carried out
//   late=MS         answer MS milliseconds later than usual
//   station=B       send station byte B instead of ours
//   badxor          corrupt the XOR byte of the answer
//   echo=B          echo command byte B (the XOR is made to fit it)
//   status=B        answer status byte B; a status other than 0xF0 means
//                   the command was not carried out and the data is zero
//   truncate=N      send only the first N bytes of the answer
//   extra=N         send N bytes 0x55 after the answer
//   noise=N         send N bytes 0x55 before the answer
//   pause=MS[@N]    stop for MS milliseconds after answer byte N (default 4)
//   chunk=K         (F2) the chunk for sector K and the later chunks of the
//                   same pass are not written; they are acknowledged with
//                   status= (default 241) or, with noanswer, not at all
//   count=N         apply to the next N matching requests (for a chunk
//                   fault: N write passes), then expire; default: for good
//   remove-after=N  take the card away once N more matching requests have
//                   been handled; stands alone (only a TARGET may precede it)
// Examples: E3:status=243:count=3   ED:late=200   F2:chunk=5:status=241
//           any:noanswer            remove-after=10   E0:pause=100@2

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tq::sim {

// What faults do to the answer of a request. A fault carries one; the plan
// for a request is the effects of every fault matching it, taken together.
struct Effect {
    bool noAnswer = false;
    std::uint32_t lateMs = 0;
    std::optional<std::uint8_t> station;
    bool badXor = false;
    std::optional<std::uint8_t> echo;
    std::optional<std::uint8_t> status;
    std::optional<std::uint32_t> truncate;
    std::uint32_t extra = 0;
    std::uint32_t noise = 0;
    std::uint32_t pauseMs = 0;
    std::uint32_t pauseAfter = 4;

    bool operator==(const Effect&) const = default;
};

struct Fault : Effect {
    static constexpr int kAnyCommand = -1;

    int command = kAnyCommand;           // request command byte it applies to
    std::optional<std::uint32_t> count;  // requests (chunk: passes) left; empty: for good
    std::optional<std::uint8_t> chunk;
    std::optional<std::uint32_t> removeAfter;

    bool operator==(const Fault&) const = default;
};

inline constexpr std::uint8_t kFillByte = 0x55;            // noise and extra bytes
inline constexpr std::uint8_t kDefaultChunkStatus = 0xF1;  // failing chunk without status=

// Parses FAULT into *fault; on a syntax error returns false and explains in *error.
bool ParseFault(std::string_view faultText, Fault* fault, std::string* error);

// The canonical text of a fault; ParseFault reads it back to the same fault.
// (A chunk fault that has used up its count but is still failing the rest
// of its write pass shows count=0, which is not a valid fault text.)
std::string FormatFault(const Fault& fault);

}  // namespace tq::sim
