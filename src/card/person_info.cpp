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

// Offsets and widths of the person fields inside the 206-byte record; the
// CardStruct carries the same fields 22 bytes further on.
struct TextField {
    int offset;
    int width;
};
constexpr TextField kPersonTexts[] = {{0, 9},   {9, 3},   {12, 19}, {31, 31},
                                      {62, 31}, {93, 31}, {124, 11}};
constexpr int kCardStructPersonOffset = 22;
constexpr int kValuesOffset = 135;  // PersonValue1, PersonValue2, PersonNumber
constexpr int kValuesAndNumberBytes = 20;
constexpr int kStatusTextOffset = 155;
constexpr int kCardStructPassword = 1;
constexpr int kCardStructOperator = 11;

bool StoresFullRecord(std::uint8_t type) {
    return type == 2 || type == 5;
}

bool StoresValuesOnly(std::uint8_t type) {
    return (type >= 6 && type <= 9) || (type >= 106 && type <= 109);
}

std::unique_ptr<KSYSCIPHER> MakePersonInfoCipher() {
    return std::unique_ptr<KSYSCIPHER>(new (std::nothrow) KSYSCIPHER(config::PersonInfoKeyText));
}

void PutStatusText(std::uint8_t* record, const char* text) {
    std::memcpy(record + kStatusTextOffset, text, std::strlen(text) + 1);
}

}  // namespace

std::int16_t SetCardStruct(ReaderContext& context, const std::uint8_t* cardStruct) {
    const std::unique_ptr<KSYSCIPHER> cipher = MakePersonInfoCipher();
    const std::uint8_t type = cardStruct[0];
    if (SetCardType(context, type) != 0) {
        return -1;
    }
    // The struct's fields need not be terminated; the setters read at most
    // 10 and 11 bytes.
    char password[11] = {};
    std::memcpy(password, cardStruct + kCardStructPassword, 10);
    char publishOperator[12] = {};
    std::memcpy(publishOperator, cardStruct + kCardStructOperator, 11);
    if (SetPassword(context, password) != 0 || SetPublishOperator(context, publishOperator) != 0) {
        return -1;
    }

    std::int16_t stored = 0;
    if (StoresFullRecord(type)) {
        std::uint8_t stored210[kStoredPersonInfoBytes] = {};
        std::uint8_t* record = stored210 + 4;
        const std::uint8_t* person = cardStruct + kCardStructPersonOffset;
        for (const TextField& field : kPersonTexts) {
            for (int i = 0; i < field.width - 1 && person[field.offset + i] != 0; ++i) {
                record[field.offset + i] = person[field.offset + i];
            }
        }
        std::memcpy(record + kValuesOffset, person + kValuesOffset, kValuesAndNumberBytes);
        // An unusable cipher would leave the record in the clear: store nothing.
        if (cipher == nullptr || cipher->EncodeBytes(record, record, kPersonInfoBytes) == 0) {
            return -1;
        }
        const std::uint32_t checksum = CardChecksum(record, kPersonInfoBytes);
        if (checksum == 0) {
            return -1;
        }
        StoreU32(stored210, checksum);
        stored = SetDataArea(context, kStoredPersonInfoBytes, stored210);
    } else if (StoresValuesOnly(type)) {
        stored = SetDataArea(context, kPersonValuesBytes,
                             cardStruct + kCardStructPersonOffset + kValuesOffset);
    } else {
        return -1;
    }
    if (stored != 0) {
        return -1;
    }
    return WriteCard(context) == 0 ? 0 : -1;
}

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
    if (StoresFullRecord(type)) {
        std::uint8_t* encrypted = work + 4;
        if (length != kStoredPersonInfoBytes ||
            CardChecksum(encrypted, kPersonInfoBytes) != LoadU32(work) || cipher == nullptr ||
            cipher->DecodeBytes(encrypted, encrypted, kPersonInfoBytes) == 0) {
            PutStatusText(record, record_text::CardDataError);
            result = -1;
        } else {
            std::memcpy(record, encrypted, kPersonInfoBytes);
        }
    } else if (StoresValuesOnly(type)) {
        if (length == kPersonValuesBytes) {
            std::memcpy(record + kValuesOffset, work, kPersonValuesBytes);
        } else {
            PutStatusText(record, record_text::CardDataError);
            result = -1;
        }
    } else if (type == 15) {
        PutStatusText(record, record_text::CardLost);
    } else {
        PutStatusText(record, record_text::InvalidCard);
    }
    std::memcpy(hostRecord, record, kPersonInfoBytes);
    return result;
}

}  // namespace tq
