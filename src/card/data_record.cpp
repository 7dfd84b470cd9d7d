/*
 * Decides which record a card's data area holds by walking kDataRecordKinds, where the first
 * matching rule wins. DataRecordOnCard also demands that a card read accepts the fields, and it
 * rebuilds the head for that walk.
 */
#include "card/data_record.h"

#include <algorithm>
#include <cstring>

namespace tq {

DataRecord DataRecordForReads(std::uint8_t typeCode, const CardHead& head) {
    for (const DataRecordKind& kind : kDataRecordKinds) {
        if (kind.holds(typeCode, head)) {
            return kind.record;
        }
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
    const DataRecordKind& kind = DataRecordKindOf(DataRecordForReads(fields.TypeCode, head));
    // A matching rule is not enough: a person record one byte short gives None, and so does a kind
    // that stores nothing.
    if (kind.storedBytes == 0 || (kind.onlyAtLength && fields.DataLength != kind.storedBytes)) {
        return DataRecord::None;
    }
    return kind.record;
}

}  // namespace tq
