#pragma once
// What every export may return and leave behind, shared by the fuzzers.

#include <tqcardreader.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "api/context.h"
#include "card/record_format.h"
#include "fuzz_link.h"

namespace tq::fuzz {

inline bool OneOf(int value, std::initializer_list<int> allowed) {
    for (int a : allowed) {
        if (a == value) {
            return true;
        }
    }
    return false;
}

inline bool Connected() {
    return CurrentContext != nullptr && CurrentContext->PortOpen != 0;
}

// A status export returned `status`: with no context it must be -1;
// otherwise a code the export can give (`allowed`) and the one the context
// now holds.
inline void CheckStatus(short status, bool allowed, const char* rule) {
    if (CurrentContext == nullptr) {
        Require(status == -1, "no context gives -1");
        return;
    }
    Require(allowed, rule);
    char text[64];
    Require(TQGetMessage(text, sizeof text) == status, "returned status is the context's");
}

// The statuses a card read may end with: once connected, only the
// whole-card transfer's 3 and 4 can fail it; before, the connect may fail.
inline bool ReadStatusOk(int status, bool connected) {
    return connected ? OneOf(status, {0, 3, 4}) : OneOf(status, {0, 1, 2, 3, 4, 100});
}

inline void CheckRecord(short result, const char* rule) {
    if (CurrentContext == nullptr) {
        Require(result == -1, "no context gives -1");
        return;
    }
    Require(result == 0 || result == -1, rule);
}

// A host buffer with guard bytes behind it, to catch writes past its end
// even without a sanitizer.
template <std::size_t N>
struct Guarded {
    static constexpr std::uint8_t kGuard = 0xA5;
    std::uint8_t bytes[N + 16];
    Guarded() { std::memset(bytes, kGuard, sizeof bytes); }
    std::uint8_t* data() { return bytes; }
    bool Untouched() const {
        for (std::size_t i = 0; i < N; ++i) {
            if (bytes[i] != kGuard) {
                return false;
            }
        }
        return true;
    }
    bool TailIntact() const {
        for (std::size_t i = N; i < sizeof bytes; ++i) {
            if (bytes[i] != kGuard) {
                return false;
            }
        }
        return true;
    }
};

// The Data1Record frame every TQGetCardData1 result carries.
inline void CheckData1(short result, const std::uint8_t* record) {
    Data1Record r;
    std::memcpy(&r, record, sizeof r);
    Require(r.RecordLength == kData1RecordBytes && std::memcmp(r.RecordTag, "15CZ", 4) == 0 &&
                r.FormatMarker == 1,
            "data-1 record starts with 279, 15CZ, 1");
    Require(r.ErrorFlag == (result == -1 ? 1u : 0u), "data-1 ErrorFlag tells the result");
    for (const RecordText& field : kData1Texts) {
        Require(
            std::memchr(record + field.offset, 0, static_cast<std::size_t>(field.width)) != nullptr,
            "every data-1 text ends inside its field");
    }
    Require(std::memchr(r.Data1Message, 0, sizeof r.Data1Message) != nullptr,
            "the data-1 message ends inside its field");
}

}  // namespace tq::fuzz

namespace tq::fuzz {

// After a successful write the card must read back as the image was:
// `written` is the image as it stood before the write, `serial` the serial
// of the card on the reader (the write binds the image to it).
inline void RequireReadsBack(const CardImage& written, std::uint32_t serial) {
    Require(CurrentContext->Image.CardSerial == 0, "a written image is emptied");
    Require(TQReadCard() == 0, "a written card reads back as genuine");
    const CardImage& back = CurrentContext->Image;
    if (written.CardType == 0) {
        // A card of type 0 reads back only its serial and type, whatever the
        // image held beside them when it was written.
        Require(back.CardSerial == serial && back.CardType == 0 && back.DataLength == 0,
                "a type-0 card reads back its serial and type only");
        return;
    }
    Require(back.CardSerial == serial && back.CardType == written.CardType &&
                std::memcmp(back.Password, written.Password, sizeof written.Password) == 0 &&
                std::memcmp(back.PublishOperator, written.PublishOperator,
                            sizeof written.PublishOperator) == 0 &&
                back.DataLength == written.DataLength &&
                std::memcmp(back.DataArea, written.DataArea, written.DataLength) == 0,
            "the card reads back as the image was written");
}

}  // namespace tq::fuzz
