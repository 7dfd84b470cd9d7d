#pragma once
// The card codec: from the 1024 card bytes to the card's fields and the
// verdict of each check of a card read, and from an image's fields back to
// the bytes a whole-card write sends. Pure functions over card bytes; the
// layout's numbers live in card/layout.h and nowhere else.

#include <cstdint>
#include <memory>

#include "card/card_image.h"
#include "card/layout.h"
#include "crypto/ksyscipher.h"

namespace tq {

// A header cipher of the deployment, keyed with its header key text: the
// one that decodes every genuine card's serial-range header. Null when it
// cannot be allocated.
std::unique_ptr<KSYSCIPHER> MakeHeaderCipher();

// The outcome of a card read's checks, in the order the read makes them:
// each refusal stops the read at its check, and the two acceptances end it.
enum class ReadVerdict : std::uint8_t {
    HeaderNotDecoded,     // no header cipher, or it failed on the stored header
    HeaderChecksumWrong,  // not issued, or issued for another deployment
    SerialOutsideRange,   // the header's range does not hold the card's serial
    UnknownTypeLetter,
    TypeZero,             // accepted: a blank or cleared card, only serial and type are read
    SerialChecksumWrong,  // the sector-2 checksum is not that of this card's serial
    DataLengthTooLarge,
    Genuine,  // accepted with every field
};

// Every field the card bytes carry, decoded whatever the verdict.
struct CardFields {
    std::uint32_t Serial = 0;
    bool HeaderDecoded = false;
    std::uint32_t SerialLow = 0;  // the header's range, when decoded
    std::uint32_t SerialHigh = 0;
    bool HeaderChecksumOk = false;
    bool SerialInRange = false;
    std::uint8_t TypeLetter = 0;
    bool TypeKnown = false;  // a letter the read knows; TypeCode is then its code
    std::uint8_t TypeCode = 0;
    char Password[11] = {};         // raw key-B bytes, no terminator
    char PublishOperator[12] = {};  // raw key-B bytes, no terminator
    std::uint16_t DataLength = 0;
    bool SerialChecksumOk = false;
};

// Key B (6 bytes) of trailer `block` within the card bytes.
const std::uint8_t* TrailerKeyB(const std::uint8_t* card, int block);
std::uint8_t* TrailerKeyB(std::uint8_t* card, int block);

// Index in the data-block walk of a block (see DataBlockNumber), or -1 for
// block 0 and the trailers.
int DataBlockIndex(int block);

// Decrypts the 12 stored header bytes (key B of both header trailers) and
// checks them against a serial, as the read and the write do. False without
// a cipher or when it fails.
bool DecodeStoredHeader(KSYSCIPHER* headerCipher, const std::uint8_t* stored, std::uint8_t* plain);
bool StoredHeaderProves(KSYSCIPHER* headerCipher, const std::uint8_t* low, const std::uint8_t* high,
                        std::uint32_t serial);

// Decodes the card's fields; without a header cipher the header stays undecoded.
CardFields DecodeCardFields(const std::uint8_t* card, KSYSCIPHER* headerCipher);
// The verdict of the read's checks on those fields.
ReadVerdict JudgeCardRead(const CardFields& fields);
inline bool ReadAccepts(ReadVerdict verdict) {
    return verdict == ReadVerdict::TypeZero || verdict == ReadVerdict::Genuine;
}

// What a read leaves in the (cleared) image: the fields it had taken when
// its checks ended. Type once the letter is known, password once past type
// 0, length, operator and data only for a genuine card; the serial for both
// acceptances.
void LoadCardImage(const std::uint8_t* card, const CardFields& fields, ReadVerdict verdict,
                   CardImage& image);

// Key B of the length-and-check trailer: the data length and the checksum
// of the card's serial.
void EncodeLengthAndCheck(std::uint8_t* keyB, std::uint16_t dataLength, std::uint32_t serial);

// Puts the type letter into its trailer's general byte.
void SetTypeLetter(std::uint8_t* card, std::uint8_t letter);

// Every trailer in the transport configuration with the sector key A and
// key B all FF.
void FillBlankTrailers(std::uint8_t* card);

// The 1024 bytes a whole-card write sends for the image: the image's fields
// and data area, the given type letter, and the card's own header halves
// (6 bytes each), carried over and never rebuilt. Block 0 is filled with FF;
// the write never sends it.
void EncodeCard(const CardImage& image, std::uint8_t typeLetter, const std::uint8_t* headerLow,
                const std::uint8_t* headerHigh, std::uint8_t* card);

}  // namespace tq
