/*
 * Keeps one card image and applies request frames to it: reads copy blocks out, writes copy
 * request data in, and the result is the answer's status byte. Block reads go through ReadBlock,
 * which blanks key A in the copy only. Frames are indexed without length checks, so a request must
 * already be complete for its command.
 */
#include "card_model.h"

#include <cstring>

namespace tq::sim {

void CardModel::Insert(const CardBytes& card) {
    card_ = card;
    haveCard_ = true;
    present_ = true;
}

bool CardModel::Reinsert() {
    // If no card was ever inserted, haveCard_ is false and the slot stays empty.
    present_ = haveCard_;
    return haveCard_;
}

void CardModel::Remove() {
    present_ = false;
}

std::optional<CardBytes> CardModel::Card() const {
    if (!haveCard_) {
        return std::nullopt;
    }
    return card_;
}

void CardModel::ReadBlock(std::size_t block, std::uint8_t* out) const {
    std::memcpy(out, card_.data() + BlockOffset(block), kBlockSize);
    if (keyAReadsAsZero_ && IsTrailer(block)) {
        std::memset(out, 0, 6);
    }
}

std::uint8_t CardModel::Run(std::span<const std::uint8_t> req, std::uint8_t* data, bool* written) {
    const std::uint8_t cmd = req[2];
    // This test comes before any access, so without a card the image and *written stay as they
    // were.
    if (NeedsCard(cmd) && !present_) {
        return notReadyStatus_;
    }
    switch (cmd) {
        case command::ReadBlock: {
            const std::size_t block = req[3];
            if (block >= kBlockCount) {
                return kStatusFailed;
            }
            ReadBlock(block, data);
            return kStatusOk;
        }
        case command::WriteBlock: {
            const std::size_t block = req[3];
            if (block == 0 || block >= kBlockCount) {
                return kStatusFailed;  // the manufacturer block is read-only
            }
            std::memcpy(card_.data() + BlockOffset(block), req.data() + 4, kBlockSize);
            *written = true;
            return kStatusOk;
        }
        case command::ReadSerial:
            std::memcpy(data, card_.data(), 4);
            return kStatusOk;
        case command::ReadCard:
            for (std::size_t block = 0; block < kBlockCount; ++block) {
                ReadBlock(block, data + BlockOffset(block));
            }
            return kStatusOk;
        case command::WriteChunk: {
            const std::size_t sector = req[3];
            if (sector >= kSectorCount) {
                return kStatusFailed;
            }
            // Sector 0 leaves out block 0, so its chunk is blocks 1 to 3 (48 bytes); sector 5 is
            // blocks 20 to 23 (64 bytes).
            const std::size_t firstBlock = sector == 0 ? 1 : sector * 4;
            const std::size_t blocks = sector == 0 ? 3 : 4;
            std::memcpy(card_.data() + BlockOffset(firstBlock), req.data() + 4,
                        blocks * kBlockSize);
            *written = true;
            return kStatusOk;
        }
        default:
            return kStatusOk;  // probe, beep, authenticate and the others: nothing to do
    }
}

}  // namespace tq::sim
