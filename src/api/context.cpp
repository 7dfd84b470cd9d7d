#include "api/context.h"

#include <cstring>
#include <new>

#include "card/card_format.h"
#include "link/serial_port.h"
#include "link/trace.h"

namespace tq {

ReaderContext* CurrentContext = nullptr;

namespace {

constexpr std::uint32_t kBeepPauseMs = 300;
constexpr std::uint8_t kOpenBeeps = 3;

// One message per reader result -3 .. 246, looked up at result + 3.
constexpr int kResultPositions = 250;

struct ResultTable {
    Message entries[kResultPositions];
    constexpr ResultTable() : entries() {
        for (int position = 0; position < kResultPositions; ++position) {
            const int result = position - 3;
            Message message = Message::UnknownError;
            if (result == -3) {
                message = Message::PortConflict;
            } else if (result == -2 || result == -1 || (result >= 1 && result <= 5)) {
                message = Message::ReaderError;
            } else if (result == 240) {
                message = Message::Ok;
            } else if (result == 241 || result == 242 || result == 246) {
                message = Message::InvalidCard;
            } else if (result >= 243 && result <= 245) {
                message = Message::CardNotReady;
            }
            entries[position] = message;
        }
    }
};

constexpr ResultTable kResultTable;

Message MessageForResult(ReaderResult result) {
    const int position = result + 3;
    if (position < 0 || position >= kResultPositions) {
        return Message::UnknownError;
    }
    return kResultTable.entries[position];
}

}  // namespace

ReaderContext* CreateContext() {
    auto* context = new (std::nothrow) ReaderContext{};
    if (context == nullptr) {
        return nullptr;
    }
    context->HeaderCipher = MakeHeaderCipher().release();
    return context;
}

void DisposeContext(ReaderContext* context) {
    if (context == nullptr) {
        return;
    }
    delete context->HeaderCipher;
    context->HeaderCipher = nullptr;
    if (context->PortOpen != 0 && context->PortNumber != 0) {
        ClosePort(context->PortNumber);
    }
    delete context;
}

namespace {

std::int16_t StoreStatus(ReaderContext& context, Message message) {
    const MessageEntry& entry = MessageFor(message);
    // The texts are short; the rest of MessageText keeps its bytes, as only
    // the part up to the terminator is ever read.
    std::strcpy(context.MessageText, entry.gbk);
    context.StatusCode = entry.code;
    return entry.code;
}

}  // namespace

std::int16_t SetStatus(ReaderContext& context, Message message) {
    const std::int16_t code = StoreStatus(context, message);
    if (trace::Active()) {
        trace::Status(code, false, 0);
    }
    return code;
}

std::int16_t MapReaderResult(ReaderContext& context, ReaderResult result) {
    const std::int16_t code = StoreStatus(context, MessageForResult(result));
    if (trace::Active()) {
        trace::Status(code, true, result);
    }
    return code;
}

std::int16_t MapCardResult(ReaderContext& context, CardResult result) {
    switch (result.refusal) {
        case CardRefusal::None:
            break;
        case CardRefusal::NoData:
            return SetStatus(context, Message::NoData);
        case CardRefusal::CardDataError:
            return SetStatus(context, Message::CardDataError);
        case CardRefusal::CardNotReady:
            return SetStatus(context, Message::CardNotReady);
        case CardRefusal::BufferTooSmall:
            return SetStatus(context, Message::BufferTooSmall);
        case CardRefusal::DataEmpty:
            return SetStatus(context, Message::DataEmpty);
        case CardRefusal::DataTooLarge:
            return SetStatus(context, Message::DataTooLarge);
    }
    return MapReaderResult(context, result.reader);
}

std::int16_t EnsureOpen(ReaderContext& context) {
    if (BoundReader == nullptr) {
        BoundReader = &ReaderObject;
    }
    CurrentPort = static_cast<std::uint16_t>(context.PortNumber - 1);
    if (!OpenPort(context.BaudRate)) {
        return MapReaderResult(context, reader_result::NoLink);
    }
    context.PortOpen = 1;
    ReaderResult probe = BoundReader->ProbeReader();
    std::uint8_t answer[kFrameBufferSize];
    if (probe != reader_result::Success && BoundReader->GetLastResponse(answer) == 0) {
        // Not a byte came back: a module that a dead host left mid-frame
        // takes this probe for the rest of that frame, and drops it all once
        // the line has been quiet for its receive timeout, which the failed
        // probe's polls gave it; a second probe finds it listening. A healthy
        // line answers the first, and a reader that answers badly is not
        // asked again.
        probe = BoundReader->ProbeReader();
    }
    if (probe == reader_result::Success) {
        BeepTimes(context, kOpenBeeps);
    }
    return MapReaderResult(context, probe);
}

std::int16_t BeepTimes(ReaderContext& context, std::uint8_t count) {
    if (count == 0) {
        // Nothing was asked of the reader, so nothing failed.
        return MapReaderResult(context, reader_result::Success);
    }
    ReaderResult result = reader_result::NoLink;
    for (std::uint8_t beep = 0; beep < count; ++beep) {
        std::uint8_t request[kFrameBufferSize] = {};
        result = BoundReader != nullptr ? BoundReader->BeepOnce(request) : reader_result::NoLink;
        SleepMs(kBeepPauseMs);
    }
    return MapReaderResult(context, result);
}

}  // namespace tq
