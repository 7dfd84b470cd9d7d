#pragma once
// How the frame trace shows what crosses the wire: frames in hex with the
// trailers' secret bytes marked, requests and status bytes in words.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tq::sim {

// Hex of a frame, 32 bytes a line after `indent`; bytes marked in `hidden`
// show as "**".
std::string HexBytes(std::span<const std::uint8_t> bytes, std::size_t indent,
                     const std::vector<bool>& hidden);

// The secret bytes of a request frame: key A and key B of a trailer it writes.
std::vector<bool> RequestSecrets(std::span<const std::uint8_t> frame);
// The secret bytes of the `wireBytes` sent for `request`, whose answer frame
// starts at `answerAt` (after any noise): key A and key B of trailers read.
std::vector<bool> AnswerSecrets(std::span<const std::uint8_t> request, std::size_t answerAt,
                                std::size_t wireBytes);

// "E3 read block 23", "F2 write chunk sector 5", "E0 probe".
std::string DescribeRequest(std::span<const std::uint8_t> frame);
// "F0 ok", "F3 not ready (no card)", ...
std::string DescribeStatus(std::uint8_t status, std::uint8_t notReady);

}  // namespace tq::sim
