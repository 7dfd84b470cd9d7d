/*
 * Converts between the fields the library works with and the bytes a card holds, using only the
 * buffers passed in and constants, with no state of its own. Numbers go through the little-endian
 * load and store helpers, on which the serial-range header and its checksum are built. Data-area
 * copies walk the data block numbers in order and so step over block 0 and the trailers. Type
 * letters and codes are looked up in one table, where a row counts only if it is flagged for the
 * operation asked about.
 */
#include "card/layout.h"

#include <cstring>

#include "config/constants.h"
#include "crypto/checksum.h"

namespace tq {
namespace {

constexpr std::uint8_t kAll =
    kTypeForReadCard | kTypeForReadCardType | kTypeForWriteCard | kTypeForWriteTypeAndPassword;

// One row per letter; a flag per operation that knows it.
constexpr TypeLetterRow kTypeLetters[] = {
    {'A', 1, kAll},
    {'B', 5, kAll},
    {'C', 6, kAll},
    {'D', 107, kAll},
    {'E', 8, kAll},
    {'F', 9, kAll},
    {'G', 109, kAll},
    {'H', 108, kAll},
    {'S', 11, kTypeForReadCard},
    {'a', 2, kAll},
    {'b', 4, kAll},
    {'c', 7, kAll},
    {'d', 106, kAll},
    {'g', 110, kAll},
    {'h', 15, kTypeForReadCard | kTypeForWriteCard},
    {'i', 0, kTypeForReadCard | kTypeForReadCardType | kTypeForWriteCard},
};

}  // namespace

void CopyTextField(char* destination, const char* source, std::size_t width) {
    std::size_t i = 0;
    for (; i < width && source[i] != '\0'; ++i) {
        destination[i] = source[i];
    }
    // Goes on from where the copy stopped, so "ab" in a width of 4 gives a, b, 0, 0.
    for (; i < width; ++i) {
        destination[i] = '\0';
    }
}

void StoreU16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

// Writes byte by byte, lowest first, so neither host byte order nor alignment matters: 0x12345678
// is stored as 78 56 34 12.
void StoreU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint16_t LoadU16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t LoadU32(const std::uint8_t* at) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

int DataBlockNumber(int index) {
    // Sector 0 gives blocks 1 and 2; sector s >= 1 gives 4s, 4s+1, 4s+2.
    if (index < 2) {
        return index + 1;
    }
    // Index 5 gives sector 1 + 3 / 3 = 2 and block 8; the last index, 46, gives sector 15 and
    // block 62.
    const int sector = 1 + (index - 2) / 3;
    return 4 * sector + (index - 2) % 3;
}

void CopyDataBlocksToArea(const std::uint8_t* cardBlocks, std::uint8_t* dataArea,
                          std::uint16_t dataLength) {
    // Whole blocks are copied, so a length of 20 moves 32 bytes and the destination needs room for
    // the rounded-up size. A length of 0 copies nothing.
    for (int index = 0, offset = 0; index < kDataBlockCount && offset < dataLength;
         ++index, offset += kBlockBytes) {
        std::memcpy(dataArea + offset, cardBlocks + kBlockBytes * DataBlockNumber(index),
                    kBlockBytes);
    }
}

void CopyAreaToDataBlocks(const std::uint8_t* dataArea, std::uint16_t dataLength,
                          std::uint8_t* cardBlocks) {
    for (int index = 0, offset = 0; index < kDataBlockCount && offset < dataLength;
         ++index, offset += kBlockBytes) {
        std::memcpy(cardBlocks + kBlockBytes * DataBlockNumber(index), dataArea + offset,
                    kBlockBytes);
    }
}

void FillTrailerPrefix(std::uint8_t* trailerBytes) {
    std::memcpy(trailerBytes + kTrailerKeyA, config::SectorKeyA, 6);
    // The fourth byte lands on the general byte, so a caller's type letter must be put in after
    // this call. Key B is left untouched.
    std::memcpy(trailerBytes + kTrailerAccess, AccessBytes, 4);
}

KeyAState TrailerKeyAState(const std::uint8_t* trailerBytes) {
    static constexpr std::uint8_t kUnread[6] = {};
    // Zeros are tested first so that they are never reported as a foreign key.
    if (std::memcmp(trailerBytes + kTrailerKeyA, kUnread, 6) == 0) {
        return KeyAState::Unread;
    }
    if (std::memcmp(trailerBytes + kTrailerKeyA, config::SectorKeyA, 6) != 0) {
        return KeyAState::Foreign;
    }
    return KeyAState::Deployment;
}

void PutSectorKeyA(std::uint8_t* card) {
    for (const int block : kTrailerBlocks) {
        std::memcpy(card + kBlockBytes * block + kTrailerKeyA, config::SectorKeyA, 6);
    }
}

void BuildPlainHeader(std::uint32_t serialLow, std::uint32_t serialHigh, std::uint8_t* plain) {
    StoreU32(plain, serialLow);
    StoreU32(plain + 4, serialHigh);
    // The checksum is taken over the stored bytes, so both serials must be in place before it.
    StoreU32(plain + 8, CardChecksum(plain, 8));
}

bool HeaderAccepts(const std::uint8_t* plain, std::uint32_t serial) {
    if (CardChecksum(plain, 8) != LoadU32(plain + 8)) {
        return false;
    }
    // Both ends belong to the range; a header whose low serial is above its high one accepts no
    // serial.
    return serial >= LoadU32(plain) && serial <= LoadU32(plain + 4);
}

bool CodeForLetter(std::uint8_t letter, TypeOperation operation, std::uint8_t* code) {
    for (const TypeLetterRow& row : kTypeLetters) {
        // The flag test makes 'S' read as 11 for a card read and unknown for the other operations.
        // On false, the output is left as it was.
        if (static_cast<std::uint8_t>(row.letter) == letter && (row.operations & operation) != 0) {
            *code = row.code;
            return true;
        }
    }
    return false;
}

bool LetterForCode(std::uint8_t code, TypeOperation operation, std::uint8_t* letter) {
    for (const TypeLetterRow& row : kTypeLetters) {
        if (row.code == code && (row.operations & operation) != 0) {
            *letter = static_cast<std::uint8_t>(row.letter);
            return true;
        }
    }
    return false;
}

}  // namespace tq
