#pragma once
// The card fields held in the reader context between a read and a write.

#include <tqcardreader.h>

#include <cstdint>

#include "link/transfers.h"

namespace tq {

inline constexpr int kDataBlockCount = 47;
inline constexpr int kDataAreaCapacity = kDataBlockCount * 16;  // 752
inline constexpr int kDataLengthMax = TQ_DATA_AREA_MAX;

struct CardImage {
    std::uint32_t CardSerial;  // 0: no card loaded
    std::uint8_t CardType;     // CardTypeCode
    char Password[11];
    char PublishOperator[12];
    std::uint8_t DataArea[kDataAreaCapacity];
    std::uint16_t DataLength;
    // Serial of the card whose header the read that loaded this image proved
    // genuine; 0 when the image was not loaded by such a read.
    std::uint32_t ProvenSerial;
};

// Empties the image but keeps PublishOperator, which outlives a card.
void ClearCardFields(CardImage& image);

}  // namespace tq
