/*
 * Moves whole host records to and from the card through the image held in the context. Writing
 * sets type, password, operator and data area in that image and then calls WriteCard once. Reading
 * copies the data area into a zeroed work buffer, and the record codec or a plain copy turns that
 * into the host's layout. The finer status of a failed step is reduced to -1 in the return value.
 */
#include "api/record_access.h"

#include <cstring>

#include "api/card_access.h"
#include "card/record_codec.h"
#include "crypto/ksyscipher.h"

namespace tq {

// A card must have been read beforehand: the setters used here refuse an image whose serial is 0
// and do not read the card themselves.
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
    // The type decides the stored form: one group stores the person record encoded with the
    // cipher, the other stores the values as they stand in the struct. A type in neither group is
    // refused before the write.
    if (StoresPersonRecord(type)) {
        std::uint8_t storedRecord[kStoredPersonInfoBytes];
        if (!EncodeStoredPerson(cipher.get(), cardStruct, storedRecord)) {
            return -1;
        }
        stored = SetDataArea(context, kStoredPersonInfoBytes, storedRecord);
    } else if (StoresPersonValues(type)) {
        stored = SetDataArea(context, kPersonValuesBytes,
                             cardStruct + kCardStructPersonOffset + kPersonValuesOffset);
    } else {
        return -1;
    }
    if (stored != 0) {
        return -1;
    }
    // The steps before this one change only the image; this call is what sends it to the card.
    return WriteCard(context) == 0 ? 0 : -1;
}

std::int16_t GetCardPersonInfo(ReaderContext& context, std::uint8_t* hostRecord) {
    const std::unique_ptr<KSYSCIPHER> cipher = MakePersonInfoCipher();
    std::uint8_t work[kRecordWorkBytes] = {};
    // The length goes in as the capacity of work and comes back as the card's data length, which
    // the decoder needs.
    std::uint16_t length = kRecordWorkBytes;
    if (GetDataArea(context, length, work) != 0) {
        return -1;
    }
    std::uint8_t type = 0;
    if (GetCardType(context, &type) != 0) {
        return -1;
    }
    return DecodePersonRecord(cipher.get(), type, work, length, hostRecord);
}

std::int16_t GetCardHead(ReaderContext& context, std::uint8_t* head) {
    std::uint8_t work[kRecordWorkBytes] = {};
    std::uint16_t length = kRecordWorkBytes;
    if (GetDataArea(context, length, work) != 0) {
        return -1;
    }
    // Since work starts zeroed, a data area shorter than the head leaves zeros in the rest of it.
    std::memcpy(head, work, kCardHeadBytes);
    return 0;
}

std::int16_t GetCardData1(ReaderContext& context, std::uint8_t* hostRecord) {
    std::uint8_t work[kRecordWorkBytes] = {};
    std::uint16_t length = kRecordWorkBytes;
    const bool areaRead = GetDataArea(context, length, work) == 0;
    return DecodeData1Record(areaRead, work, hostRecord);
}

}  // namespace tq
