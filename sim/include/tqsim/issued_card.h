#pragma once
// Genuine cards of the deployment the simulator was built with, for trying
// the library out and for test fixtures.

#include <cstdint>
#include <optional>
#include <string>

#include "tqsim/card.h"

namespace tq::sim {

// A card with SERIAL in block 0 and an encrypted header for the range; with
// a type code its letter goes into trailer 23, and data1Fields (text1=..,
// ..., text8=.., byte=N, head=N, comma-separated) stores a data-1 record in
// the data area. False with the reason in *error.
bool MakeIssuedCard(std::uint32_t serial, std::uint32_t low, std::uint32_t high,
                    std::optional<std::uint32_t> typeCode, const std::string& data1Fields,
                    CardBytes* card, std::string* error);

}  // namespace tq::sim
