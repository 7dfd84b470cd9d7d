// Exports: the card image (read, accessors, write) and the direct trailer
// operations.

#include <tqcardreader.h>

#include "api/card_access.h"
#include "api/export_frame.h"
#include "api/trailer_ops.h"

using namespace tq;

extern "C" {

short TQ_API TQReadCard(void) {
    return WithContext([](ReaderContext& c) { return ReadCard(c); });
}

short TQ_API TQGetSerial(unsigned int* serial) {
    return WithContextAndPointer(serial, [&](ReaderContext& c) {
        std::uint32_t value = 0;
        const std::int16_t status = GetSerial(c, &value);
        if (status == 0) {
            *serial = value;
        }
        return status;
    });
}

short TQ_API TQGetCardType(unsigned char* type) {
    return WithContextAndPointer(type, [&](ReaderContext& c) { return GetCardType(c, type); });
}

short TQ_API TQSetCardType(unsigned char type) {
    return WithContext([&](ReaderContext& c) { return SetCardType(c, type); });
}

short TQ_API TQGetPassword(char* password) {
    return WithContextAndPointer(password,
                                 [&](ReaderContext& c) { return GetPassword(c, password); });
}

short TQ_API TQSetPassword(const char* password) {
    return WithContextAndPointer(password,
                                 [&](ReaderContext& c) { return SetPassword(c, password); });
}

short TQ_API TQGetPublishOperator(char* publishOperator) {
    return WithContextAndPointer(
        publishOperator, [&](ReaderContext& c) { return GetPublishOperator(c, publishOperator); });
}

short TQ_API TQSetPublishOperator(const char* publishOperator) {
    return WithContextAndPointer(
        publishOperator, [&](ReaderContext& c) { return SetPublishOperator(c, publishOperator); });
}

short TQ_API TQWriteCard(void) {
    return WithContext([](ReaderContext& c) { return WriteCard(c); });
}

short TQ_API TQReadCardNo(char* cardNumber) {
    return WithContextAndPointer(cardNumber,
                                 [&](ReaderContext& c) { return ReadCardNumber(c, cardNumber); });
}

short TQ_API TQReadCardType(unsigned char* type) {
    return WithContextAndPointer(type,
                                 [&](ReaderContext& c) { return ReadCardTypeDirect(c, type); });
}

short TQ_API TQReadCardPassword(char* password) {
    return WithContextAndPointer(
        password, [&](ReaderContext& c) { return ReadCardPasswordDirect(c, password); });
}

short TQ_API TQWriteCardTypeAndPassword(unsigned char type, const char* password) {
    return WithContextAndPointer(
        password, [&](ReaderContext& c) { return WriteCardTypeAndPassword(c, type, password); });
}

short TQ_API TQClearCard(void) {
    return WithContext([](ReaderContext& c) { return ClearCard(c); });
}

}  // extern "C"
