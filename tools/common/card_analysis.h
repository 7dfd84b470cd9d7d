#pragma once
// What a card's 64 blocks hold, read as the library lays them out: the
// serial, the header, the type, the texts and the data area of each block,
// what each byte is, and whether the library's card read would accept it.
// The library has no export that reads raw blocks, so this is the only way
// to look at a card's header, key B fields and data blocks.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "card_file.h"

namespace tq::tool {

inline constexpr std::size_t kDumpBytes = cardfile::kCardBytes;
using CardBytes = cardfile::CardBytes;

// What each byte of a block is, for colouring and masking.
enum class ByteRole : std::uint8_t {
    Plain,
    Serial,
    KeyA,
    Access,
    TypeLetter,
    Header,
    Length,
    SerialCheck,
    Operator,
    Password,
    UnusedKeyB,
    Data,
    Unused,
};

struct BlockNote {
    int block = 0;
    int sector = 0;
    std::string kind;  // "manufacturer", "trailer", "data"
    std::string note;
    std::string readable;  // the note for a terminal, when it differs (card texts escaped)
    bool problem = false;
    std::array<ByteRole, 16> roles{};
};

struct DumpAnalysis {
    std::uint32_t serial = 0;
    bool checkByteOk = false;  // block 0 byte 4 is the XOR of the serial bytes

    bool headerDecoded = false;  // false when the header cipher could not be set up
    std::uint32_t serialLow = 0;
    std::uint32_t serialHigh = 0;
    bool headerChecksumOk = false;
    bool serialInRange = false;

    std::uint8_t typeLetter = 0;
    bool typeKnown = false;  // the letter has a row for a card read
    std::uint8_t typeCode = 0;

    std::string password;      // raw bytes up to the first zero (11 at most)
    std::string operatorText;  // raw GBK bytes up to the first zero (12 at most)

    std::uint16_t dataLength = 0;
    bool serialChecksumOk = false;
    int carryingBlocks = 0;  // data blocks that hold DataLength bytes
    int nonZeroBlocks = 0;   // data blocks with any non-zero byte

    bool keyAOk = true;    // every trailer read holds the deployment's key A
    int keyAUnread = 0;    // trailers whose key A is zeros, as a reader returns it
    bool accessOk = true;  // every trailer holds the transport access bytes

    std::uint32_t headRecordLength = 0;
    std::uint8_t headFormatMarker = 0;
    std::string record;  // DataRecordName of DataRecordOnCard: never "lost"
    double value1 = 0;
    double value2 = 0;

    // Whether the library's card read would accept this card, and if not why.
    bool readable = false;
    std::string readVerdict;

    std::vector<BlockNote> blocks;
};

DumpAnalysis AnalyseDump(const CardBytes& card);

// Whether a byte of this role is shown as "**": key A (a secret of the
// deployment) always, the password unless `showPassword`.
bool MaskedRole(ByteRole role, bool showPassword);

// An ANSI colour sequence for a role ("" for none), for a terminal's block map.
using RoleColor = const char* (*)(ByteRole role);

// Hex of a block with the masked roles shown as "**", each byte in its
// role's colour when `color` is given.
std::string BlockHex(const std::uint8_t* block, const BlockNote& note, bool showPassword,
                     RoleColor color = nullptr);

// The analysis as JSON (tqcard dump --json, the bridge's block map).
nlohmann::json DumpToJson(const CardBytes& card, const DumpAnalysis& analysis, bool showPassword);

}  // namespace tq::tool
