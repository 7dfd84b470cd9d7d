#include "card/data_record.h"

#include <algorithm>
#include <cstring>

#include "card/record_format.h"

namespace tq {

const char* DataRecordName(DataRecord record) {
    switch (record) {
        case DataRecord::None:
            break;
        case DataRecord::Person:
            return "person";
        case DataRecord::Values:
            return "values";
        case DataRecord::Data1:
            return "data-1";
        case DataRecord::Lost:
            return "lost";
    }
    return "none";
}

DataRecord DataRecordForReads(std::uint8_t typeCode, const CardHead& head) {
    if (typeCode == 0) {
        return DataRecord::None;
    }
    if (head.RecordLength == kData1RecordBytes && head.FormatMarker == kData1FormatMarker) {
        return DataRecord::Data1;
    }
    if (StoresPersonRecord(typeCode)) {
        return DataRecord::Person;
    }
    if (StoresPersonValues(typeCode)) {
        return DataRecord::Values;
    }
    if (ReportsCardLost(typeCode)) {
        return DataRecord::Lost;
    }
    return DataRecord::None;
}

DataRecord DataRecordOnCard(const std::uint8_t* card, const CardFields& fields) {
    if (!ReadAccepts(JudgeCardRead(fields))) {
        return DataRecord::None;
    }
    // The head as a record read sees it: the data area's bytes up to its
    // length, zeros after.
    std::uint8_t area[kDataAreaCapacity] = {};
    const std::uint16_t headBytes = std::min<std::uint16_t>(fields.DataLength, kCardHeadBytes);
    CopyDataBlocksToArea(card, area, headBytes);
    CardHead head{};
    std::memcpy(&head, area, headBytes);
    switch (DataRecordForReads(fields.TypeCode, head)) {
        case DataRecord::Data1:
            return DataRecord::Data1;
        case DataRecord::Person:
            return fields.DataLength == kStoredPersonInfoBytes ? DataRecord::Person
                                                               : DataRecord::None;
        case DataRecord::Values:
            return fields.DataLength == kPersonValuesBytes ? DataRecord::Values : DataRecord::None;
        case DataRecord::Lost:
        case DataRecord::None:
            break;
    }
    return DataRecord::None;
}

}  // namespace tq
