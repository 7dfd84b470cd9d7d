/*
 * Runs the reader jobs that take more than one plain exchange, all through BoundReader. Block and
 * serial commands are repeated until one succeeds, while the whole-card read and write pair
 * SendFrame with a receive step of their own. The receive functions use BoundReader without a null
 * check, so they belong after a successful send. They return the exact frame error or status byte,
 * which the whole-card callers fold into TransferFailed, leaving the detail to the trace.
 */
#include "link/transfers.h"

#include <cstring>

#include "link/trace.h"

namespace tq {
namespace {

constexpr int kAttempts = 3;
constexpr std::uint32_t kRetryPauseMs = 20;
constexpr std::uint32_t kWholeCardPollPauseMs = 50;
constexpr std::uint32_t kChunkPauseMs = 100;
constexpr std::uint32_t kWholeCardFrame = CommandRow(command::ReadWholeCard).answerBytes;
constexpr std::uint32_t kChunkAckFrame = CommandRow(command::WriteChunk).answerBytes;
// ReceiveWholeCard copies kCardBytes from offset 4 and relies on this size match to stay within
// the answer frame.
static_assert(kWholeCardFrame == kCardBytes + kAnswerFrameOverhead);
// A chunk is the sector number and the sector's four blocks.
static_assert(CommandRow(command::WriteChunk).requestBytes == 1 + 64);
constexpr int kSectors = 16;

using ReaderOperation = ReaderResult (CRW_TK5::*)(std::uint8_t*);

// Every attempt starts again from the caller's request, because the reader
// operation clears the buffer it sends from.
ReaderResult Retried(ReaderOperation operation, std::uint8_t* buffer) {
    if (BoundReader == nullptr) {
        return reader_result::NoLink;
    }
    ReaderResult result = reader_result::NoLink;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::uint8_t work[kFrameBufferSize];
        // Copies the full frame buffer size whatever the command needs, so the caller's buffer
        // must hold 100 bytes.
        std::memcpy(work, buffer, sizeof work);
        result = (BoundReader->*operation)(work);
        if (result == reader_result::Success) {
            // Only a success reaches the caller's buffer; after three failures it still holds the
            // request, and the last attempt's result is returned.
            std::memcpy(buffer, work, sizeof work);
            return result;
        }
        if (trace::Active()) {
            trace::Retry(BoundReader->RequestFrame[2], attempt + 1, kAttempts, result);
        }
        // The pause also follows the last attempt, so a complete failure spends 60 ms here on top
        // of the exchanges.
        SleepMs(kRetryPauseMs);
    }
    return result;
}

// The checks of the whole-card frames: nothing received, then the frame
// check without the station byte: the whole-card read and the chunk
// acknowledgements take an answer from any station, as they always have, and
// that is kept; only the single-block exchanges check it.
ReaderResult CheckWholeFrame(const std::uint8_t* frame, std::uint32_t received,
                             std::uint32_t length, std::uint8_t commandByte) {
    // Tested first because an empty, zeroed buffer would otherwise be reported as NoFrameStart,
    // hiding that no byte arrived.
    if (received == 0) {
        return reader_result::WriteFailed;
    }
    return CheckFrame(frame, length, commandByte, kAnyStation);
}

}  // namespace

ReaderResult ReadBlockRetried(std::uint8_t* buffer) {
    return Retried(&CRW_TK5::ReadBlock, buffer);
}

ReaderResult WriteBlockRetried(std::uint8_t* buffer) {
    return Retried(&CRW_TK5::WriteBlock, buffer);
}

ReaderResult ReadSerialRetried(std::uint8_t* buffer) {
    return Retried(&CRW_TK5::ReadSerial, buffer);
}

ReaderResult ReadWholeCard(std::uint8_t* image) {
    if (BoundReader == nullptr) {
        return reader_result::NoLink;
    }
    // The image is cleared only once a reader is bound: NoLink leaves it untouched, while a failed
    // send leaves it all zero.
    std::memset(image, 0, kCardImageBufferBytes);
    std::uint8_t request[kFrameBufferSize] = {};
    // Length 0 makes SendFrame take zero-terminated text from the buffer; as request is all zero,
    // the frame carries no data.
    if (!BoundReader->SendFrame(command::ReadWholeCard, request, 0)) {
        return reader_result::TransferNotSent;
    }
    if (ReceiveWholeCard(image) != reader_result::Success) {
        return reader_result::TransferFailed;
    }
    return reader_result::Success;
}

ReaderResult ReceiveWholeCard(std::uint8_t* image) {
    // Zeroed because the check covers the full expected length even when fewer bytes arrived.
    std::uint8_t work[kCardImageBufferBytes] = {};
    const std::uint32_t received =
        CollectResponse(*BoundReader, work, sizeof work, kWholeCardFrame, kWholeCardPollPauseMs);
    const ReaderResult check =
        CheckWholeFrame(work, received, kWholeCardFrame, command::ReadWholeCard);
    if (trace::Active()) {
        trace::Response(command::ReadWholeCard, work, received, kWholeCardFrame, check, nullptr);
    }
    if (check != 0) {
        return check;
    }
    // Skips the start, station, command echo and status bytes. The copy happens before the status
    // is judged, so image can be filled although the result is not Success.
    std::memcpy(image, work + 4, kCardBytes);
    return work[3];
}

// Writes sector by sector and stops at the first failure without retrying or undoing, so the
// sectors before it stay written.
ReaderResult WriteWholeCard(const std::uint8_t* image) {
    if (BoundReader == nullptr) {
        return reader_result::NoLink;
    }
    for (int sector = 0; sector < kSectors; ++sector) {
        // Drops input left over from the previous sector, which could otherwise be taken for this
        // sector's acknowledgement.
        BoundReader->PurgePort();
        // Built afresh for each sector because SendFrame clears the buffer it is given.
        std::uint8_t request[kFrameBufferSize] = {};
        request[0] = static_cast<std::uint8_t>(sector);
        // Sector 0 leaves out block 0, the manufacturer block.
        const int offset = sector == 0 ? 16 : 64 * sector;
        // Sector 0 sends image bytes 16 to 63, a 49-byte request with the sector number; sector 15
        // sends bytes 960 to 1023, a 65-byte request.
        const int count = sector == 0 ? 48 : 64;
        std::memcpy(request + 1, image + offset, static_cast<std::size_t>(count));
        if (!BoundReader->SendFrame(command::WriteChunk, request,
                                    static_cast<std::uint16_t>(count + 1))) {
            return reader_result::TransferNotSent;
        }
        SleepMs(kChunkPauseMs);
        if (ReceiveChunkAck() != reader_result::Success) {
            return reader_result::TransferFailed;
        }
    }
    return reader_result::Success;
}

ReaderResult ReceiveChunkAck() {
    std::uint8_t work[kFrameBufferSize] = {};
    const std::uint32_t received =
        CollectResponse(*BoundReader, work, sizeof work, kChunkAckFrame, kWholeCardPollPauseMs);
    const ReaderResult check = CheckWholeFrame(work, received, kChunkAckFrame, command::WriteChunk);
    if (trace::Active()) {
        trace::Response(command::WriteChunk, work, received, kChunkAckFrame, check, nullptr);
    }
    if (check != 0) {
        return check;
    }
    // Once the frame checks out, the reader's own status decides, so a well-formed refusal still
    // ends the card write.
    return work[3];
}

}  // namespace tq
