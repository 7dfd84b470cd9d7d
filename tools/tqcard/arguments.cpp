// The checks of tqcard's arguments that several commands share (declared in
// commands.h, where the tests reach them).

#include <charconv>

#include <tqcardreader.h>

#include "card/layout.h"
#include "card_text.h"
#include "command_support.h"
#include "commands.h"

namespace tq::tool {

// Splits the text at its first dash and parses each half by itself, so the two ends may use
// different bases: "100-0x200" gives 100 and 512. A leading minus, as in "-5-10", leaves the low
// half empty and is refused. `error` is written only when nothing is returned.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ParseSerialRange(const std::string& text,
                                                                        std::string& error) {
    auto parse = [](const std::string& part, std::uint32_t& value) {
        if (part.empty()) {
            return false;
        }
        int base = 10;
        std::size_t start = 0;
        // from_chars takes no 0x prefix, so it is skipped here and only sets the base. A bare "0x"
        // has size 2, stays decimal, and fails because parsing stops at the x.
        if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
            base = 16;
            start = 2;
        }
        const char* first = part.data() + start;
        const char* last = part.data() + part.size();
        const auto r = std::from_chars(first, last, value, base);
        // Both tests are needed: the error code catches values over 32 bits such as 4294967296,
        // and the pointer catches trailing characters, as in "12a".
        return r.ec == std::errc() && r.ptr == last;
    };
    const std::size_t dash = text.find('-');
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    // The missing dash must be tested first: npos + 1 wraps to 0, so both halves would be the
    // whole text and "5" would pass as the range 5-5.
    if (dash == std::string::npos || !parse(text.substr(0, dash), low) ||
        !parse(text.substr(dash + 1), high)) {
        error = "a serial range is LOW-HIGH, two numbers from 0 to 4294967295 (got '" + text + "')";
        return std::nullopt;
    }
    // Equal ends are allowed: "7-7" is a range of one serial.
    if (low > high) {
        error = "the serial range " + text + " is upside down: its low end lies above its high end";
        return std::nullopt;
    }
    return std::make_pair(low, high);
}

// Looks the code up for reading, whatever the caller means to do with it. ParseTypeCode relies on
// this to tell a code without a letter from one that has a letter but fails the check for a write.
char LetterOf(std::uint8_t code) {
    std::uint8_t letter = 0;
    return LetterForCode(code, kTypeForReadCard, &letter) ? static_cast<char>(letter) : '\0';
}

std::optional<std::uint8_t> ParseTypeCode(const std::string& text, TypeUse use,
                                          std::string& error) {
    // The operation decides which codes pass the last check; a use that is neither of the two
    // writes is checked as a read.
    const TypeOperation operation = use == TypeUse::ImageWrite     ? kTypeForWriteCard
                                    : use == TypeUse::TrailerWrite ? kTypeForWriteTypeAndPassword
                                                                   : kTypeForReadCard;
    std::uint8_t code = 0;
    // One character that is no digit is taken as a letter, and anything else as a number, so "7"
    // is code 7. The letter is looked up for reading even when a write is meant, so that a known
    // letter refused for the write gets the message about writing, not "not a type letter".
    if (text.size() == 1 && !(text[0] >= '0' && text[0] <= '9')) {
        if (!CodeForLetter(static_cast<std::uint8_t>(text[0]), kTypeForReadCard, &code)) {
            error = "'" + text + "' is not a type letter";
            return std::nullopt;
        }
    } else {
        unsigned value = 0;
        int base = 10;
        std::size_t start = 0;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            start = 2;
        }
        const char* last = text.data() + text.size();
        const auto r = std::from_chars(text.data() + start, last, value, base);
        // "300" parses well as an unsigned, so the limit needs its own test: without it the cast
        // below would turn 300 into 44.
        if (text.empty() || r.ec != std::errc() || r.ptr != last || value > 255) {
            error = "a type code is a number from 0 to 255 or a type letter (got '" + text + "')";
            return std::nullopt;
        }
        code = static_cast<std::uint8_t>(value);
    }
    std::uint8_t letter = 0;
    if (LetterForCode(code, operation, &letter)) {
        return code;
    }
    // Reached only on refusal: all 256 codes are tried against the same operation, so the list in
    // the message follows the library's table and needs no upkeep here.
    std::string known;
    for (unsigned candidate = 0; candidate < 256; ++candidate) {
        if (LetterForCode(static_cast<std::uint8_t>(candidate), operation, &letter)) {
            // Appended piece by piece: GCC 12's -O3 -Wrestrict misreads "" + string&& here.
            if (!known.empty()) {
                known += ' ';
            }
            known += std::to_string(candidate);
        }
    }
    if (LetterOf(code) == 0) {
        error = "type code " + std::to_string(code) + " has no type letter";
    } else {
        error = "type " + TypeText(code) + " cannot be written here";
    }
    error += " (codes that can: " + known + ")";
    return std::nullopt;
}

std::optional<std::string> CardText(const std::string& utf8, std::size_t maxBytes,
                                    const std::string& what, std::string& error, bool secret) {
    // The limit counts GBK bytes, not those of the UTF-8 input: five Chinese characters take 15
    // bytes in UTF-8 but just fill a 10-byte field.
    CardTextCheck check = CheckCardText(utf8, maxBytes);
    // A secret text is named by `what` alone, so that a refused password does not appear in the
    // error message.
    const std::string named = secret ? what : what + " '" + utf8 + "'";
    switch (check.problem) {
        case CardTextProblem::None:
            return check.gbk;
        case CardTextProblem::ZeroByte:
            // Uses `what` even when the text is no secret, which keeps the zero byte itself out of
            // the message.
            error = what + " holds a zero byte";
            break;
        case CardTextProblem::NotGbk:
            error = named + " cannot be written in GBK, the card's character set";
            break;
        case CardTextProblem::TooLong:
            error = named + " is too long: " + std::to_string(check.gbk->size()) +
                    " bytes in GBK, the field holds " + std::to_string(maxBytes) +
                    " (a Chinese character takes 2)";
            break;
    }
    return std::nullopt;
}

}  // namespace tq::tool
