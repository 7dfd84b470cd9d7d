#pragma once
// The card operations on the reader: they take what they work on (the card
// image, the header cipher, the bound reader behind the transfers) and give
// back a reader result, or the card layer's refusal before the reader had its
// say. Opening the port and turning results into host statuses is the api's.

#include <cstdint>

#include "card/card_image.h"
#include "link/reader.h"

namespace tq {

class KSYSCIPHER;

enum class CardRefusal : std::uint8_t {
    None,
    NoData,         // no image loaded, or nothing in it to write
    CardDataError,  // the image's type has no letter for the operation
    CardNotReady,
    BufferTooSmall,
    DataEmpty,
    DataTooLarge,
};

struct CardResult {
    ReaderResult reader = reader_result::Success;
    CardRefusal refusal = CardRefusal::None;
};

inline CardResult Refused(CardRefusal refusal) {
    return CardResult{reader_result::Success, refusal};
}

// Reads the card on the reader into the (cleared) image after proving it
// genuine; a refused card gives TransferFailed.
ReaderResult ReadCardImage(CardImage& image, KSYSCIPHER* headerCipher);
// Writes the image to the card on the reader, keeping that card's header;
// binds the image to that card's serial, and empties it once written.
CardResult WriteCardImage(CardImage& image, KSYSCIPHER* headerCipher);

// The card's serial as ten decimal digits and a zero (text: 11 bytes).
ReaderResult ReadCardNumberText(char* text);
// The type code of the type trailer's letter; TransferFailed for a letter
// without one.
ReaderResult ReadCardTypeTrailer(std::uint8_t* type);
// password: 11 raw bytes; the first four are zeroed before anything is read.
ReaderResult ReadCardPasswordTrailers(char* password);
CardResult WriteCardTypeAndPasswordTrailers(std::uint8_t type, const char* password);
// Type 0 and the default password, bytes 6-10 zero.
ReaderResult ClearCardTrailers();

}  // namespace tq
