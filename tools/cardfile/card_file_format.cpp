// The three forms of a card file: raw bytes, .eml hex lines and JSON.

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "card_file.h"

namespace tq::cardfile {
namespace {

// 64 blocks of 16 bytes make the 1024 bytes of a card. The offsets below are block * 16, so a
// block number must be under 64 before it is used to index a CardBytes.
constexpr std::size_t kBlocks = 64;
constexpr std::size_t kBlockBytes = 16;
constexpr std::size_t kHexPerBlock = 2 * kBlockBytes;
// Every line of an .eml file with a CR LF ending.
constexpr std::size_t kEmlMaxBytes = kBlocks * (kHexPerBlock + 2);
// Room for indentation and the other members tools add around "blocks".
constexpr std::size_t kJsonMaxBytes = 64 * 1024;

// Gives 0-15, or -1 for a character that is no hex digit. ParseBlockHex looks for the -1 over the
// whole block before it shifts values together, since a -1 would set every bit of the byte.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Changes A-Z only and leaves other bytes as they are, so the result does not depend on the
// locale.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A character of a file for a message: printable ASCII as itself, else as hex.
std::string Shown(char c) {
    // A plain char may be signed. Without the cast, 0xE9 would become a negative int and print as
    // 0xFFFFFFE9.
    const auto byte = static_cast<unsigned char>(c);
    char text[16];
    // The range starts above the space, so a space is shown as byte 0x20, and a single quote goes
    // to hex because it would be confusing between quotes.
    if (byte >= 0x21 && byte < 0x7F && c != '\'') {
        std::snprintf(text, sizeof text, "'%c'", c);
    } else {
        std::snprintf(text, sizeof text, "byte 0x%02X", byte);
    }
    return text;
}

// One block's hex: exactly 32 hex digits; on failure `error` says why.
bool ParseBlockHex(std::string_view hex, std::uint8_t* block, std::string& error) {
    // Digits are checked before the length, so a stray character is reported by its column even
    // when the length is wrong too. Characters past the 32nd are not examined: 33 good digits fail
    // on the length alone, and an empty string is reported as 0 characters.
    for (std::size_t i = 0; i < hex.size() && i < kHexPerBlock; ++i) {
        if (HexValue(hex[i]) < 0) {
            error = Shown(hex[i]) + " at column " + std::to_string(i + 1) + " is not a hex digit";
            return false;
        }
    }
    if (hex.size() != kHexPerBlock) {
        error = std::to_string(hex.size()) + " characters where a block has 32 hex digits";
        return false;
    }
    // Reached only with 32 valid digits, so `block` is untouched on failure. The first digit is
    // the high half: "A5" gives 10 << 4 | 5 = 165.
    for (std::size_t i = 0; i < kBlockBytes; ++i) {
        block[i] = static_cast<std::uint8_t>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
    }
    return true;
}

std::string BlockHex(const CardBytes& card, std::size_t block) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::size_t i = 0; i < kBlockBytes; ++i) {
        const std::uint8_t byte = card[block * kBlockBytes + i];
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

std::string LineLabel(std::size_t line) {
    return "line " + std::to_string(line);
}

bool DecodeEml(std::string_view text, CardBytes& card, std::string& error) {
    std::size_t line = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view hex = text.substr(start, end - start);
        // For a last line without a line break this lies one past the end of the text, which also
        // ends the loop. When the text ends in a line break it equals the size, so no empty line
        // is seen after it.
        start = end + 1;
        ++line;
        if (!hex.empty() && hex.back() == '\r') {
            hex.remove_suffix(1);
        }
        if (line > kBlocks) {
            error = LineLabel(line) + ": more than 64 lines; an .eml card file is 64 lines of 32 " +
                    "hex digits, one block each";
            return false;
        }
        std::string why;
        if (!ParseBlockHex(hex, card.data() + (line - 1) * kBlockBytes, why)) {
            error = LineLabel(line) + " (block " + std::to_string(line - 1) + "): " + why;
            return false;
        }
    }
    if (line != kBlocks) {
        error = "it holds " + std::to_string(line) +
                " lines; an .eml card file is 64 lines of 32 hex digits, one block each";
        return false;
    }
    return true;
}

// The line on which `"key"` first stands as a member name, or 0.
std::size_t LineOfKey(std::string_view text, const std::string& key) {
    // The key comes from the parsed document but is searched for in the raw text. A key written
    // there with escapes is therefore not found, and the caller's message then goes without a line
    // number.
    const std::string quoted = "\"" + key + "\"";
    std::size_t at = 0;
    // A quoted string with no colon after it is a value, not a member name, and is passed over.
    // `next` always lies beyond `at`, so the search moves forward on every pass.
    while ((at = text.find(quoted, at)) != std::string_view::npos) {
        std::size_t next = at + quoted.size();
        while (next < text.size() && (text[next] == ' ' || text[next] == '\t' ||
                                      text[next] == '\r' || text[next] == '\n')) {
            ++next;
        }
        if (next < text.size() && text[next] == ':') {
            std::size_t line = 1;
            for (std::size_t i = 0; i < at; ++i) {
                line += text[i] == '\n' ? 1 : 0;
            }
            return line;
        }
        at = next;
    }
    return 0;
}

std::string AtKey(std::string_view text, const std::string& key) {
    const std::size_t line = LineOfKey(text, key);
    return line == 0 ? std::string() : LineLabel(line) + ": ";
}

bool DecodeJson(std::string_view text, CardBytes& card, std::string& error) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        std::size_t line = 1;
        // The parser counts bytes from 1, so this loop covers only those before the failing one.
        // With e.byte at 3 it looks at text[0] and text[1], and a line break that is itself the
        // failing byte does not raise the line number.
        for (std::size_t i = 0; i + 1 < e.byte && i < text.size(); ++i) {
            line += text[i] == '\n' ? 1 : 0;
        }
        error = LineLabel(line) + ": not valid JSON";
        return false;
    }
    // The order matters: `doc` is not const, so doc["blocks"] would add a null member if the name
    // were absent, and it would throw if `doc` were not an object.
    if (!doc.is_object() || !doc.contains("blocks") || !doc["blocks"].is_object()) {
        error =
            "a JSON card file is an object whose \"blocks\" object maps the block numbers "
            "0-63 to 32 hex digits each";
        return false;
    }
    const nlohmann::json& blocks = doc["blocks"];
    bool seen[kBlocks] = {};
    for (const auto& [key, value] : blocks.items()) {
        std::size_t number = 0;
        // Accepts one spelling per number: "7" and "63" pass, while "", "07" and "007" do not. Two
        // different keys therefore cannot name the same block.
        bool numeric = !key.empty() && key.size() <= 2 && (key.size() == 1 || key[0] != '0');
        for (const char c : key) {
            numeric = numeric && c >= '0' && c <= '9';
            // For a character that is no digit this value is meaningless, but `numeric` is already
            // false then and the number is not used.
            number = number * 10 + static_cast<std::size_t>(c - '0');
        }
        if (!numeric || number >= kBlocks) {
            error = AtKey(text, key) + "\"" + key + "\" is not a block number from 0 to 63";
            return false;
        }
        // Checked first because get<std::string>() throws on another JSON type, and only parse
        // errors are caught in this function.
        if (!value.is_string()) {
            error = AtKey(text, key) + "block " + key + " is not a string of 32 hex digits";
            return false;
        }
        std::string why;
        if (!ParseBlockHex(value.get<std::string>(), card.data() + number * kBlockBytes, why)) {
            error = AtKey(text, key) + "block " + key + ": " + why;
            return false;
        }
        seen[number] = true;
    }
    // Members may come in any order, so completeness is checked at the end. The message names the
    // lowest missing block.
    for (std::size_t block = 0; block < kBlocks; ++block) {
        if (!seen[block]) {
            error = "block " + std::to_string(block) + " is missing; a card has 64 blocks (0-63)";
            return false;
        }
    }
    return true;
}

}  // namespace

const char* FormatName(Format format) {
    switch (format) {
        case Format::Eml:
            return "eml";
        case Format::Json:
            return "json";
        case Format::Raw:
            break;
    }
    return "raw";
}

// The match is exact and case-sensitive, unlike the extension match in FormatOfPath. "bin" is a
// second name for raw, and an unknown name gives nullopt rather than a default.
std::optional<Format> ParseFormatName(std::string_view name) {
    if (name == "raw" || name == "bin") {
        return Format::Raw;
    }
    if (name == "eml") {
        return Format::Eml;
    }
    if (name == "json") {
        return Format::Json;
    }
    return std::nullopt;
}

Format FormatOfPath(std::string_view path) {
    // The directory part is cut off first so that a dot in it does not count: "dump.eml/card" is
    // raw. Only the last extension matters: "CARD.EML" is eml, while "card.json.bak" is raw.
    const std::size_t slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return Format::Raw;
    }
    std::string extension;
    for (const char c : name.substr(dot + 1)) {
        extension += Lower(c);
    }
    if (extension == "eml") {
        return Format::Eml;
    }
    if (extension == "json") {
        return Format::Json;
    }
    return Format::Raw;
}

// A format given by the caller wins over the file's extension.
Format ChooseFormat(std::string_view path, std::optional<Format> format) {
    return format ? *format : FormatOfPath(path);
}

// An upper limit, not the expected size. For eml it is 64 * (32 + 2) = 2176 bytes, while Encode
// writes plain line feeds and so makes 64 * 33 = 2112.
std::size_t MaxFileBytes(Format format) {
    switch (format) {
        case Format::Eml:
            return kEmlMaxBytes;
        case Format::Json:
            return kJsonMaxBytes;
        case Format::Raw:
            break;
    }
    return kCardBytes;
}

std::string Encode(const CardBytes& card, Format format) {
    switch (format) {
        case Format::Eml: {
            std::string text;
            for (std::size_t block = 0; block < kBlocks; ++block) {
                text += BlockHex(card, block) + "\n";
            }
            return text;
        }
        case Format::Json: {
            std::string text = "{\n  \"blocks\": {\n";
            for (std::size_t block = 0; block < kBlocks; ++block) {
                text += "    \"" + std::to_string(block) + "\": \"" + BlockHex(card, block) + "\"";
                // JSON allows no comma after the last member, so block 63 gets only the line
                // break.
                text += block + 1 < kBlocks ? ",\n" : "\n";
            }
            return text + "  }\n}\n";
        }
        case Format::Raw:
            break;
    }
    // The length is passed explicitly because a card may hold zero bytes, at which a plain C
    // string would end.
    return std::string(reinterpret_cast<const char*>(card.data()), card.size());
}

bool Decode(std::string_view bytes, Format format, CardBytes& card, std::string& error) {
    // Comes before any decoding, so the parsers only ever work on input of limited size.
    if (bytes.size() > MaxFileBytes(format)) {
        error = "it is larger than any " + std::string(FormatName(format)) + " card file (" +
                std::to_string(MaxFileBytes(format)) + " bytes at most)";
        return false;
    }
    // The decoders store block by block and may fail halfway. Working on a local copy leaves the
    // caller's `card` unchanged unless the whole file is good.
    CardBytes decoded{};
    bool ok = false;
    switch (format) {
        case Format::Raw:
            // The copy below has no bound of its own, so the size must match exactly: more would
            // overrun `decoded`, and less would leave zeros that look like card data.
            if (bytes.size() != kCardBytes) {
                error = "it holds " + std::to_string(bytes.size()) +
                        " bytes; a raw card file is exactly 1024 bytes (64 blocks of 16)";
                return false;
            }
            std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(decoded.data()));
            ok = true;
            break;
        case Format::Eml:
            ok = DecodeEml(bytes, decoded, error);
            break;
        case Format::Json:
            ok = DecodeJson(bytes, decoded, error);
            break;
    }
    if (ok) {
        card = decoded;
    }
    return ok;
}

}  // namespace tq::cardfile
