#pragma once
// Which record a card's data area holds: the one rule behind the library's
// record reads, for the programs that report a card.

#include <tqcardreader.h>

#include <cstdint>

#include "card/card_format.h"
#include "card/record_format.h"

namespace tq {

enum class DataRecord : std::uint8_t {
    None,    // type 0, or a type that stores no record
    Person,  // the encrypted person record (types 2, 5)
    Values,  // the two person values alone (types 6-9, 106-109)
    Data1,   // a data-1 record: its head says so, whatever the type
    Lost,    // type 15: the record read reports the card lost and reads nothing
};

// One kind of record: what the programs call it, what it stores, and when the
// library's reads take the data area for it.
struct DataRecordKind {
    DataRecord record;
    const char* name;       // stable, for reports and JSON
    const char* label;      // for people
    int storedBytes;        // its size in the data area; 0 for a kind that stores none
    bool onlyAtLength;      // its read accepts it only when the data length is storedBytes
    const char* storedHow;  // how it is stored, for a card file's report (may be empty)
    // The rule, from the card type and the card head.
    bool (*holds)(std::uint8_t typeCode, const CardHead& head);
};

// In the order the record reads look: the first whose rule holds is the
// record; none when no rule does. A new kind is one row here.
inline constexpr DataRecordKind kDataRecordKinds[] = {
    // A cleared card (type 0) holds nothing, whatever its head says.
    {DataRecord::None, "none", "no record the library knows for this type", 0, false, "",
     [](std::uint8_t type, const CardHead&) { return type == 0; }},
    {DataRecord::Data1, "data-1", "data-1 record", kData1RecordBytes, false,
     "head and checked body",
     [](std::uint8_t, const CardHead& head) { return HoldsData1Head(head); }},
    {DataRecord::Person, "person", "person record", kStoredPersonInfoBytes, true, "encrypted",
     [](std::uint8_t type, const CardHead&) { return StoresPersonRecord(type); }},
    {DataRecord::Values, "values", "two values", kPersonValuesBytes, true, "",
     [](std::uint8_t type, const CardHead&) { return StoresPersonValues(type); }},
    {DataRecord::Lost, "lost", "none (the card is reported lost)", 0, false, "",
     [](std::uint8_t type, const CardHead&) { return ReportsCardLost(type); }},
};

// The row of `record`.
constexpr const DataRecordKind& DataRecordKindOf(DataRecord record) {
    for (const DataRecordKind& kind : kDataRecordKinds) {
        if (kind.record == record) {
            return kind;
        }
    }
    return kDataRecordKinds[0];
}

namespace data_record_checks {
// Every kind has exactly one row.
constexpr bool OneRowEach() {
    for (const DataRecordKind& a : kDataRecordKinds) {
        int rows = 0;
        for (const DataRecordKind& b : kDataRecordKinds) {
            rows += a.record == b.record ? 1 : 0;
        }
        if (rows != 1 || (a.onlyAtLength && a.storedBytes == 0)) {
            return false;
        }
    }
    return true;
}
static_assert(OneRowEach());
}  // namespace data_record_checks

// A stable short name for reports and JSON: "none", "person", "values",
// "data-1", "lost".
inline const char* DataRecordName(DataRecord record) {
    return DataRecordKindOf(record).name;
}

// The record that the library's record reads take the data area for, from
// the card type and the card head (the data area's first bytes, zero behind
// its length): none for type 0; a data-1 record where the head holds its
// length and marker; else by the type. Whether the record then checks out
// (its length, its checksum) is the record read's to tell.
DataRecord DataRecordForReads(std::uint8_t typeCode, const CardHead& head);

// The record the data area of a 1024-byte card image holds, with its decoded
// fields: none unless the library's card read accepts the card; a record its
// read accepts only at one length (the person record, the values) only at
// that length; a lost card holds none.
DataRecord DataRecordOnCard(const std::uint8_t* card, const CardFields& fields);

}  // namespace tq
