#pragma once
// Which record a card's data area holds: the one rule behind the library's
// record reads, for the programs that report a card.

#include <tqcardreader.h>

#include <cstdint>

#include "card/card_format.h"

namespace tq {

enum class DataRecord : std::uint8_t {
    None,    // type 0, or a type that stores no record
    Person,  // the encrypted person record (types 2, 5)
    Values,  // the two person values alone (types 6-9, 106-109)
    Data1,   // a data-1 record: its head says so, whatever the type
    Lost,    // type 15: the record read reports the card lost and reads nothing
};

// A stable short name for reports and JSON: "none", "person", "values",
// "data-1", "lost".
const char* DataRecordName(DataRecord record);

// The record that the library's record reads take the data area for, from
// the card type and the card head (the data area's first bytes, zero behind
// its length): none for type 0; a data-1 record where the head holds its
// length and marker; else by the type. Whether the record then checks out
// (its length, its checksum) is the record read's to tell.
DataRecord DataRecordForReads(std::uint8_t typeCode, const CardHead& head);

// The record the data area of a 1024-byte card image holds, with its decoded
// fields: none unless the library's card read accepts the card; a person
// record or the values only at the data length their read accepts; a lost
// card holds none.
DataRecord DataRecordOnCard(const std::uint8_t* card, const CardFields& fields);

}  // namespace tq
