// Exports: opening and closing the reader, the beeper, the status message.

#include <tqcardreader.h>

#include <cstring>

#include "api/context.h"
#include "api/export_lock.h"
#include "link/trace.h"

using namespace tq;

namespace {

// Copies a zero-terminated text into size bytes, never splitting a
// character: GBK lead bytes are 0x81..0xFE, UTF-8 continuations 0x80..0xBF.
void CopyCut(const char* text, char* buffer, unsigned short size, bool utf8) {
    // A size of 0 leaves no room even for the terminator, so the buffer stays untouched. Without
    // this return, size - 1 would be -1 and turn into a huge length in the casts below.
    if (size == 0) {
        return;
    }
    std::size_t length = std::strlen(text);
    if (length > static_cast<std::size_t>(size - 1)) {
        length = static_cast<std::size_t>(size - 1);
        const auto* bytes = reinterpret_cast<const unsigned char*>(text);
        // bytes[length] is the first byte left out. While it is a continuation byte the cut is
        // inside a character, so it moves back: with two 3-byte characters and size 6, length goes
        // 5, 4, 3 and the first character stays whole.
        if (utf8) {
            while (length > 0 && (bytes[length] & 0xC0) == 0x80) {
                --length;
            }
        } else {
            // Count whole characters from the start up to the cut.
            std::size_t whole = 0;
            // The walk starts at the front because a GBK second byte can also lie in the lead
            // range, so a look back from the cut could not tell them apart. Two 2-byte characters
            // with size 4 give a limit of 3: whole reaches 2, the next step would need 4, and
            // length becomes 2.
            while (whole < length) {
                const std::size_t width = bytes[whole] >= 0x81 ? 2 : 1;
                if (whole + width > length) {
                    break;
                }
                whole += width;
            }
            length = whole;
        }
    }
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

}  // namespace

extern "C" {

short TQ_API TQOpen(unsigned short port, unsigned int baud) {
    const ExportLock lock;
    if (CurrentContext != nullptr) {
        DisposeContext(CurrentContext);
        CurrentContext = nullptr;
    }
    trace::Open(port, baud);
    CurrentContext = CreateContext();
    if (CurrentContext == nullptr) {
        return -1;
    }
    // Port 0 creates the context but opens nothing, and still counts as success.
    if (port == 0) {
        return 1;
    }
    CurrentContext->PortNumber = port;
    CurrentContext->BaudRate = baud;
    // When the open fails the context is kept, so TQGetMessage can still be called after a -1 from
    // here.
    return EnsureOpen(*CurrentContext) == 0 ? 1 : -1;
}

void TQ_API TQClose(void) {
    const ExportLock lock;
    if (CurrentContext != nullptr) {
        DisposeContext(CurrentContext);
        CurrentContext = nullptr;
    }
    trace::Close();
}

short TQ_API TQBeep(unsigned char count) {
    const ExportLock lock;
    if (CurrentContext == nullptr) {
        return -1;
    }
    return BeepTimes(*CurrentContext, count);
}

short TQ_API TQGetMessage(char* buffer, unsigned short size) {
    const ExportLock lock;
    if (CurrentContext == nullptr || buffer == nullptr) {
        return -1;
    }
    CopyCut(CurrentContext->MessageText, buffer, size, false);
    return CurrentContext->StatusCode;
}

short TQ_API TQGetMessageUtf8(char* buffer, unsigned short size) {
    const ExportLock lock;
    if (CurrentContext == nullptr || buffer == nullptr) {
        return -1;
    }
    const char* utf8 = Utf8ForGbk(CurrentContext->MessageText);
    // A text that is not in the message table gives the host an empty string; the status code is
    // returned all the same.
    CopyCut(utf8 != nullptr ? utf8 : "", buffer, size, true);
    return CurrentContext->StatusCode;
}

}  // extern "C"
