/*
 * Draws the constants of a deployment from a ByteSource and prints them as a C++ header. Generate
 * fills the struct in a fixed order and gives up at the first failed draw; its texts go through
 * Text, which picks each character with Uniform, while the checksum table is computed from the
 * drawn polynomial. FormatHeader turns the finished struct into source text and relies on the zero
 * that Text puts after each string.
 */
#include "deploygen.h"

#include <cstdio>
#include <cstring>

namespace tq::deploygen {
namespace {

// The 94 characters from 0x21 to 0x7E less the three IsKeyTextCharacter leaves out. Generate
// asserts only this arithmetic, so a change to the predicate has to be carried over here by hand.
constexpr int kKeyTextAlphabetSize = 91;

// Walks the ASCII range and counts accepted characters: index 0 gives '!' and index 1 gives '#',
// as the double quote between them is skipped. An index past the alphabet gives a zero, which
// would cut the text short.
char KeyTextCharacter(int index) {
    int seen = 0;
    for (int c = 0x21; c <= 0x7E; ++c) {
        if (IsKeyTextCharacter(static_cast<char>(c))) {
            if (seen == index) {
                return static_cast<char>(c);
            }
            ++seen;
        }
    }
    return '\0';
}

// A uniformly drawn value in 0..limit-1 (limit <= 256), by rejection of the biased top range.
bool Uniform(ByteSource& source, int limit, int* value) {
    // The largest multiple of limit within 256. For 91 it is 182, so bytes 182 to 255 are drawn
    // again; taking them modulo 91 would favour the values 0 to 73.
    const int usable = 256 - 256 % limit;
    for (;;) {
        std::uint8_t byte;
        if (!source.Fill(&byte, 1)) {
            return false;
        }
        if (byte < usable) {
            *value = byte % limit;
            return true;
        }
    }
}

// Needs room for length + 1 characters. A failed draw returns before the terminating zero is
// written.
bool Text(ByteSource& source, char* text, int length, int alphabetSize, char (*character)(int)) {
    for (int i = 0; i < length; ++i) {
        int index;
        if (!Uniform(source, alphabetSize, &index)) {
            return false;
        }
        text[i] = character(index);
    }
    text[length] = '\0';
    return true;
}

char Digit(int index) {
    return static_cast<char>('0' + index);
}

void AppendBytes(std::string& out, const std::uint8_t* bytes, int count) {
    char item[8];
    for (int i = 0; i < count; ++i) {
        if (i % 12 == 0) {
            out += "    ";
        }
        std::snprintf(item, sizeof item, "0x%02X,", bytes[i]);
        out += item;
        // The line breaks after every twelfth byte and after the last, so 251 bytes make 20 full
        // lines and one of 11.
        out += (i % 12 == 11 || i == count - 1) ? "\n" : " ";
    }
}

}  // namespace

bool IsKeyTextCharacter(char c) {
    return c > 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?';
}

void BuildReflectedCrcTable(std::uint32_t polynomial, std::uint32_t* table) {
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            // Shifts one bit out at the low end and folds the polynomial in when that bit was 1.
            // Entry 128 shifts down to 1 in seven steps and so becomes the polynomial itself.
            c = (c & 1U) != 0 ? (c >> 1) ^ polynomial : c >> 1;
        }
        table[i] = c;
    }
}

bool Generate(ByteSource& source, Deployment* d) {
    static_assert(kKeyTextAlphabetSize == 94 - 3);
    std::memset(d, 0, sizeof *d);
    if (!source.Fill(d->SectorKeyA, sizeof d->SectorKeyA) ||
        !Text(source, d->DefaultPassword, 6, 10, Digit) ||
        !Text(source, d->HeaderKeyText, 20, kKeyTextAlphabetSize, KeyTextCharacter) ||
        !Text(source, d->PersonInfoKeyText, 11, kKeyTextAlphabetSize, KeyTextCharacter)) {
        return false;
    }
    for (;;) {
        std::uint8_t raw[4];
        if (!source.Fill(raw, 4)) {
            return false;
        }
        // In the reflected form bit 31 is the x^0 term; without it the generator would be
        // divisible by x and lose a bit of detection.
        const std::uint32_t polynomial =
            (static_cast<std::uint32_t>(raw[0]) | (static_cast<std::uint32_t>(raw[1]) << 8) |
             (static_cast<std::uint32_t>(raw[2]) << 16) |
             (static_cast<std::uint32_t>(raw[3]) << 24)) |
            0x80000000U;
        // Compared after bit 31 is forced, because a draw of 0x6DB88320 also turns into the
        // standard value and has to be drawn again.
        if (polynomial != kStandardCrc32Polynomial) {
            d->ChecksumPolynomial = polynomial;
            break;
        }
    }
    BuildReflectedCrcTable(d->ChecksumPolynomial, d->ChecksumTable);
    return source.Fill(d->SeedTable, sizeof d->SeedTable) &&
           Text(source, d->IvText, 20, kKeyTextAlphabetSize, KeyTextCharacter) &&
           source.Fill(d->IvTable, sizeof d->IvTable) &&
           source.Fill(d->DefaultScopKey, sizeof d->DefaultScopKey);
}

std::string FormatHeader(const Deployment& d) {
    std::string out;
    char line[160];
    out +=
        "// Deployment constants written by tqdeploygen. Keep this file secret and keep a copy:\n"
        "// cards written by a build with these values are readable only by builds with the\n";
    std::snprintf(line, sizeof line,
                  "// same values. ChecksumTable is the reflected CRC table of 0x%08X.\n",
                  d.ChecksumPolynomial);
    out += line;
    out += "#pragma once\n#include <cstdint>\nnamespace tq::config {\n";
    out += "inline constexpr std::uint8_t SectorKeyA[6] = {";
    for (int i = 0; i < 6; ++i) {
        std::snprintf(line, sizeof line, "%s0x%02X", i == 0 ? "" : ", ", d.SectorKeyA[i]);
        out += line;
    }
    out += "};\n";
    // The texts go into the literals unescaped. That holds only while Generate draws them from
    // digits and IsKeyTextCharacter, which admit no quote or backslash.
    out += "inline constexpr char DefaultPassword[] = \"" + std::string(d.DefaultPassword) +
           "\";  // six ASCII digits\n";
    out += "inline constexpr char HeaderKeyText[] = \"" + std::string(d.HeaderKeyText) +
           "\";  // 20 ASCII characters\n";
    out += "inline constexpr char PersonInfoKeyText[] = \"" + std::string(d.PersonInfoKeyText) +
           "\";  // 11 ASCII characters\n";
    out += "inline constexpr std::uint32_t ChecksumTable[256] = {\n";
    for (int i = 0; i < 256; ++i) {
        // Six words a line: 256 is 42 times 6 plus 4, so the last line holds four and needs the i
        // == 255 case to end it.
        std::snprintf(line, sizeof line, "%s0x%08X,%s", i % 6 == 0 ? "    " : "",
                      d.ChecksumTable[i], (i % 6 == 5 || i == 255) ? "\n" : " ");
        out += line;
    }
    out += "};\n";
    out += "inline constexpr std::uint8_t SeedTable[251] = {\n";
    AppendBytes(out, d.SeedTable, 251);
    out += "};\n";
    out += "inline constexpr char IvText[] = \"" + std::string(d.IvText) +
           "\";  // 20 ASCII characters\n";
    out += "inline constexpr std::uint8_t IvTable[64] = {\n";
    AppendBytes(out, d.IvTable, 64);
    out += "};\n";
    out += "inline constexpr std::uint8_t DefaultScopKey[48] = {\n";
    AppendBytes(out, d.DefaultScopKey, 48);
    out += "};\n";
    out += "}  // namespace tq::config\n";
    return out;
}

}  // namespace tq::deploygen
