/*
 * Turns the text form of a fault, such as E3:late=200:count=2, into a Fault and back, and prints
 * the help for it. One table, kItems, drives all three: a row names an item, says what kind of
 * value it takes, stores that value in a Fault and prints it again. ParseFault splits the text at
 * colons, takes an optional command first, then checks and stores item by item; rules that span
 * several items are checked at the end. The caller's Fault is written only once the whole text has
 * been accepted.
 */
#include "tqsim/fault.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "tqsim/protocol.h"

namespace tq::sim {
namespace {

// Takes plain decimal or 0x-hex, without sign or blanks, and sets *value only on success. A bare
// "0x" fails because it is too short for the prefix rule and x is no decimal digit.
bool ParseNumber(std::string_view text, std::uint32_t* value) {
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return false;
    }
    std::uint64_t v = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        v = v * base + digit;
        // Tested after every digit, so v fits 32 bits before each multiplication and the 64-bit
        // sum cannot wrap: 4294967295 passes, 4294967296 fails.
        if (v > 0xFFFFFFFFu) {
            return false;
        }
    }
    *value = static_cast<std::uint32_t>(v);
    return true;
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "E3", "e3" or "0xE3": a command byte in hex.
bool LooksLikeCommand(std::string_view text, std::uint32_t* value) {
    if (text.size() == 4 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    // Two digits are read as hex here, so "10" means 0x10, not ten. An item name made of two hex
    // digits would be taken for a command when it comes first.
    if (text.size() != 2 || !IsHexDigit(text[0]) || !IsHexDigit(text[1])) {
        return false;
    }
    return ParseNumber("0x" + std::string(text), value);
}

// Returns at least one part, even for empty text, which is why ParseFault may use items[0]
// unchecked. Empty parts are kept ("a::b" gives "a", "" and "b") so that they can be refused
// later. The parts point into the caller's text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t colon = text.find(':');
        parts.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(colon + 1);
    }
}

// Pads to two digits, so 5 becomes 0x05; FormatFault cuts off the first two characters to get a
// bare command byte.
std::string Hex(std::uint32_t value) {
    char text[16];  // "0x" and up to eight hex digits
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

using Value = FaultItem::Value;

std::optional<std::string> Decimal(std::uint32_t value) {
    return std::to_string(value);
}

// An empty string makes FormatFault print the bare item name, while nullopt leaves the item out.
std::optional<std::string> Flag(bool on) {
    return on ? std::optional<std::string>("") : std::nullopt;
}

// A value that is set is printed even when it is 0, so truncate=0 survives being printed and
// parsed again.
template <typename T>
std::optional<std::string> DecimalIf(const std::optional<T>& value) {
    return value ? Decimal(*value) : std::nullopt;
}

std::optional<std::string> HexIf(const std::optional<std::uint8_t>& value) {
    return value ? std::optional<std::string>(Hex(*value)) : std::nullopt;
}

// For fields where 0 stands for "not given"; the items printed this way are of kind kAmount, for
// which ParseFault refuses 0.
std::optional<std::string> DecimalIfSet(std::uint32_t value) {
    return value != 0 ? Decimal(value) : std::nullopt;
}

// Help descriptions are wrapped to this width, under the description's column.
constexpr std::size_t kHelpWidth = 75;
constexpr std::size_t kHelpNameIndent = 4;
constexpr std::size_t kHelpDescriptionColumn = 21;

// The fault items. A new one goes here, with its field in Fault (and Effect,
// when it changes the answer): parser, printer and help follow.
const FaultItem kItems[] = {
    {"noanswer", "", "no answer; the request is not carried out", Value::kNone, true, false,
     [](Fault& f, std::uint32_t, std::uint32_t) {
         // A setter returns the reason for refusing a value, or an empty string when it has stored
         // it.
         f.noAnswer = true;
         return std::string();
     },
     [](const Fault& f) { return Flag(f.noAnswer); }},
    {"late", "MS", "answer MS milliseconds late", Value::kAmount, true, false,
     [](Fault& f, std::uint32_t v, std::uint32_t) {
         f.lateMs = v;
         return std::string();
     },
     [](const Fault& f) { return DecimalIfSet(f.lateMs); }},
    {"station", "B", "answer with station byte B", Value::kByte, true, false,
     [](Fault& f, std::uint32_t v, std::uint32_t) {
         // ParseFault has already held kByte values to 255, so the cast loses nothing.
         f.station = static_cast<std::uint8_t>(v);
         return std::string();
     },
     [](const Fault& f) { return HexIf(f.station); }},
    {"badxor", "", "corrupt the answer's XOR byte", Value::kNone, true, false,
     [](Fault& f, std::uint32_t, std::uint32_t) {
         f.badXor = true;
         return std::string();
     },
     [](const Fault& f) { return Flag(f.badXor); }},
    {"echo", "B", "echo command byte B instead (XOR made to fit)", Value::kByte, true, false,
     [](Fault& f, std::uint32_t v, std::uint32_t) {
         f.echo = static_cast<std::uint8_t>(v);
         return std::string();
     },
     [](const Fault& f) { return HexIf(f.echo); }},
    {"status", "B", "answer status B; unless B is 0xF0 nothing is done and the data is zero",
     Value::kByte, true, false,
     [](Fault& f, std::uint32_t v, std::uint32_t) {
         f.status = static_cast<std::uint8_t>(v);
         return std::string();
     },
     [](const Fault& f) { return HexIf(f.status); }},
    {"truncate", "N", "send only the first N bytes of the answer", Value::kNumber, true, false,
     [](Fault& f, std::uint32_t v, std::uint32_t) {
         f.truncate = v;
         return std::string();
     },
     [](const Fault& f) { return DecimalIf(f.truncate); }},
    {"extra", "N", "send N bytes 0x55 after the answer", Value::kAmount, true, false,
     [](Fault& f, std::uint32_t v, std::uint32_t) {
         f.extra = v;
         return std::string();
     },
     [](const Fault& f) { return DecimalIfSet(f.extra); }},
    {"noise", "N", "send N bytes 0x55 before the answer", Value::kAmount, true, false,
     [](Fault& f, std::uint32_t v, std::uint32_t) {
         f.noise = v;
         return std::string();
     },
     [](const Fault& f) { return DecimalIfSet(f.noise); }},
    {"pause", "MS[@N]", "stop MS milliseconds after answer byte N (default 4)", Value::kPause, true,
     false,
     [](Fault& f, std::uint32_t v, std::uint32_t after) {
         f.pauseMs = v;
         f.pauseAfter = after;
         return std::string();
     },
     [](const Fault& f) {
         // The position is printed even if the text left it out, so the pause reads the same
         // whatever the default is.
         return f.pauseMs != 0 ? std::optional<std::string>(std::to_string(f.pauseMs) + "@" +
                                                            std::to_string(f.pauseAfter))
                               : std::nullopt;
     }},
    {"chunk", "K",
     "(F2) the chunk of sector K and the rest of that write are not written; acknowledged "
     "with status= (default 241) or, with noanswer, not at all",
     Value::kNumber, true, false,
     [](Fault& f, std::uint32_t v, std::uint32_t) {
         // Must be tested before the cast to a byte, which would turn 256 into sector 0.
         if (v >= kSectorCount) {
             return std::string("chunk must be a sector number 0..15");
         }
         f.chunk = static_cast<std::uint8_t>(v);
         return std::string();
     },
     [](const Fault& f) { return DecimalIf(f.chunk); }},
    {"count", "N",
     "only for the next N matching requests (chunk: N whole-card writes); without it the "
     "fault stays",
     Value::kNumber, false, false,
     [](Fault& f, std::uint32_t v, std::uint32_t) {
         if (v == 0) {
             return std::string("count must be at least 1 (leave it out for a fault that stays)");
         }
         f.count = v;
         return std::string();
     },
     [](const Fault& f) { return DecimalIf(f.count); }},
    {"remove-after", "N",
     "take the card away once N more requests (of COMMAND, if given) have been answered; "
     "stands alone",
     Value::kNumber, true, true,
     [](Fault& f, std::uint32_t v, std::uint32_t) {
         f.removeAfter = v;
         return std::string();
     },
     [](const Fault& f) { return DecimalIf(f.removeAfter); }},
};

// Names must match exactly, case included; the result points into the static table, or is null for
// an unknown name.
const FaultItem* FindItem(std::string_view name) {
    for (const FaultItem& item : kItems) {
        if (item.name == name) {
            return &item;
        }
    }
    return nullptr;
}

std::string ItemNames() {
    std::string names;
    for (const FaultItem& item : kItems) {
        names += (names.empty() ? "" : ", ") + std::string(item.name);
    }
    return names;
}

}  // namespace

std::span<const FaultItem> FaultItems() {
    return kItems;
}

std::string FaultItemsHelp() {
    std::string out;
    for (const FaultItem& item : kItems) {
        std::string line(kHelpNameIndent, ' ');
        line += item.name;
        if (!item.argument.empty()) {
            line += "=" + std::string(item.argument);
        }
        // Pads "    late=MS", 11 characters, to column 21. Taking the larger size keeps resize
        // from cutting a long name and leaves at least one blank after it.
        line.resize(std::max(kHelpDescriptionColumn, line.size() + 1), ' ');
        bool lineEmpty = true;  // no word yet after the indent
        std::string_view words = item.description;
        while (!words.empty()) {
            const std::size_t space = words.find(' ');
            const std::string_view word = words.substr(0, space);
            // Without the npos case, npos + 1 would wrap to 0 and the last word would come round
            // forever.
            words = space == std::string_view::npos ? std::string_view{} : words.substr(space + 1);
            // The extra 1 is the joining blank. The first word of a line is placed whatever its
            // length, so an overlong word does not leave an empty line before it.
            if (!lineEmpty && line.size() + 1 + word.size() > kHelpWidth) {
                out += line + "\n";
                line.assign(kHelpDescriptionColumn, ' ');
                lineEmpty = true;
            }
            line += lineEmpty ? "" : " ";
            line += word;
            lineEmpty = false;
        }
        out += line + "\n";
    }
    return out;
}

bool ParseFault(std::string_view faultText, Fault* fault, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = "fault '" + std::string(faultText) + "': " + why;
        }
        return false;
    };
    Fault f;
    std::vector<std::string_view> items = Split(faultText);
    std::size_t first = 0;
    std::uint32_t target = 0;
    // Both "any" and a text that starts with an item leave f.command at its default; only "any"
    // and a command are skipped by the item loop.
    if (items[0] == "any") {
        first = 1;
    } else if (LooksLikeCommand(items[0], &target)) {
        if (!IsKnownCommand(static_cast<std::uint8_t>(target))) {
            return fail("'" + std::string(items[0]) +
                        "' is not a command of the module (E0..EA, ED, F2)");
        }
        f.command = static_cast<int>(target);
        first = 1;
    }
    // Catches a lone "E3" or "any". Empty text gets past this, since it splits into one empty
    // part, and fails in the loop as an empty item.
    if (first == items.size()) {
        return fail("nothing to do: give at least one fault after the command");
    }

    std::vector<std::string> seen;
    bool effects = false;
    const FaultItem* alone = nullptr;  // an item that stands alone, if given
    for (std::size_t i = first; i < items.size(); ++i) {
        const std::string_view item = items[i];
        const std::size_t eq = item.find('=');
        const std::string key(item.substr(0, eq));
        const bool hasValue = eq != std::string_view::npos;
        const std::string_view text = hasValue ? item.substr(eq + 1) : std::string_view{};
        if (key.empty()) {
            return fail("empty item");
        }
        // A repeated item is refused even with the same value, so a setter runs at most once for a
        // fault.
        for (const std::string& s : seen) {
            if (s == key) {
                return fail("'" + key + "' given twice");
            }
        }
        seen.push_back(key);

        // An unknown name is read as a number item, so that its value's
        // mistakes are told before the name is.
        const FaultItem* known = FindItem(key);
        const Value kind = known != nullptr ? known->value : Value::kNumber;
        if (kind == Value::kNone) {
            if (hasValue) {
                return fail("'" + key + "' takes no value");
            }
        } else if (!hasValue) {
            // "late" fails here; "late=" counts as having a value and fails in ParseNumber, which
            // refuses empty text.
            return fail("'" + key + "' needs a value ('" + key + "=N')");
        }
        std::uint32_t value = 0;
        std::uint32_t after = f.pauseAfter;
        if (kind == Value::kPause) {
            const std::size_t at = text.find('@');
            // "50@8" gives value 50 and after 8; "50" alone keeps the default position; "50@"
            // fails because the number behind the @ is empty.
            if (!ParseNumber(text.substr(0, at), &value) ||
                (at != std::string_view::npos && !ParseNumber(text.substr(at + 1), &after))) {
                return fail("pause wants MS or MS@N, got '" + std::string(text) + "'");
            }
        } else if (kind != Value::kNone && !ParseNumber(text, &value)) {
            return fail("'" + std::string(text) + "' is not a number (decimal or 0x-hex)");
        }
        if (kind == Value::kByte && value > 0xFF) {
            return fail(key + " must be a byte value 0..255");
        }
        // Items of kind kNumber are left out of this test: truncate=0 is meaningful, as it sends
        // none of the answer.
        if ((kind == Value::kAmount || kind == Value::kPause) && value == 0) {
            return fail(key + "=0 does nothing");
        }
        if (known == nullptr) {
            return fail("unknown item '" + key + "' (see " + ItemNames() + ")");
        }
        if (const std::string why = known->set(f, value, after); !why.empty()) {
            return fail(why);
        }
        // In the table only count lacks the effect mark, so a text with nothing but count leaves
        // this false.
        effects = effects || known->effect;
        alone = known->alone ? known : alone;
    }
    if (!effects) {
        return fail("count alone does nothing: add a fault");
    }
    // The test waits until all items are read, so late=5:remove-after=3 and the reverse order both
    // fail. The command is not in seen and does not count.
    if (alone != nullptr && seen.size() != 1) {
        return fail(std::string(alone->name) + " stands alone (only a command may precede it)");
    }
    // A chunk fault given with "any" or no command is stored as F2 and prints that way.
    // FaultTable::Match depends on this, because it reads the sector from the frame without
    // looking at the command again.
    if (f.chunk) {
        if (f.command != Fault::kAnyCommand && f.command != command::WriteChunk) {
            return fail("chunk applies to F2 (write chunk) only");
        }
        f.command = command::WriteChunk;
    }
    *fault = f;
    return true;
}

// Items come out in table order, not as typed: E3:count=2:late=5 is printed as E3:late=5:count=2.
std::string FormatFault(const Fault& f) {
    std::string out = f.command == Fault::kAnyCommand
                          ? std::string("any")
                          : Hex(static_cast<std::uint32_t>(f.command)).substr(2);
    for (const FaultItem& item : kItems) {
        if (const std::optional<std::string> value = item.print(f)) {
            out += ":" + std::string(item.name) + (value->empty() ? "" : "=" + *value);
        }
    }
    return out;
}

}  // namespace tq::sim
