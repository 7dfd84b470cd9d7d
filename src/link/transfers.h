#pragma once
// Retried single-block and serial transfers, and the whole-card read and
// write, all through BoundReader.

#include <cstdint>

#include "link/reader.h"

namespace tq {

// The card's bytes as the whole-card transfers move them, and the buffer
// they are read into (the card and spare).
inline constexpr int kCardBytes = 1024;
inline constexpr int kCardImageBufferBytes = 1100;

// buffer: 100 bytes, byte 0 the block number. On 240 it holds the block's
// 16 bytes followed by zeros; otherwise it still holds the request.
ReaderResult ReadBlockRetried(std::uint8_t* buffer);
// buffer: byte 0 the block number, bytes 1..16 the new content.
ReaderResult WriteBlockRetried(std::uint8_t* buffer);
// buffer: 100 bytes cleared by the caller; on 240 it starts with the 4-byte serial.
ReaderResult ReadSerialRetried(std::uint8_t* buffer);

// image: the 1100-byte card image buffer; on 240 its first 1024 bytes are the card.
ReaderResult ReadWholeCard(std::uint8_t* image);
// Writes blocks 1..63 of image in 16 acknowledged chunks, one per sector.
ReaderResult WriteWholeCard(const std::uint8_t* image);

ReaderResult ReceiveWholeCard(std::uint8_t* image);
ReaderResult ReceiveChunkAck();

}  // namespace tq
