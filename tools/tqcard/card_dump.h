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

#include "card_analysis.h"
#include "card_file.h"

namespace tq::tool {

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

// The annotated block map and summary, coloured with ANSI sequences when
// `color`. Password bytes (and key A, a secret of the deployment) are shown
// as ** unless `showPassword` (key A stays hidden either way).
std::string RenderDump(const std::string& path, const CardBytes& card, const DumpAnalysis& analysis,
                       bool color, bool showPassword);

// Stores `length` bytes (1 to 750) as the data area of a card file, as a
// card write lays it out: the bytes in the first data blocks, zeros in the
// later ones, the data length and the serial checksum in the sector-2 key B
// (recomputed from the serial, so a card whose sector 2 was never written
// becomes consistent). False, with the file unchanged, for a bad length.
bool PutDataArea(CardBytes& card, const std::uint8_t* data, std::uint16_t length);

}  // namespace tq::tool
