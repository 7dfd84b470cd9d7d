#include "card_builder.h"

#include <algorithm>
#include <cstring>

#include "card/issuing.h"
#include "card/layout.h"
#include "crypto/checksum.h"

namespace tq::testing {

int DataBlock(int index) {
    const int sector = index < 2 ? 0 : 1 + (index - 2) / 3;
    return sector == 0 ? index + 1 : 4 * sector + (index - 2) % 3;
}

Card BuildCard(const CardSpec& spec) {
    Card card{};
    issuing::BlankCard(spec.serial, card.data());
    issuing::IssueCardImage(card.data(), spec.low, spec.high);
    card[BlockAt(23) + 9] = static_cast<std::uint8_t>(spec.letter);

    std::uint8_t password[12] = {};
    std::memcpy(password, spec.password.data(), std::min<std::size_t>(11, spec.password.size()));
    std::memcpy(&card[KeyBAt(23)], password, 6);
    std::memcpy(&card[KeyBAt(27)], password + 6, 5);
    card[KeyBAt(27) + 5] = 0;

    std::uint8_t op[12] = {};
    std::memcpy(op, spec.publishOperator.data(),
                std::min<std::size_t>(12, spec.publishOperator.size()));
    std::memcpy(&card[KeyBAt(15)], op, 6);
    std::memcpy(&card[KeyBAt(19)], op + 6, 6);

    const int stored =
        spec.storedLength >= 0 ? spec.storedLength : static_cast<int>(spec.data.size());
    StoreU16(&card[KeyBAt(11)], static_cast<std::uint16_t>(stored));
    std::uint8_t serialBytes[4];
    StoreU32(serialBytes, spec.checksumSerial >= 0 ? static_cast<std::uint32_t>(spec.checksumSerial)
                                                   : spec.serial);
    StoreU32(&card[KeyBAt(11) + 2], CardChecksum(serialBytes, 4));

    for (std::size_t k = 0; k < spec.data.size() && k < 752; ++k) {
        card[BlockAt(DataBlock(static_cast<int>(k / 16))) + k % 16] = spec.data[k];
    }
    return card;
}

}  // namespace tq::testing
