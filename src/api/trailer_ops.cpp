/*
 * Runs the card operations that touch single blocks and translates their results into the
 * context's status. The block transfers themselves are done by the card transfer functions, which
 * know nothing of the context. Reading the number and clearing the card open the port first when
 * it is closed.
 */
#include "api/trailer_ops.h"

#include "card/card_transfer.h"

namespace tq {

std::int16_t ReadCardNumber(ReaderContext& context, char* text) {
    if (context.PortOpen == 0) {
        const std::int16_t status = EnsureOpen(context);
        if (status != 0) {
            return status;
        }
    }
    if (ReadCardNumberText(text) != reader_result::Success) {
        // Whatever went wrong, the host hears that no card is ready.
        return MapReaderResult(context, reader_result::TransferNotSent);
    }
    return MapReaderResult(context, reader_result::Success);
}

std::int16_t ReadCardTypeDirect(ReaderContext& context, std::uint8_t* type) {
    return MapReaderResult(context, ReadCardTypeTrailer(type));
}

std::int16_t ReadCardPasswordDirect(ReaderContext& context, char* password) {
    return MapReaderResult(context, ReadCardPasswordTrailers(password));
}

// This result is mapped as a CardResult because the write can also be refused before any transfer,
// when the type has no letter.
std::int16_t WriteCardTypeAndPassword(ReaderContext& context, std::uint8_t type,
                                      const char* password) {
    return MapCardResult(context, WriteCardTypeAndPasswordTrailers(type, password));
}

std::int16_t ClearCard(ReaderContext& context) {
    if (context.Image.CardSerial == 0) {
        return SetStatus(context, Message::CardNotReady);
    }
    if (context.PortOpen == 0) {
        const std::int16_t status = EnsureOpen(context);
        if (status != 0) {
            return status;
        }
    }
    const ReaderResult result = ClearCardTrailers();
    // The image is emptied even when clearing failed, since a trailer may already have changed.
    // Its serial is then 0, so the next getter reads the card again and another ClearCard needs a
    // new read first.
    ClearCardFields(context.Image);
    return MapReaderResult(context, result);
}

}  // namespace tq
