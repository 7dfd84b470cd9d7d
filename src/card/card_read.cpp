/*
 * Keeps one card's fields in the context and serves the getters and setters from there. ReadCard
 * fetches the whole card, proves its header against the serial and fills the image. Getters go
 * through EnsureCardLoaded and so read only when no card is loaded, while setters need a loaded
 * card and change just the image. A nonzero CardSerial is the mark of a loaded card that all of
 * them rely on.
 */
#include <cstring>

#include "card/card_access.h"
#include "card/layout.h"
#include "crypto/checksum.h"
#include "crypto/ksyscipher.h"
#include "link/transfers.h"

namespace tq {
namespace {

const std::uint8_t* Block(const std::uint8_t* cardBlocks, int block) {
    return cardBlocks + kBlockBytes * block;
}

const std::uint8_t* KeyB(const std::uint8_t* cardBlocks, int trailerBlock) {
    return Block(cardBlocks, trailerBlock) + kTrailerKeyB;
}

// A card that fails a check is reported with the same reader result as a failed transfer.
std::int16_t InvalidCard(ReaderContext& context) {
    return MapReaderResult(context, reader_result::TransferFailed);
}

std::int16_t Succeed(ReaderContext& context) {
    return MapReaderResult(context, reader_result::Success);
}

}  // namespace

std::int16_t ReadCard(ReaderContext& context) {
    CardImage& image = context.Image;
    // Clearing comes first, so a read that fails at the port or in the transfer leaves no fields
    // of the previous card except the operator.
    ClearCardFields(image);
    if (context.PortOpen == 0) {
        const std::int16_t status = EnsureOpen(context);
        if (status != 0) {
            return status;
        }
    }
    std::uint8_t cardBlocks[kCardImageBufferBytes];
    const ReaderResult result =
        BoundReader == nullptr ? reader_result::NoLink : ReadWholeCard(cardBlocks);
    if (result != reader_result::Success) {
        return MapReaderResult(context, result);
    }

    const std::uint32_t serial = LoadU32(cardBlocks);

    std::uint8_t header[kHeaderBytes];
    // The encrypted header is split over key B of two trailers, 6 bytes each; it is joined here
    // and then decoded in place.
    std::memcpy(header, KeyB(cardBlocks, trailer::HeaderLow), 6);
    std::memcpy(header + 6, KeyB(cardBlocks, trailer::HeaderHigh), 6);
    // Without a usable header cipher no card can be proved genuine.
    if (context.HeaderCipher == nullptr ||
        context.HeaderCipher->DecodeBytes(header, header, kHeaderBytes) == 0 ||
        !HeaderAccepts(header, serial)) {
        return InvalidCard(context);
    }

    std::uint8_t code = 0;
    if (!CodeForLetter(Block(cardBlocks, trailer::TypeAndPassword)[kTrailerGeneralByte],
                       kTypeForReadCard, &code)) {
        return InvalidCard(context);
    }
    // The type is stored before the remaining checks. If one of them fails it stays in the image,
    // but the serial is still 0 and the next getter reads again.
    image.CardType = code;
    // Code 0 ends the read successfully here: password, data and length stay zero, and the
    // operator keeps its earlier value.
    if (code == 0) {
        image.CardSerial = serial;
        image.ProvenSerial = serial;
        return Succeed(context);
    }

    std::memcpy(image.Password, KeyB(cardBlocks, trailer::TypeAndPassword), 6);
    std::memcpy(image.Password + 6, KeyB(cardBlocks, trailer::PasswordHigh), 5);

    const std::uint8_t* lengthAndCheck = KeyB(cardBlocks, trailer::LengthAndCheck);
    // The checksum ties the stored data to this card: it must match the card's own first four
    // bytes.
    if (CardChecksum(cardBlocks, 4) != LoadU32(lengthAndCheck + 2)) {
        return InvalidCard(context);
    }
    const std::uint16_t dataLength = LoadU16(lengthAndCheck);
    // The length comes from the card and sets how much is copied into the data area below, so it
    // is bounded before use.
    if (dataLength > kDataLengthMax) {
        return InvalidCard(context);
    }
    image.DataLength = dataLength;

    std::memcpy(image.PublishOperator, KeyB(cardBlocks, trailer::OperatorLow), 6);
    std::memcpy(image.PublishOperator + 6, KeyB(cardBlocks, trailer::OperatorHigh), 6);
    CopyDataBlocksToArea(cardBlocks, image.DataArea, dataLength);
    // The serial is set last, once every check has passed, because a nonzero value declares the
    // image complete.
    image.CardSerial = serial;
    image.ProvenSerial = serial;
    return Succeed(context);
}

// A loaded image is used without asking the reader, so a card exchanged in the meantime goes
// unnoticed until the image is cleared or ReadCard is called.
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

// The setters do not load a card on demand, because ReadCard clears the image and would discard
// values set before it. The type is not checked here; WriteCardImage refuses one that has no
// letter.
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
    // At most 10 characters are taken and the 11th byte is always zero, so a password set by the
    // host ends with a terminator, unlike the raw bytes a read may bring.
    CopyTextField(context.Image.Password, password, 10);
    context.Image.Password[10] = '\0';
    return Succeed(context);
}

std::int16_t SetPublishOperator(ReaderContext& context, const char* publishOperator) {
    if (context.Image.CardSerial == 0) {
        return SetStatus(context, Message::NoData);
    }
    // The operator field is one byte longer than the password: 11 characters, then the zero in the
    // 12th.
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
    // The length is updated before the capacity test, so a caller with too small a buffer learns
    // the size needed. With a capacity of 16 and 40 stored bytes it gets 40 and BufferTooSmall,
    // and the destination is not written.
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
    // The checks above come first, so a refused call leaves the old data in place. A shorter
    // record overwrites only its own bytes: after 100 bytes, setting 20 leaves the other 80 in the
    // array, and DataLength alone marks where the valid data ends.
    context.Image.DataLength = length;
    std::memcpy(context.Image.DataArea, source, length);
    return Succeed(context);
}

}  // namespace tq
