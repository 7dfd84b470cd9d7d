#pragma once
// The records of the data area turned into and out of their stored form:
// the encrypted person record, the two values and the data-1 record.

#include <cstdint>
#include <memory>

#include "card/record_format.h"

namespace tq {

class KSYSCIPHER;

// The cipher of the person record; null when memory cannot be had.
std::unique_ptr<KSYSCIPHER> MakePersonInfoCipher();

// The stored form of a CardStruct's person fields for a type that stores the
// person record (kStoredPersonInfoBytes into stored): the texts cut to their
// fields, encrypted and checksummed. False when the record cannot be made
// safe to store (no cipher, or a checksum of 0).
bool EncodeStoredPerson(KSYSCIPHER* cipher, const std::uint8_t* cardStruct, std::uint8_t* stored);

// The PersonInfoRecord (kPersonInfoBytes) for a card of `type` whose data
// area holds `length` bytes of `work`; the stored record is decrypted in place.
// 0, or -1 with the failure in the record's StatusText.
std::int16_t DecodePersonRecord(KSYSCIPHER* cipher, std::uint8_t type, std::uint8_t* work,
                                std::uint16_t length, std::uint8_t* record);

// The Data1Record (kData1RecordBytes) from a data area read into `work`,
// or the record of a data area that could not be read. 0 or -1.
std::int16_t DecodeData1Record(bool areaRead, const std::uint8_t* work, std::uint8_t* record);

}  // namespace tq
