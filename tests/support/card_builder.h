#pragma once
// Builds card images for tests: a genuine issued card, then the library's
// fields laid out as a written card holds them.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tq::testing {

using Card = std::array<std::uint8_t, 1024>;

struct CardRecipe {
    std::uint32_t serial = 0x01020304;
    std::uint32_t low = 0x01000000;
    std::uint32_t high = 0x01FFFFFF;
    char letter = 'i';               // type letter in block 23 ('i' = type 0)
    std::string password;            // up to 11 bytes
    std::string publishOperator;     // up to 12 bytes
    std::vector<std::uint8_t> data;  // the data area
    // Stored data length; -1 means data.size().
    int storedLength = -1;
    // Serial the sector-2 checksum is computed over; -1 means `serial`.
    long long checksumSerial = -1;
};

Card BuildCard(const CardRecipe& recipe);

// Offsets into a card.
inline std::size_t BlockAt(int block) {
    return 16u * static_cast<unsigned>(block);
}
inline std::size_t KeyBAt(int trailerBlock) {
    return BlockAt(trailerBlock) + 10;
}

// Data block numbers 1, 2, 4, 5, 6, 8, ... 62.
int DataBlock(int index);

}  // namespace tq::testing
