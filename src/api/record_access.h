#pragma once
// The records kept in the data area: the person-information record and the
// card head / data-1 record.

#include <cstdint>

#include "api/context.h"
#include "card/record_format.h"

namespace tq {

// 0 when the card was written, else -1.
std::int16_t SetCardStruct(ReaderContext& context, const std::uint8_t* cardStruct);
// 0 or -1; the host's 206 bytes are written unless the data area or type
// could not be read.
std::int16_t GetCardPersonInfo(ReaderContext& context, std::uint8_t* record);
// 0, or -1 without touching head when the data area cannot be read.
std::int16_t GetCardHead(ReaderContext& context, std::uint8_t* head);
// 0 or -1; the 279 bytes are always written.
std::int16_t GetCardData1(ReaderContext& context, std::uint8_t* record);

}  // namespace tq
