/*
 * Builds a 1024-byte card image from a recipe. The issued image comes first, because the recipe's
 * letter, strings, length and checksum are then written over parts of its trailers. The data goes
 * last, 16 bytes to each block that DataBlock names.
 */
#include "card_builder.h"

#include <algorithm>
#include <cstring>

#include "card/issuing.h"
#include "card/layout.h"
#include "crypto/checksum.h"

namespace tq::testing {

// Skips block 0 and every trailer: index 1 gives block 2, index 2 gives block 4, and index 46
// gives sector 15, block 62. Those 47 blocks make the 752-byte limit in BuildCard.
int DataBlock(int index) {
    const int sector = index < 2 ? 0 : 1 + (index - 2) / 3;
    return sector == 0 ? index + 1 : 4 * sector + (index - 2) % 3;
}

Card BuildCard(const CardRecipe& recipe) {
    Card card{};
    issuing::BlankCard(recipe.serial, card.data());
    issuing::IssueCardImage(card.data(), recipe.low, recipe.high);
    card[BlockAt(23) + 9] = static_cast<std::uint8_t>(recipe.letter);

    // Zero-filled, so a short password is padded with zeros; bytes past the eleventh are dropped.
    std::uint8_t password[12] = {};
    std::memcpy(password, recipe.password.data(),
                std::min<std::size_t>(11, recipe.password.size()));
    std::memcpy(&card[KeyBAt(23)], password, 6);
    std::memcpy(&card[KeyBAt(27)], password + 6, 5);
    card[KeyBAt(27) + 5] = 0;

    std::uint8_t op[12] = {};
    std::memcpy(op, recipe.publishOperator.data(),
                std::min<std::size_t>(12, recipe.publishOperator.size()));
    std::memcpy(&card[KeyBAt(15)], op, 6);
    std::memcpy(&card[KeyBAt(19)], op + 6, 6);

    // A recipe may store a length that disagrees with its data.
    const int stored =
        recipe.storedLength >= 0 ? recipe.storedLength : static_cast<int>(recipe.data.size());
    StoreU16(&card[KeyBAt(11)], static_cast<std::uint16_t>(stored));
    std::uint8_t serialBytes[4];
    StoreU32(serialBytes, recipe.checksumSerial >= 0
                              ? static_cast<std::uint32_t>(recipe.checksumSerial)
                              : recipe.serial);
    StoreU32(&card[KeyBAt(11) + 2], CardChecksum(serialBytes, 4));

    for (std::size_t k = 0; k < recipe.data.size() && k < 752; ++k) {
        card[BlockAt(DataBlock(static_cast<int>(k / 16))) + k % 16] = recipe.data[k];
    }
    return card;
}

}  // namespace tq::testing
