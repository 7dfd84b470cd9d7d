#pragma once
// Building stored data-1 records (head and body with its keyed checksum), for
// the people who issue cards and for test fixtures. Not exported.

#include <cstdint>
#include <string>

#include "card/record_format.h"

namespace tq::data1 {

// The stored record is as long as the host's Data1Record.
inline constexpr int kRecordBytes = kData1RecordBytes;

struct Data1Fields {
    std::string Text1;  // up to 20 bytes
    std::string Text2;  // up to 30
    std::string Text3;  // up to 30
    std::string Text4;  // up to 2
    std::string Text5;  // up to 20
    std::string Text6;  // up to 30
    std::string Text7;  // up to 30
    std::string Text8;  // up to 30
    std::uint8_t Byte = 0;
    std::uint8_t HeadValue = 0;
    // The bytes after Data1Byte, covered by the checksum and never read.
    std::uint8_t Trailing[kData1TrailingBytes] = {};
};

// Why a record could not be built, or nullptr when it was.
// Writes the 279 stored bytes: RecordLength 279, FormatMarker 1, the head
// value, the body and its checksum.
const char* BuildStoredRecord(const Data1Fields& fields, std::uint8_t* stored);

// Recomputes the body checksum of a stored record in place, after a caller
// changed its bytes on purpose (fixtures of other lengths or markers). The
// checksum covers bytes 24 up to the record's own RecordLength.
void SealStoredRecord(std::uint8_t* stored, std::uint32_t capacity);

}  // namespace tq::data1
