#include "api/card_access.h"

#include <cstring>

#include "card/card_transfer.h"
#include "card/layout.h"

namespace tq {
namespace {

std::int16_t Succeed(ReaderContext& context) {
    return MapReaderResult(context, reader_result::Success);
}

// The open-if-needed step in front of every card transfer: 0 when the port
// is open, else the status of the failed open.
std::int16_t OpenIfNeeded(ReaderContext& context) {
    return context.PortOpen == 0 ? EnsureOpen(context) : 0;
}

}  // namespace

std::int16_t ReadCard(ReaderContext& context) {
    ClearCardFields(context.Image);
    if (const std::int16_t status = OpenIfNeeded(context); status != 0) {
        return status;
    }
    return MapReaderResult(context, ReadCardImage(context.Image, context.HeaderCipher));
}

std::int16_t WriteCard(ReaderContext& context) {
    if (const std::int16_t status = OpenIfNeeded(context); status != 0) {
        return status;
    }
    return MapCardResult(context, WriteCardImage(context.Image, context.HeaderCipher));
}

std::int16_t EnsureCardLoaded(ReaderContext& context) {
    if (context.Image.CardSerial != 0) {
        return 0;
    }
    return ReadCard(context);
}

std::int16_t GetSerial(ReaderContext& context, std::uint32_t* serial) {
    const std::int16_t status = EnsureCardLoaded(context);
    if (status != 0) {
        return status;
    }
    *serial = context.Image.CardSerial;
    return Succeed(context);
}

std::int16_t GetCardType(ReaderContext& context, std::uint8_t* type) {
    const std::int16_t status = EnsureCardLoaded(context);
    if (status != 0) {
        return status;
    }
    *type = context.Image.CardType;
    return Succeed(context);
}

std::int16_t GetPassword(ReaderContext& context, char* password) {
    const std::int16_t status = EnsureCardLoaded(context);
    if (status != 0) {
        return status;
    }
    CopyTextField(password, context.Image.Password, 11);  // the host buffer holds 11 bytes
    return Succeed(context);
}

std::int16_t GetPublishOperator(ReaderContext& context, char* publishOperator) {
    const std::int16_t status = EnsureCardLoaded(context);
    if (status != 0) {
        return status;
    }
    // The host buffer holds 11 bytes; the 12th byte of the field is dropped
    // here, so a later write stores a terminator in it.
    CopyTextField(publishOperator, context.Image.PublishOperator, 11);
    context.Image.PublishOperator[11] = '\0';
    return Succeed(context);
}

std::int16_t SetCardType(ReaderContext& context, std::uint8_t type) {
    if (context.Image.CardSerial == 0) {
        return SetStatus(context, Message::NoData);
    }
    context.Image.CardType = type;
    return Succeed(context);
}

std::int16_t SetPassword(ReaderContext& context, const char* password) {
    if (context.Image.CardSerial == 0) {
        return SetStatus(context, Message::NoData);
    }
    CopyTextField(context.Image.Password, password, 10);
    context.Image.Password[10] = '\0';
    return Succeed(context);
}

std::int16_t SetPublishOperator(ReaderContext& context, const char* publishOperator) {
    if (context.Image.CardSerial == 0) {
        return SetStatus(context, Message::NoData);
    }
    CopyTextField(context.Image.PublishOperator, publishOperator, 11);
    context.Image.PublishOperator[11] = '\0';
    return Succeed(context);
}

std::int16_t GetDataArea(ReaderContext& context, std::uint16_t& length, std::uint8_t* destination) {
    const std::int16_t status = EnsureCardLoaded(context);
    if (status != 0) {
        return status;
    }
    const std::uint16_t capacity = length;
    length = context.Image.DataLength;
    if (capacity < context.Image.DataLength) {
        return SetStatus(context, Message::BufferTooSmall);
    }
    std::memcpy(destination, context.Image.DataArea, context.Image.DataLength);
    return Succeed(context);
}

std::int16_t SetDataArea(ReaderContext& context, std::uint16_t length, const std::uint8_t* source) {
    if (context.Image.CardSerial == 0) {
        return SetStatus(context, Message::NoData);
    }
    if (length == 0) {
        return SetStatus(context, Message::DataEmpty);
    }
    if (length > kDataLengthMax) {
        return SetStatus(context, Message::DataTooLarge);
    }
    context.Image.DataLength = length;
    std::memcpy(context.Image.DataArea, source, length);
    return Succeed(context);
}

}  // namespace tq
