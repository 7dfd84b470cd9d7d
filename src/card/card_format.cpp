/*
 * Translates between the raw bytes of a card and its fields. On the way in, DecodeCardFields
 * extracts everything without judging, JudgeCardRead picks the first failing check, and
 * LoadCardImage copies as much into the image as that verdict permits. On the way out, EncodeCard
 * lays an image over blank trailers. Most fields are split over the 6-byte key B areas of several
 * trailers, so both directions must agree on the same split.
 */
#include "card/card_format.h"

#include <cstring>
#include <new>

#include "config/constants.h"
#include "crypto/checksum.h"

namespace tq {

std::unique_ptr<KSYSCIPHER> MakeHeaderCipher() {
    return std::unique_ptr<KSYSCIPHER>(new (std::nothrow) KSYSCIPHER(config::HeaderKeyText));
}

const std::uint8_t* TrailerKeyB(const std::uint8_t* card, int block) {
    return card + kBlockBytes * block + kTrailerKeyB;
}

std::uint8_t* TrailerKeyB(std::uint8_t* card, int block) {
    return card + kBlockBytes * block + kTrailerKeyB;
}

// Blocks 1 and 2 give 0 and 1; from block 4 on, each sector adds three data blocks. Block 4 gives
// 2 + 0 + 0 = 2, block 8 gives 2 + 3 + 0 = 5, and block 62 gives 2 + 42 + 2 = 46, the last of the
// 47.
int DataBlockIndex(int block) {
    if (block == 0 || IsTrailerBlock(block)) {
        return -1;
    }
    if (block < 4) {
        return block - 1;
    }
    return 2 + 3 * (block / 4 - 1) + block % 4;
}

// Callers here pass the same buffer as stored and plain, so the decoding has to work in place.
bool DecodeStoredHeader(KSYSCIPHER* headerCipher, const std::uint8_t* stored, std::uint8_t* plain) {
    return headerCipher != nullptr && headerCipher->DecodeBytes(stored, plain, kHeaderBytes) != 0;
}

bool StoredHeaderProves(KSYSCIPHER* headerCipher, const std::uint8_t* low, const std::uint8_t* high,
                        std::uint32_t serial) {
    std::uint8_t header[kHeaderBytes];
    std::memcpy(header, low, 6);
    std::memcpy(header + 6, high, 6);
    return DecodeStoredHeader(headerCipher, header, header) && HeaderAccepts(header, serial);
}

CardFields DecodeCardFields(const std::uint8_t* card, KSYSCIPHER* headerCipher) {
    CardFields f;
    f.Serial = LoadU32(card);

    std::uint8_t header[kHeaderBytes];
    std::memcpy(header, TrailerKeyB(card, trailer::HeaderLow), 6);
    std::memcpy(header + 6, TrailerKeyB(card, trailer::HeaderHigh), 6);
    if (DecodeStoredHeader(headerCipher, header, header)) {
        f.HeaderDecoded = true;
        f.SerialLow = LoadU32(header);
        f.SerialHigh = LoadU32(header + 4);
        // The plain header is three 32-bit values: lowest serial, highest serial, and the checksum
        // of those first 8 bytes.
        f.HeaderChecksumOk = CardChecksum(header, 8) == LoadU32(header + 8);
        // Both ends belong to the range, so a header with equal ends fits exactly one serial.
        f.SerialInRange = f.Serial >= f.SerialLow && f.Serial <= f.SerialHigh;
    }

    const int typeTrailer = trailer::TypeAndPassword;
    f.TypeLetter = card[kBlockBytes * typeTrailer + kTrailerGeneralByte];
    f.TypeKnown = CodeForLetter(f.TypeLetter, kTypeForReadCard, &f.TypeCode);
    std::memcpy(f.Password, TrailerKeyB(card, typeTrailer), 6);
    // The password has 11 bytes, 6 in the first trailer and 5 in the second; the sixth key B byte
    // there is not part of it.
    std::memcpy(f.Password + 6, TrailerKeyB(card, trailer::PasswordHigh), 5);
    std::memcpy(f.PublishOperator, TrailerKeyB(card, trailer::OperatorLow), 6);
    std::memcpy(f.PublishOperator + 6, TrailerKeyB(card, trailer::OperatorHigh), 6);

    // Two bytes of length and four of checksum fill this key B exactly. The checksum covers the
    // card's first four bytes, its serial.
    const std::uint8_t* lengthAndCheck = TrailerKeyB(card, trailer::LengthAndCheck);
    f.DataLength = LoadU16(lengthAndCheck);
    f.SerialChecksumOk = CardChecksum(card, 4) == LoadU32(lengthAndCheck + 2);
    return f;
}

// The order of the checks decides what is accepted: type 0 is settled before the serial checksum
// and the data length, so a blank card passes whatever those two hold.
ReadVerdict JudgeCardRead(const CardFields& f) {
    if (!f.HeaderDecoded) {
        return ReadVerdict::HeaderNotDecoded;
    }
    if (!f.HeaderChecksumOk) {
        return ReadVerdict::HeaderChecksumWrong;
    }
    if (!f.SerialInRange) {
        return ReadVerdict::SerialOutsideRange;
    }
    if (!f.TypeKnown) {
        return ReadVerdict::UnknownTypeLetter;
    }
    if (f.TypeCode == 0) {
        return ReadVerdict::TypeZero;
    }
    if (!f.SerialChecksumOk) {
        return ReadVerdict::SerialChecksumWrong;
    }
    if (f.DataLength > kDataLengthMax) {
        return ReadVerdict::DataLengthTooLarge;
    }
    return ReadVerdict::Genuine;
}

void LoadCardImage(const std::uint8_t* card, const CardFields& f, ReadVerdict verdict,
                   CardImage& image) {
    // This compares by position in the enum, so ReadVerdict must keep its order. Each verdict
    // before TypeZero leaves the image as it was.
    if (verdict < ReadVerdict::TypeZero) {
        return;
    }
    image.CardType = f.TypeCode;
    if (verdict == ReadVerdict::TypeZero) {
        image.CardSerial = f.Serial;
        image.ProvenSerial = f.Serial;
        return;
    }
    std::memcpy(image.Password, f.Password, sizeof image.Password);
    // For a wrong serial checksum or an excessive length, the image has type and password but no
    // serial, so it still counts as not loaded.
    if (verdict != ReadVerdict::Genuine) {
        return;
    }
    image.DataLength = f.DataLength;
    std::memcpy(image.PublishOperator, f.PublishOperator, sizeof image.PublishOperator);
    CopyDataBlocksToArea(card, image.DataArea, f.DataLength);
    image.CardSerial = f.Serial;
    image.ProvenSerial = f.Serial;
}

// The serial is stored back into bytes first so that the checksum runs over the same four bytes
// that a read checks at the start of the card.
void EncodeLengthAndCheck(std::uint8_t* keyB, std::uint16_t dataLength, std::uint32_t serial) {
    std::uint8_t serialBytes[4];
    StoreU32(serialBytes, serial);
    StoreU16(keyB, dataLength);
    StoreU32(keyB + 2, CardChecksum(serialBytes, 4));
}

void SetTypeLetter(std::uint8_t* card, std::uint8_t letter) {
    card[kBlockBytes * trailer::TypeAndPassword + kTrailerGeneralByte] = letter;
}

void FillBlankTrailers(std::uint8_t* card) {
    for (const int block : kTrailerBlocks) {
        std::uint8_t* t = card + kBlockBytes * block;
        FillTrailerPrefix(t);
        std::memset(t + kTrailerKeyB, 0xFF, 6);
    }
}

void EncodeCard(const CardImage& image, std::uint8_t typeLetter, const std::uint8_t* headerLow,
                const std::uint8_t* headerHigh, std::uint8_t* card) {
    std::memset(card, 0, kCardBytes);
    std::memset(card, 0xFF, kBlockBytes);
    CopyAreaToDataBlocks(image.DataArea, image.DataLength, card);
    // The blank trailers must come before the fields below: they fill each key B with FF and write
    // the prefix, and would wipe out anything placed there earlier.
    FillBlankTrailers(card);
    std::memcpy(TrailerKeyB(card, trailer::HeaderLow), headerLow, 6);
    std::memcpy(TrailerKeyB(card, trailer::HeaderHigh), headerHigh, 6);
    EncodeLengthAndCheck(TrailerKeyB(card, trailer::LengthAndCheck), image.DataLength,
                         image.CardSerial);
    std::memcpy(TrailerKeyB(card, trailer::OperatorLow), image.PublishOperator, 6);
    std::memcpy(TrailerKeyB(card, trailer::OperatorHigh), image.PublishOperator + 6, 6);
    std::memcpy(TrailerKeyB(card, trailer::TypeAndPassword), image.Password, 6);
    // The letter goes into the general byte of the trailer that also holds password bytes 0 to 5,
    // so one block carries both.
    SetTypeLetter(card, typeLetter);
    std::uint8_t* passwordHigh = TrailerKeyB(card, trailer::PasswordHigh);
    std::memcpy(passwordHigh, image.Password + 6, 5);
    // The password fills only five bytes here; the sixth is set to 0 in place of the FF from the
    // blank trailer.
    passwordHigh[5] = 0;
}

}  // namespace tq
