/*
 * Moves person data between the host's packed structs and the card's data area. Writing sets the
 * type, password and operator in the reader context, puts the person data into the data area in
 * the form the type calls for, and writes the card last, so an earlier failure never reaches that
 * write. Reading fetches the data area and the type, then builds a local record that is copied to
 * the host in one go. Types 2 and 5 use an encrypted record behind a checksum, while types 6 to 9
 * and 106 to 109 hold two plain values.
 */
#include <cstring>
#include <memory>
#include <new>

#include "api/messages.h"
#include "card/card_access.h"
#include "card/layout.h"
#include "card/records.h"
#include "config/constants.h"
#include "crypto/checksum.h"
#include "crypto/ksyscipher.h"

namespace tq {
namespace {

std::unique_ptr<KSYSCIPHER> MakePersonInfoCipher() {
    // The nothrow form gives a null pointer when memory runs out, so callers must test it before
    // use.
    return std::unique_ptr<KSYSCIPHER>(new (std::nothrow) KSYSCIPHER(config::PersonInfoKeyText));
}

void PutStatusText(std::uint8_t* record, const char* text) {
    // The added 1 copies the terminator too; the text and its zero must fit the status field, as
    // no length is checked here.
    std::memcpy(record + kPersonStatusTextOffset, text, std::strlen(text) + 1);
}

}  // namespace

// Each failure comes back as -1, whichever step it was. A null cipher matters only to types 2 and
// 5, so the other types can still be written without one.
std::int16_t SetCardStruct(ReaderContext& context, const std::uint8_t* cardStruct) {
    const std::unique_ptr<KSYSCIPHER> cipher = MakePersonInfoCipher();
    const std::uint8_t type = cardStruct[0];
    if (SetCardType(context, type) != 0) {
        return -1;
    }
    // The struct's fields need not be terminated; the setters read at most
    // 10 and 11 bytes.
    char password[11] = {};
    std::memcpy(password, cardStruct + kCardStructPasswordOffset, sizeof(CardStruct::Password));
    char publishOperator[12] = {};
    std::memcpy(publishOperator, cardStruct + kCardStructOperatorOffset,
                sizeof(CardStruct::PublishOperator));
    if (SetPassword(context, password) != 0 || SetPublishOperator(context, publishOperator) != 0) {
        return -1;
    }

    std::int16_t stored = 0;
    if (StoresPersonRecord(type)) {
        std::uint8_t stored210[kStoredPersonInfoBytes] = {};
        std::uint8_t* record = stored210 + kStoredPersonChecksumBytes;
        const std::uint8_t* person = cardStruct + kCardStructPersonOffset;
        for (const RecordText& field : kPersonTexts) {
            // Stops one byte short of the width, so a 10-byte field takes at most 9 and keeps a
            // zero from the cleared buffer. Host bytes after a terminator are not carried over.
            for (int i = 0; i < field.width - 1 && person[field.offset + i] != 0; ++i) {
                record[field.offset + i] = person[field.offset + i];
            }
        }
        std::memcpy(record + kPersonValuesOffset, person + kPersonValuesOffset,
                    kPersonValuesAndNumberBytes);
        // An unusable cipher would leave the record in the clear: store nothing.
        if (cipher == nullptr || cipher->EncodeBytes(record, record, kPersonInfoBytes) == 0) {
            return -1;
        }
        // Covers the encrypted bytes, which lets a read check them before decrypting.
        const std::uint32_t checksum = CardChecksum(record, kPersonInfoBytes);
        if (checksum == 0) {
            return -1;
        }
        StoreU32(stored210, checksum);
        stored = SetDataArea(context, kStoredPersonInfoBytes, stored210);
    } else if (StoresPersonValues(type)) {
        stored = SetDataArea(context, kPersonValuesBytes,
                             cardStruct + kCardStructPersonOffset + kPersonValuesOffset);
    } else {
        return -1;
    }
    if (stored != 0) {
        return -1;
    }
    return WriteCard(context) == 0 ? 0 : -1;
}

// If the data area or type cannot be fetched, the host record is left untouched. Later failures
// also return -1, but fill the record with a status text.
std::int16_t GetCardPersonInfo(ReaderContext& context, std::uint8_t* hostRecord) {
    const std::unique_ptr<KSYSCIPHER> cipher = MakePersonInfoCipher();
    std::uint8_t work[kRecordWorkBytes] = {};
    std::uint16_t length = kRecordWorkBytes;
    if (GetDataArea(context, length, work) != 0) {
        return -1;
    }
    std::uint8_t type = 0;
    if (GetCardType(context, &type) != 0) {
        return -1;
    }

    std::uint8_t record[kPersonInfoBytes] = {};
    std::int16_t result = 0;
    if (StoresPersonRecord(type)) {
        std::uint8_t* encrypted = work + kStoredPersonChecksumBytes;
        // The length is tested first, and the cipher for null before it is used. The record is
        // filled only after all four tests pass, so a failed decode leaves nothing but the status
        // text.
        if (length != kStoredPersonInfoBytes ||
            CardChecksum(encrypted, kPersonInfoBytes) != LoadU32(work) || cipher == nullptr ||
            cipher->DecodeBytes(encrypted, encrypted, kPersonInfoBytes) == 0) {
            PutStatusText(record, record_text::CardDataError);
            result = -1;
        } else {
            std::memcpy(record, encrypted, kPersonInfoBytes);
        }
    } else if (StoresPersonValues(type)) {
        if (length == kPersonValuesBytes) {
            std::memcpy(record + kPersonValuesOffset, work, kPersonValuesBytes);
        } else {
            PutStatusText(record, record_text::CardDataError);
            result = -1;
        }
    } else if (type == 15) {
        // A lost card, like an unknown type below, still returns 0, so callers must look at the
        // status text as well as the result.
        PutStatusText(record, record_text::CardLost);
    } else {
        PutStatusText(record, record_text::InvalidCard);
    }
    std::memcpy(hostRecord, record, kPersonInfoBytes);
    return result;
}

}  // namespace tq
