#pragma once
// Card number, type, password and clearing, done on single trailer blocks
// without the card image.

#include <cstdint>

#include "api/context.h"

namespace tq {

// text: 11 bytes, ten decimal digits and a zero.
std::int16_t ReadCardNumber(ReaderContext& context, char* text);
std::int16_t ReadCardTypeDirect(ReaderContext& context, std::uint8_t* type);
// password: 11 raw bytes.
std::int16_t ReadCardPasswordDirect(ReaderContext& context, char* password);
std::int16_t WriteCardTypeAndPassword(ReaderContext& context, std::uint8_t type,
                                      const char* password);
std::int16_t ClearCard(ReaderContext& context);

}  // namespace tq
