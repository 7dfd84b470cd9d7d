#pragma once
// The on-card format: blocks, trailers, the library's key B fields, the
// encrypted serial-range header, the data blocks and the type letters.

#include <array>
#include <cstddef>
#include <cstdint>

#include "card/card_image.h"

namespace tq {

inline constexpr int kBlockBytes = 16;
inline constexpr int kBlockCount = 64;
inline constexpr int kSectorCount = kBlockCount / 4;

// The last block of each 4-block sector is its trailer.
constexpr int TrailerBlockOfSector(int sector) {
    return 4 * sector + 3;
}
constexpr bool IsTrailerBlock(int block) {
    return block % 4 == 3;
}
// The trailer blocks 3, 7, ..., 63, in sector order.
inline constexpr std::array<int, kSectorCount> kTrailerBlocks = [] {
    std::array<int, kSectorCount> blocks{};
    for (int sector = 0; sector < kSectorCount; ++sector) {
        blocks[static_cast<std::size_t>(sector)] = TrailerBlockOfSector(sector);
    }
    return blocks;
}();

// Trailer byte positions.
inline constexpr int kTrailerKeyA = 0;
inline constexpr int kTrailerAccess = 6;
inline constexpr int kTrailerGeneralByte = 9;
inline constexpr int kTrailerKeyB = 10;

// The transport access configuration, under which key B reads and writes
// like data; its last byte is the general-purpose byte.
inline constexpr std::uint8_t AccessBytes[4] = {0xFF, 0x07, 0x80, 0x69};

// Trailer blocks holding the library's fields in their key B.
namespace trailer {
inline constexpr int HeaderLow = 3;        // header stored bytes 0..5
inline constexpr int HeaderHigh = 7;       // header stored bytes 6..11
inline constexpr int LengthAndCheck = 11;  // DataLength u16, serial checksum u32
inline constexpr int OperatorLow = 15;
inline constexpr int OperatorHigh = 19;
inline constexpr int TypeAndPassword = 23;  // password 0..5; general byte = type letter
inline constexpr int PasswordHigh = 27;     // password 6..10, then 00
}  // namespace trailer

inline constexpr int kHeaderBytes = 12;

// The plain serial-range header.
struct SerialRangeHeader {
    std::uint32_t SerialLow;
    std::uint32_t SerialHigh;
    std::uint32_t HeaderChecksum;  // CardChecksum over the first 8 bytes
};

// strncpy semantics for fixed-width text fields: copies up to a zero byte or
// `width` bytes, then pads with zeros; no terminator when the text fills the field.
void CopyTextField(char* destination, const char* source, std::size_t width);

void StoreU16(std::uint8_t* at, std::uint16_t value);
void StoreU32(std::uint8_t* at, std::uint32_t value);
std::uint16_t LoadU16(const std::uint8_t* at);
std::uint32_t LoadU32(const std::uint8_t* at);

// Block number of data block `index` (0..46): 1, 2, 4, 5, 6, 8, ... 62.
int DataBlockNumber(int index);

// Copies the first DataLength bytes' worth of whole data blocks between the
// card blocks and the data area (at most 47 blocks). The data area is a
// whole-block buffer of kDataAreaCapacity (752) bytes.
void CopyDataBlocksToArea(const std::uint8_t* cardBlocks, std::uint8_t* dataArea,
                          std::uint16_t dataLength);
void CopyAreaToDataBlocks(const std::uint8_t* dataArea, std::uint16_t dataLength,
                          std::uint8_t* cardBlocks);

// Bytes 0..9 of a trailer as the library writes it: key A and the access
// bytes (callers replace the general byte for the type letter).
void FillTrailerPrefix(std::uint8_t* trailer);

// What key A of a trailer (its 16 bytes) holds. A reader never hands key A
// out: a whole-card read returns it as zeros, so zeros say nothing about the
// card's key.
enum class KeyAState : std::uint8_t {
    Deployment,  // the deployment's sector key A
    Unread,      // zeros, as a card read returns it
    Foreign,     // any other key
};
KeyAState TrailerKeyAState(const std::uint8_t* trailer);

// Puts the deployment's sector key A into key A of every trailer of a
// 1024-byte card image and changes no other byte: the key a read of the card
// must have got through with.
void PutSectorKeyA(std::uint8_t* card);

// The 12 plain header bytes for a range, checksum included.
void BuildPlainHeader(std::uint32_t serialLow, std::uint32_t serialHigh, std::uint8_t* plain);
// Checks decrypted header bytes against a serial.
bool HeaderAccepts(const std::uint8_t* plain, std::uint32_t serial);

// --- Type letters ---------------------------------------------------------

enum TypeOperation : std::uint8_t {
    kTypeForReadCard = 1,
    kTypeForReadCardType = 2,
    kTypeForWriteCard = 4,
    kTypeForWriteTypeAndPassword = 8,
};

struct TypeLetterRow {
    char letter;
    std::uint8_t code;
    std::uint8_t operations;  // TypeOperation flags
};

// The CardTypeCode for a letter under an operation; false when the
// operation has no row for it.
bool CodeForLetter(std::uint8_t letter, TypeOperation operation, std::uint8_t* code);
bool LetterForCode(std::uint8_t code, TypeOperation operation, std::uint8_t* letter);

}  // namespace tq
