#pragma once
// The card the simulated module holds: 1024 bytes, 64 blocks of 16 in block
// order, and the card files it is loaded from and saved to.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "card_file.h"
#include "tqsim/protocol.h"

namespace tq::sim {

using CardBytes = std::array<std::uint8_t, kCardSize>;

inline constexpr std::uint32_t kDefaultBlankSerial = 0x4D3C2B1A;

// A card as it leaves the factory: serial (least significant byte first) and
// its check byte in block 0, data blocks zero, and every trailer with key A
// FF..FF, the transport access bytes FF 07 80 69 and key B FF..FF.
CardBytes BlankCard(std::uint32_t serial = kDefaultBlankSerial);

// Byte offset of block `block` and whether a block is a sector trailer.
constexpr std::size_t BlockOffset(std::size_t block) {
    return block * kBlockSize;
}
constexpr bool IsTrailer(std::size_t block) {
    return block % 4 == 3;
}

// Reads a card file: raw, .eml or JSON, by extension unless `format` says.
// Anything but a regular file holding a valid card of that form is refused,
// with the reason in *error.
bool LoadCardFile(const std::string& path, CardBytes* card, std::string* error,
                  std::optional<cardfile::Format> format = std::nullopt);

// Writes a card file through a fresh temporary in its directory, renamed
// over it: a new file is 0600, an existing one keeps its mode unless others
// could reach it (then `notice` says it was tightened), and a symlink at the
// name is refused, never followed.
bool SaveCardFile(const std::string& path, const CardBytes& card, std::string* error,
                  std::optional<cardfile::Format> format = std::nullopt,
                  std::string* notice = nullptr);

}  // namespace tq::sim
