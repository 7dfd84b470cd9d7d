// The records of the data area: each record read (the person record, the
// data-1 record), the person record's write, and the record head.

#include "route_support.h"

#include <tqcardreader.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>

#include "card/record_format.h"

namespace tq::bridge {
namespace {

// A whole number for a 32-bit signed card field; nlohmann keeps numbers above
// INT64_MAX as unsigned, which a signed read would wrap.
std::optional<std::int32_t> Int32(const json& doc, const std::string& key, std::string& error) {
    if (!doc.contains(key)) {
        return std::nullopt;
    }
    const json& v = doc[key];
    const bool fits = v.is_number_unsigned()
                          ? v.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                      : v.is_number_integer()
                          ? v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max()
                          : false;
    if (!fits) {
        error = "'" + key + "' must be a whole number from -2147483648 to 2147483647";
        return std::nullopt;
    }
    return static_cast<std::int32_t>(v.get<std::int64_t>());
}

// A finite number for a card's double field.
std::optional<double> Finite(const json& doc, const std::string& key, std::string& error) {
    if (!doc.contains(key)) {
        return std::nullopt;
    }
    if (!doc[key].is_number() || !std::isfinite(doc[key].get<double>())) {
        error = "'" + key + "' must be a finite number (a double, about -1.8e308 to 1.8e308)";
        return std::nullopt;
    }
    return doc[key].get<double>();
}

// The fields a person write's body may hold.
std::set<std::string> PersonInputs() {
    const std::vector<std::string> names = tool::PersonInputFields();
    return {names.begin(), names.end()};
}

}  // namespace

std::vector<Api::Route> Api::RecordRoutes() {
    std::vector<Route> r;
    // Each record read of the library at its own route: its result, status
    // words and flags, and its rows when it checks out.
    for (const tool::RecordRead* read : tool::kRecordReads) {
        r.push_back(
            {"GET",
             read->route,
             false,
             {},
             [read](Api& api, const Caller& caller, const json&, const std::string&, Answer& a) {
                 std::string record(read->bytes, '\0');
                 short result = 0;
                 short load = 0;
                 LibStatus status;
                 if (!OnCard(api, caller.access == Access::Write, a, status, load,
                             [&] { result = read->get(record.data()); })) {
                     return;
                 }
                 if (load != 0) {
                     a.etag.clear();
                     return RecordAnswer(a, -1, status);
                 }
                 RecordAnswer(a, result, status);
                 const std::string message = Text(record.data() + read->message.offset,
                                                  static_cast<std::size_t>(read->message.width));
                 a.body[read->messageKey] = message;
                 a.body[std::string(read->messageKey) + "_en"] = tool::Gloss(message);
                 for (const tool::RecordField& flag : read->flags) {
                     a.body[flag.key] = tool::FieldJson(flag, record.data());
                 }
                 if (result == 0) {
                     a.body[read->key] = tool::RowsJson(tool::Rows(read->fields, record.data()));
                 }
             }});
    }
    r.push_back(
        {"PUT", "/v1/card/person", true, PersonInputs(),
         [](Api& api, const Caller& caller, const json& b, const std::string&, Answer& a) {
             // Only the fields sent change; the rest keep what the card holds.
             std::string error;
             const std::optional<unsigned> type = Unsigned(b, "type", 255, error);
             // password, operator, text1..text7, as the page names them.
             std::optional<std::string> texts[std::size(tool::kCardTextFields)];
             for (std::size_t i = 0; i < std::size(texts) && error.empty(); ++i) {
                 const tool::CardTextField& field = tool::kCardTextFields[i];
                 if (b.contains(field.name)) {
                     texts[i] = CardText(b, field.name, field.bytes, error);
                 }
             }
             const std::optional<double> value1 =
                 error.empty() ? Finite(b, "value1", error) : std::nullopt;
             const std::optional<double> value2 =
                 error.empty() ? Finite(b, "value2", error) : std::nullopt;
             const std::optional<std::int32_t> number =
                 error.empty() ? Int32(b, "number", error) : std::nullopt;
             if (!error.empty()) {
                 return BadInput(a, error);
             }
             if (b.empty()) {
                 return BadInput(a, "give at least one field to change");
             }
             short load = 0;
             short result = 0;
             bool stale = false;
             LibStatus status;
             json written = nullptr;
             if (Busy(api.Exec([&] {
                     std::string cardNumber, tag;
                     load = api.LoadCard(cardNumber, tag);
                     if (load != 0 || !IfMatchAdmits(caller.ifMatch, tag)) {
                         stale = load == 0;
                         status = Status();
                         api.RestoreImage();
                         return;
                     }
                     // The card's own values, from the read just made.
                     CardStruct card{};
                     unsigned char cardType = 0;
                     TQGetCardType(&cardType);
                     char password[TQ_PASSWORD_SIZE] = {};
                     TQGetPassword(password);
                     char op[TQ_OPERATOR_SIZE] = {};
                     TQGetPublishOperator(op);
                     PersonInfoRecord present{};
                     if (TQGetCardPersonInfo(&present) == 0 && present.StatusText[0] == '\0') {
                         // CardStruct carries the record's first 155 bytes.
                         std::memcpy(
                             reinterpret_cast<char*>(&card) + offsetof(CardStruct, PersonText1),
                             &present, sizeof present - sizeof present.StatusText);
                     }
                     card.CardTypeCode = static_cast<unsigned char>(type.value_or(cardType));
                     std::memcpy(card.Password, password, sizeof card.Password);
                     std::memcpy(card.PublishOperator, op, sizeof card.PublishOperator);
                     char* fields[9] = {card.Password,    card.PublishOperator, card.PersonText1,
                                        card.PersonText2, card.PersonText3,     card.PersonText4,
                                        card.PersonText5, card.PersonText6,     card.PersonText7};
                     const std::size_t widths[9] = {
                         sizeof card.Password,    sizeof card.PublishOperator,
                         sizeof card.PersonText1, sizeof card.PersonText2,
                         sizeof card.PersonText3, sizeof card.PersonText4,
                         sizeof card.PersonText5, sizeof card.PersonText6,
                         sizeof card.PersonText7};
                     for (int i = 0; i < 9; ++i) {
                         if (texts[i]) {
                             std::memset(fields[i], 0, widths[i]);
                             std::memcpy(fields[i], texts[i]->data(), texts[i]->size());
                         }
                     }
                     if (value1) {
                         card.PersonValue1 = *value1;
                     }
                     if (value2) {
                         card.PersonValue2 = *value2;
                     }
                     if (number) {
                         card.PersonNumber = *number;
                     }
                     result = TQSetCardStruct(&card);
                     status = Status();
                     // Read back: the card must hold exactly what was meant.
                     std::string backNumber, back;
                     if (api.LoadCard(backNumber, back) == 0 && backNumber == cardNumber) {
                         a.etag = back;
                         unsigned char backType = 0;
                         char backPassword[TQ_PASSWORD_SIZE] = {};
                         char backOp[TQ_OPERATOR_SIZE] = {};
                         PersonInfoRecord got{};
                         TQGetCardType(&backType);
                         TQGetPassword(backPassword);
                         TQGetPublishOperator(backOp);
                         const short gotRecord = TQGetCardPersonInfo(&got);
                         bool same =
                             backType == card.CardTypeCode &&
                             std::strncmp(backPassword, card.Password, sizeof card.Password) == 0 &&
                             std::strncmp(backOp, card.PublishOperator,
                                          sizeof card.PublishOperator) == 0;
                         if (StoresPersonRecord(card.CardTypeCode)) {
                             for (int i = 2; i < 9; ++i) {
                                 const char* gotFields[7] = {got.PersonText1, got.PersonText2,
                                                             got.PersonText3, got.PersonText4,
                                                             got.PersonText5, got.PersonText6,
                                                             got.PersonText7};
                                 same = same && std::strncmp(gotFields[i - 2], fields[i],
                                                             widths[i] - 1) == 0;
                             }
                             same = same && got.PersonNumber == card.PersonNumber;
                         }
                         same = same && gotRecord == 0 &&
                                std::memcmp(&got.PersonValue1, &card.PersonValue1, 8) == 0 &&
                                std::memcmp(&got.PersonValue2, &card.PersonValue2, 8) == 0;
                         written = back == tag && result != 0 ? json(false)
                                   : same                     ? json(true)
                                   : back == tag              ? json(false)
                                                              : json(nullptr);
                     }
                     api.RestoreImage();
                 }),
                      a)) {
                 return;
             }
             if (stale) {
                 return StaleIfMatch(a, "nothing written", "未写入");
             }
             if (load != 0) {
                 RecordAnswer(a, -1, status);
                 a.body["written"] = false;
                 return;
             }
             WrittenAnswer(a, result, status, written);
         }});
    r.push_back({"GET",
                 "/v1/card/head",
                 false,
                 {},
                 [](Api& api, const Caller& caller, const json&, const std::string&, Answer& a) {
                     CardHead head{};
                     short result = 0;
                     short load = 0;
                     LibStatus status;
                     if (!OnCard(api, caller.access == Access::Write, a, status, load,
                                 [&] { result = TQGetCardHead(&head); })) {
                         return;
                     }
                     if (load != 0) {
                         a.etag.clear();
                         return RecordAnswer(a, -1, status);
                     }
                     RecordAnswer(a, result, status);
                     if (result == 0) {
                         a.body["head"] = {{"record_length", unsigned{head.RecordLength}},
                                           {"format_marker", unsigned{head.FormatMarker}},
                                           {"head_value", unsigned{head.HeadValue}},
                                           {"body_checksum", unsigned{head.BodyChecksum}}};
                     }
                 }});
    return r;
}

}  // namespace tq::bridge
