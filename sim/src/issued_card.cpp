/*
 * Turns textual and numeric settings into the bytes of an issued card. The entry point checks the
 * serial against its range, makes a blank image, issues it, sets the type letter and, when data
 * fields are given, packs them into a record for the data area. The steps build on one another in
 * the caller's buffer, and the first that fails ends the work with false.
 */
#include "tqsim/issued_card.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "card/card_format.h"
#include "card/data1_writer.h"
#include "card/issuing.h"

namespace tq::sim {
namespace {

// Base 0 lets the text choose its radix: "31" and "0x1F" both give 31, while "010" is octal and
// gives 8. Empty text, trailing characters and values above 255 are refused, and then *out keeps
// its old value.
bool ParseByte(const std::string& text, std::uint8_t* out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || v > 255) {
        return false;
    }
    *out = static_cast<std::uint8_t>(v);
    return true;
}

// Commas separate the items, so a value cannot contain one; only the first '=' splits an item, so
// a value may contain more of them. A repeated name overwrites the earlier value. Fields set
// before a bad item stay set when this returns false.
bool ParseData1(const std::string& text, data1::Data1Fields* fields, std::string* error) {
    std::string* texts[] = {&fields->Text1, &fields->Text2, &fields->Text3, &fields->Text4,
                            &fields->Text5, &fields->Text6, &fields->Text7, &fields->Text8};
    std::stringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        const std::size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (eq == std::string::npos) {
            *error = "--data1: '" + item + "' is not NAME=VALUE";
            return false;
        }
        // "text3" picks texts[2]; the test of the last digit keeps the index within 0..7.
        if (key.size() == 5 && key.rfind("text", 0) == 0 && key[4] >= '1' && key[4] <= '8') {
            *texts[key[4] - '1'] = value;
        } else if (key == "byte") {
            if (!ParseByte(value, &fields->Byte)) {
                *error = "--data1: byte=" + value + " is not 0..255";
                return false;
            }
        } else if (key == "head") {
            if (!ParseByte(value, &fields->HeadValue)) {
                *error = "--data1: head=" + value + " is not 0..255";
                return false;
            }
        } else {
            *error = "--data1: unknown field '" + key + "'";
            return false;
        }
    }
    return true;
}

}  // namespace

bool MakeIssuedCard(std::uint32_t serial, std::uint32_t low, std::uint32_t high,
                    std::optional<std::uint32_t> typeCode, const std::string& data1Fields,
                    CardBytes* card, std::string* error) {
    if (low > high) {
        *error = "the serial range is upside down";
        return false;
    }
    if (serial < low || serial > high) {
        *error = "the serial lies outside the range: the card would be refused";
        return false;
    }
    std::uint8_t* bytes = card->data();
    issuing::BlankCard(serial, bytes);
    if (!issuing::IssueCardImage(bytes, low, high)) {
        *error = "the header cipher could not be set up";
        return false;
    }
    // Without an explicit code, a card with data gets type 1 and one without gets type 0.
    std::uint32_t code = typeCode.value_or(data1Fields.empty() ? 0 : 1);
    std::uint8_t letter = 0;
    // The range test must precede the cast, which would turn 256 into 0.
    if (code > 255 || !LetterForCode(static_cast<std::uint8_t>(code), kTypeForWriteCard, &letter)) {
        *error = "type code " + std::to_string(code) + " has no letter";
        return false;
    }
    // Issuing left type 0, the default password and an empty data area bound
    // to the serial: a typed card differs only in its letter, so every later
    // operation (a trailer write of type and password, a record) finds it whole.
    SetTypeLetter(bytes, letter);
    if (data1Fields.empty()) {
        return true;
    }
    if (code == 0) {
        *error = "--data1 needs a card type other than 0 (a type-0 card carries no data)";
        return false;
    }
    data1::Data1Fields fields;
    if (!ParseData1(data1Fields, &fields, error)) {
        return false;
    }
    std::uint8_t record[data1::kRecordBytes];
    if (const char* tooLong = data1::BuildStoredRecord(fields, record)) {
        *error = std::string("--data1: ") + tooLong + " is too long for its field";
        return false;
    }
    return issuing::StoreDataArea(bytes, record, data1::kRecordBytes);
}

}  // namespace tq::sim
