#pragma once
// Raw 1024-byte card files as the simulator keeps them: loading and saving
// them, reading the library's fields out of the 64 blocks, and putting a
// data-1 record into a file's data area.
//
// The library has no export that reads raw blocks, so these files are the
// only way to look at a card's header, key B fields and data blocks.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "card_file.h"

namespace tq::tool {

inline constexpr std::size_t kDumpBytes = cardfile::kCardBytes;
using CardBytes = cardfile::CardBytes;

// Reads a card file (raw, .eml or JSON: by extension unless `format` says);
// on failure `error` says why (missing, not a regular file, too large, the
// wrong size, or the line with bad hex).
bool LoadDump(const std::string& path, CardBytes& card, std::string& error,
              std::optional<cardfile::Format> format = std::nullopt);
// Replaces the file through a fresh temporary beside it, so that a failed
// write leaves the old card intact: new files are 0600, existing ones keep
// their mode unless others could reach them (then `notice` says it was
// tightened), a symlink at the name is refused.
bool SaveDump(const std::string& path, const CardBytes& card, std::string& error,
              std::optional<cardfile::Format> format = std::nullopt, std::string* notice = nullptr);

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
    std::string record;  // "person", "values", "data-1" or "none"
    double value1 = 0;
    double value2 = 0;

    // Whether the library's card read would accept this card, and if not why.
    bool readable = false;
    std::string readVerdict;

    std::vector<BlockNote> blocks;
};

DumpAnalysis AnalyseDump(const CardBytes& card);

// The annotated block map and summary, coloured with ANSI sequences when
// `color`. Password bytes (and key A, a secret of the deployment) are shown
// as ** unless `showPassword` (key A stays hidden either way).
std::string RenderDump(const std::string& path, const CardBytes& card, const DumpAnalysis& analysis,
                       bool color, bool showPassword);
nlohmann::json DumpToJson(const CardBytes& card, const DumpAnalysis& analysis, bool showPassword);

// Hex of a block with the masked roles shown as "**".
std::string BlockHex(const std::uint8_t* block, const BlockNote& note, bool showPassword);

// Stores `length` bytes (1 to 750) as the data area of a card file, as a
// card write lays it out: the bytes in the first data blocks, zeros in the
// later ones, the data length and the serial checksum in the sector-2 key B
// (recomputed from the serial, so a card whose sector 2 was never written
// becomes consistent). False, with the file unchanged, for a bad length.
bool PutDataArea(CardBytes& card, const std::uint8_t* data, std::uint16_t length);

}  // namespace tq::tool
