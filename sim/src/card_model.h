#pragma once
// The card slot of the simulated module: the card on the reader (or in
// hand), and what each card command does to it.

#include <cstdint>
#include <optional>
#include <span>

#include "tqsim/card.h"

namespace tq::sim {

// Not thread-safe: the simulator holds its lock around every call.
class CardModel {
  public:
    CardModel(bool keyAReadsAsZero, std::uint8_t notReadyStatus)
        : keyAReadsAsZero_(keyAReadsAsZero), notReadyStatus_(notReadyStatus) {}

    // Remove keeps the card's bytes (the card in hand); Reinsert puts
    // it back and fails when there never was one.
    void Insert(const CardBytes& card);
    bool Reinsert();
    void Remove();
    bool Present() const { return present_; }
    std::optional<CardBytes> Card() const;

    // Carries out a request on the card and returns the answer's status; the
    // answer data goes to `data` (the frame after its status byte), which is
    // zero on entry. *written tells whether the card changed.
    std::uint8_t Run(std::span<const std::uint8_t> request, std::uint8_t* data, bool* written);

  private:
    void ReadBlock(std::size_t block, std::uint8_t* out) const;

    bool keyAReadsAsZero_;
    std::uint8_t notReadyStatus_;
    CardBytes card_{};
    bool haveCard_ = false;
    bool present_ = false;
};

}  // namespace tq::sim
