#pragma once
// The context's card image: reading the whole card into it, the field
// accessors, and writing it back; the open-if-needed step and the statuses.

#include <cstdint>

#include "api/context.h"

namespace tq {

// Loads the card on the reader into the image after proving it genuine.
std::int16_t ReadCard(ReaderContext& context);
// Writes the image to the card on the reader, keeping that card's header.
std::int16_t WriteCard(ReaderContext& context);

// Reads the card when no image is loaded; 0 when an image is there now.
std::int16_t EnsureCardLoaded(ReaderContext& context);

std::int16_t GetSerial(ReaderContext& context, std::uint32_t* serial);
std::int16_t GetCardType(ReaderContext& context, std::uint8_t* type);
std::int16_t GetPassword(ReaderContext& context, char* password);
std::int16_t GetPublishOperator(ReaderContext& context, char* publishOperator);

std::int16_t SetCardType(ReaderContext& context, std::uint8_t type);
std::int16_t SetPassword(ReaderContext& context, const char* password);
std::int16_t SetPublishOperator(ReaderContext& context, const char* publishOperator);

// length: on entry the destination's capacity, on return DataLength.
std::int16_t GetDataArea(ReaderContext& context, std::uint16_t& length, std::uint8_t* destination);
std::int16_t SetDataArea(ReaderContext& context, std::uint16_t length, const std::uint8_t* source);

}  // namespace tq
