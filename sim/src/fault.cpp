#include "tqsim/fault.h"

#include <cstdio>
#include <vector>

#include "tqsim/protocol.h"

namespace tq::sim {
namespace {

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
    if (text.size() != 2 || !IsHexDigit(text[0]) || !IsHexDigit(text[1])) {
        return false;
    }
    return ParseNumber("0x" + std::string(text), value);
}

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

std::string Hex(std::uint32_t value) {
    char text[16];  // "0x" and up to eight hex digits
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

}  // namespace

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
    if (first == items.size()) {
        return fail("nothing to do: give at least one fault after the command");
    }

    std::vector<std::string> seen;
    bool effects = false;
    for (std::size_t i = first; i < items.size(); ++i) {
        const std::string_view item = items[i];
        const std::size_t eq = item.find('=');
        const std::string key(item.substr(0, eq));
        const bool hasValue = eq != std::string_view::npos;
        const std::string_view text = hasValue ? item.substr(eq + 1) : std::string_view{};
        if (key.empty()) {
            return fail("empty item");
        }
        for (const std::string& s : seen) {
            if (s == key) {
                return fail("'" + key + "' given twice");
            }
        }
        seen.push_back(key);

        if (key == "noanswer" || key == "badxor") {
            if (hasValue) {
                return fail("'" + key + "' takes no value");
            }
            (key == "noanswer" ? f.noAnswer : f.badXor) = true;
            effects = true;
            continue;
        }
        if (!hasValue) {
            return fail("'" + key + "' needs a value ('" + key + "=N')");
        }
        std::uint32_t value = 0;
        std::uint32_t after = f.pauseAfter;
        if (key == "pause") {
            const std::size_t at = text.find('@');
            if (!ParseNumber(text.substr(0, at), &value) ||
                (at != std::string_view::npos && !ParseNumber(text.substr(at + 1), &after))) {
                return fail("pause wants MS or MS@N, got '" + std::string(text) + "'");
            }
        } else if (!ParseNumber(text, &value)) {
            return fail("'" + std::string(text) + "' is not a number (decimal or 0x-hex)");
        }
        const bool byteValue = key == "station" || key == "echo" || key == "status";
        if (byteValue && value > 0xFF) {
            return fail(key + " must be a byte value 0..255");
        }
        const bool amount = key == "late" || key == "extra" || key == "noise" || key == "pause";
        if (amount && value == 0) {
            return fail(key + "=0 does nothing");
        }
        if (key == "late") {
            f.lateMs = value;
        } else if (key == "station") {
            f.station = static_cast<std::uint8_t>(value);
        } else if (key == "echo") {
            f.echo = static_cast<std::uint8_t>(value);
        } else if (key == "status") {
            f.status = static_cast<std::uint8_t>(value);
        } else if (key == "truncate") {
            f.truncate = value;
        } else if (key == "extra") {
            f.extra = value;
        } else if (key == "noise") {
            f.noise = value;
        } else if (key == "pause") {
            f.pauseMs = value;
            f.pauseAfter = after;
        } else if (key == "chunk") {
            if (value >= kSectorCount) {
                return fail("chunk must be a sector number 0..15");
            }
            f.chunk = static_cast<std::uint8_t>(value);
        } else if (key == "count") {
            if (value == 0) {
                return fail("count must be at least 1 (leave it out for a fault that stays)");
            }
            f.count = value;
            continue;
        } else if (key == "remove-after") {
            f.removeAfter = value;
        } else {
            return fail("unknown item '" + key +
                        "' (see noanswer, late, station, badxor, echo, status, truncate, extra, "
                        "noise, pause, chunk, count, remove-after)");
        }
        effects = true;
    }
    if (!effects) {
        return fail("count alone does nothing: add a fault");
    }
    if (f.removeAfter && seen.size() != 1) {
        return fail("remove-after stands alone (only a command may precede it)");
    }
    if (f.chunk) {
        if (f.command != Fault::kAnyCommand && f.command != command::WriteChunk) {
            return fail("chunk applies to F2 (write chunk) only");
        }
        f.command = command::WriteChunk;
    }
    *fault = f;
    return true;
}

std::string FormatFault(const Fault& f) {
    std::string out = f.command == Fault::kAnyCommand
                          ? std::string("any")
                          : Hex(static_cast<std::uint32_t>(f.command)).substr(2);
    auto add = [&out](const std::string& item) { out += ":" + item; };
    if (f.noAnswer) {
        add("noanswer");
    }
    if (f.lateMs != 0) {
        add("late=" + std::to_string(f.lateMs));
    }
    if (f.station) {
        add("station=" + Hex(*f.station));
    }
    if (f.badXor) {
        add("badxor");
    }
    if (f.echo) {
        add("echo=" + Hex(*f.echo));
    }
    if (f.status) {
        add("status=" + Hex(*f.status));
    }
    if (f.truncate) {
        add("truncate=" + std::to_string(*f.truncate));
    }
    if (f.extra != 0) {
        add("extra=" + std::to_string(f.extra));
    }
    if (f.noise != 0) {
        add("noise=" + std::to_string(f.noise));
    }
    if (f.pauseMs != 0) {
        add("pause=" + std::to_string(f.pauseMs) + "@" + std::to_string(f.pauseAfter));
    }
    if (f.chunk) {
        add("chunk=" + std::to_string(*f.chunk));
    }
    if (f.removeAfter) {
        add("remove-after=" + std::to_string(*f.removeAfter));
    }
    if (f.count) {
        add("count=" + std::to_string(*f.count));
    }
    return out;
}

}  // namespace tq::sim
