#pragma once
// The one live reader context and the operations every export builds on.

#include <cstdint>

#include "api/messages.h"
#include "card/card_image.h"
#include "card/card_transfer.h"
#include "link/reader.h"

namespace tq {

class KSYSCIPHER;

struct ReaderContext {
    std::int32_t PortOpen;  // 1 once OpenPort succeeded; never goes back to 0
    std::uint16_t PortNumber;
    std::uint32_t BaudRate;
    std::int16_t StatusCode;
    char MessageText[256];  // GBK, zero-terminated
    CardImage Image;
    KSYSCIPHER* HeaderCipher;  // owned
};

// Null while no context exists.
extern ReaderContext* CurrentContext;

// Creates a context with every field cleared and its header cipher. Returns
// null when memory cannot be had.
ReaderContext* CreateContext();
// Destroys the header cipher, closes the context's port and frees it.
void DisposeContext(ReaderContext* context);

// Folds a reader result into StatusCode and MessageText; returns the code.
std::int16_t MapReaderResult(ReaderContext& context, ReaderResult result);
// Sets a status directly; returns the code.
std::int16_t SetStatus(ReaderContext& context, Message message);
// Folds a card operation's result: a refusal sets its status directly, a
// reader result is folded as MapReaderResult does.
std::int16_t MapCardResult(ReaderContext& context, CardResult result);
// Opens the context's port, probes the reader and beeps three times.
std::int16_t EnsureOpen(ReaderContext& context);
// Beeps count times, 300 ms each; the status of the last beep.
std::int16_t BeepTimes(ReaderContext& context, std::uint8_t count);

}  // namespace tq
