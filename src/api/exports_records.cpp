// Exports: the person-information record, the card head and the data-1 record.

#include <tqcardreader.h>

#include "api/export_frame.h"
#include "api/record_access.h"

using namespace tq;

extern "C" {

// The struct is handed on as raw bytes because SetCardStruct finds its fields by offset.
short TQ_API TQSetCardStruct(const void* cardStruct) {
    return WithContextAndPointer(cardStruct, [&](ReaderContext& c) {
        return SetCardStruct(c, static_cast<const std::uint8_t*>(cardStruct));
    });
}

short TQ_API TQGetCardPersonInfo(void* record) {
    return WithContextAndPointer(record, [&](ReaderContext& c) {
        return GetCardPersonInfo(c, static_cast<std::uint8_t*>(record));
    });
}

// On success the host's buffer receives kCardHeadBytes bytes, taken from the start of the data
// area.
short TQ_API TQGetCardHead(void* head) {
    return WithContextAndPointer(
        head, [&](ReaderContext& c) { return GetCardHead(c, static_cast<std::uint8_t*>(head)); });
}

// A failed area read is not returned early but passed to the decoder as a flag, so the buffer must
// have room for the whole record in either case.
short TQ_API TQGetCardData1(void* record) {
    return WithContextAndPointer(record, [&](ReaderContext& c) {
        return GetCardData1(c, static_cast<std::uint8_t*>(record));
    });
}

}  // extern "C"
