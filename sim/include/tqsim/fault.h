#pragma once
// Faults the simulated module can be told to commit, and their compact text
// form used on the command line and the control input.
//
// FAULT := [TARGET ":"] ITEM {":" ITEM}
// TARGET: a command byte in hex (E3, e3, 0xE3) or "any" (the default).
// ITEM: NAME or NAME=VALUE, one of FaultItems() below (numbers are decimal
// or 0x-hex); `tqsim --help` lists them from the same table.
// Examples: E3:status=243:count=3   ED:late=200   F2:chunk=5:status=241
//           any:noanswer            remove-after=10   E0:pause=100@2

#include <cstdint>
#include <optional>
#include <span>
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

// One ITEM of the fault text: the parser, the printer, the unknown-item
// message and tqsim's help are all made from the table of these.
struct FaultItem {
    // How the value after '=' is read: none at all, any number, a byte, a
    // number other than 0 (0 would do nothing), or pause's MS[@N].
    enum class Value { kNone, kNumber, kByte, kAmount, kPause };

    std::string_view name;
    std::string_view argument;     // the value's name in the help ("MS"); empty for kNone
    std::string_view description;  // one line; the help wraps it
    Value value;
    bool effect;  // false for an item that only says how long the fault lasts (count)
    bool alone;   // only a TARGET may go with it
    // Stores the value (for kPause, `after` is the @N) into the fault; an
    // empty answer or the reason the value is refused.
    std::string (*set)(Fault& fault, std::uint32_t value, std::uint32_t after);
    // The item's text after "NAME=" in the canonical form, "" for an item
    // without a value, nothing when the fault does not carry the item.
    std::optional<std::string> (*print)(const Fault& fault);
};

// Every item, in the order of the help and of the canonical text.
std::span<const FaultItem> FaultItems();

// The items as tqsim's help lists them: a line per item ("    late=MS ..."),
// longer descriptions wrapped under the first.
std::string FaultItemsHelp();

// Parses FAULT into *fault; on a syntax error returns false and explains in *error.
bool ParseFault(std::string_view faultText, Fault* fault, std::string* error);

// The canonical text of a fault; ParseFault reads it back to the same fault.
// (A chunk fault that has used up its count but is still failing the rest
// of its write pass shows count=0, which is not a valid fault text.)
std::string FormatFault(const Fault& fault);

}  // namespace tq::sim
