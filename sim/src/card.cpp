/*
 * Builds a blank 1K card image in memory and passes card file loading and saving on to the
 * cardfile functions, handing their reason for a failure to the caller when an error string was
 * given.
 */
#include "tqsim/card.h"

#include <cstring>

namespace tq::sim {
namespace {

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
}

}  // namespace

CardBytes BlankCard(std::uint32_t serial) {
    CardBytes card{};
    for (int i = 0; i < 4; ++i) {
        card[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(serial >> (8 * i));
    }
    // Serial 0x12345678 is stored low byte first as 78 56 34 12, which gives the check byte 0x08.
    card[4] = static_cast<std::uint8_t>(card[0] ^ card[1] ^ card[2] ^ card[3]);  // check byte
    card[5] = 0x08;  // select acknowledge of a 1K card
    card[6] = 0x04;  // answer to request, two bytes
    card[7] = 0x00;
    // Trailers are blocks 3, 7 and so on up to 63; both keys stay FF and bytes 6 to 9 replace the
    // fill.
    for (std::size_t block = 3; block < kBlockCount; block += 4) {
        std::uint8_t* t = card.data() + BlockOffset(block);
        std::memset(t, 0xFF, kBlockSize);
        t[6] = 0xFF;
        t[7] = 0x07;
        t[8] = 0x80;
        t[9] = 0x69;
    }
    return card;
}

bool LoadCardFile(const std::string& path, CardBytes* card, std::string* error,
                  std::optional<cardfile::Format> format) {
    std::string why;
    if (!cardfile::Load(path, format, *card, why)) {
        SetError(error, why);
        return false;
    }
    return true;
}

bool SaveCardFile(const std::string& path, const CardBytes& card, std::string* error,
                  std::optional<cardfile::Format> format, std::string* notice) {
    std::string why;
    if (!cardfile::Save(path, card, format, why, notice)) {
        SetError(error, why);
        return false;
    }
    return true;
}

}  // namespace tq::sim
