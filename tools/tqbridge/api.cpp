#include "api.h"

#include <tqcardreader.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets.h"
#include "card/card_image.h"
#include "card/issuing.h"
#include "card/layout.h"
#include "card_dump.h"
#include "config/constants.h"
#include "link/reader.h"
#include "link/serial_port.h"
#include "link/transfers.h"
#include "link_access.h"
#include "output.h"
#include "session.h"
#include "text_codec.h"

namespace tq::bridge {
namespace {

using nlohmann::json;
using tool::FieldText;
using tool::GbkToUtf8;

// Widths in GBK bytes of the texts the library stores.
constexpr std::size_t kPasswordBytes = 10;         // card image password
constexpr std::size_t kTrailerPasswordBytes = 11;  // TQWriteCardTypeAndPassword
constexpr std::size_t kOperatorBytes = 11;
constexpr std::size_t kPersonTextBytes[7] = {8, 2, 18, 30, 30, 30, 10};

constexpr unsigned kMaxWaitSeconds = 60;

using tool::LibStatus;

LibStatus Status() {
    return tool::QueryStatus();
}

int HttpStatusFor(int code) {
    switch (code) {
        case 0:
            return 200;
        case 3:
        case 8:
        case 9:
            return 422;
        case 4:
        case 6:
            return 409;
        case 100:
            return 502;
        default:
            return 503;  // 1, 2: no link or no reader; -1: no context
    }
}

// The answer of a library call: its result, status and message.
struct Answer {
    int http = 200;
    json body = json::object();

    void Library(int result, const LibStatus& status) {
        body["result"] = result;
        body["status"] = status.code;
        body["message"] = status.message;
        body["message_en"] =
            status.code < 0 ? "the reader is not open" : tool::Gloss(status.message);
        http = HttpStatusFor(status.code);
    }
};

// A request body: a JSON object whose keys are all known. Empty bodies
// read as {} where a route allows them.
struct Body {
    json doc = json::object();
    std::string error;
};

Body ParseBody(const std::string& text, const std::set<std::string>& known) {
    Body b;
    if (text.empty()) {
        return b;
    }
    b.doc = json::parse(text, nullptr, false);
    if (b.doc.is_discarded()) {
        b.error = "the body is not valid JSON";
        return b;
    }
    if (!b.doc.is_object()) {
        b.error = "the body must be a JSON object";
        return b;
    }
    for (const auto& [key, value] : b.doc.items()) {
        if (known.count(key) == 0) {
            b.error = "unknown field '" + key + "'";
            return b;
        }
    }
    return b;
}

// A text for a card field: valid UTF-8 that GBK can write, at most `bytes`
// bytes in GBK.
std::optional<std::string> CardText(const json& doc, const std::string& key, std::size_t bytes,
                                    std::string& error) {
    if (!doc.contains(key)) {
        return std::string();
    }
    if (!doc[key].is_string()) {
        error = "'" + key + "' must be a string";
        return std::nullopt;
    }
    const std::string utf8 = doc[key].get<std::string>();
    if (utf8.find('\0') != std::string::npos) {
        error = "'" + key + "' holds a zero byte";
        return std::nullopt;
    }
    std::optional<std::string> gbk = tool::Utf8ToGbk(utf8);
    if (!gbk) {
        error = "'" + key + "' cannot be written in GBK, the card's character set";
        return std::nullopt;
    }
    if (gbk->size() > bytes) {
        error = "'" + key + "' is " + std::to_string(gbk->size()) +
                " bytes in GBK; the field holds " + std::to_string(bytes) +
                " (a Chinese character takes 2)";
        return std::nullopt;
    }
    return gbk;
}

std::optional<unsigned> Unsigned(const json& doc, const std::string& key, unsigned max,
                                 std::string& error) {
    if (!doc.contains(key)) {
        return std::nullopt;
    }
    if (!doc[key].is_number_unsigned() || doc[key].get<std::uint64_t>() > max) {
        error = "'" + key + "' must be a whole number from 0 to " + std::to_string(max);
        return std::nullopt;
    }
    return doc[key].get<unsigned>();
}

std::string QueryValue(const std::string& query, const std::string& name) {
    std::size_t at = 0;
    while (at <= query.size()) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string pair = query.substr(at, end - at);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            return eq == std::string::npos ? "1" : pair.substr(eq + 1);
        }
        at = end + 1;
    }
    return "";
}

std::string Text(const char* field, std::size_t width) {
    return GbkToUtf8(FieldText(field, width));
}

const char* RoleName(tool::ByteRole role) {
    using tool::ByteRole;
    switch (role) {
        case ByteRole::Serial:
            return "serial";
        case ByteRole::KeyA:
            return "key-a";
        case ByteRole::Access:
            return "access";
        case ByteRole::TypeLetter:
            return "type-letter";
        case ByteRole::Header:
            return "header";
        case ByteRole::Length:
            return "length";
        case ByteRole::SerialCheck:
            return "serial-check";
        case ByteRole::Operator:
            return "operator";
        case ByteRole::Password:
            return "password";
        case ByteRole::UnusedKeyB:
            return "unused-key-b";
        case ByteRole::Data:
            return "data";
        case ByteRole::Unused:
            return "unused";
        case ByteRole::Plain:
            break;
    }
    return "plain";
}

}  // namespace

struct Api::Route {
    const char* method;
    const char* path;
    bool writes;                   // changes the card or the reader: not for read-only origins
    std::set<std::string> fields;  // the body's known fields (empty: no body)
    std::function<void(Api&, const Caller&, const json&, const std::string&, Answer&)> run;
};

Api::Api(const Settings& settings, unsigned boundPort, Worker& worker, EventHub& events)
    : settings_(settings), guard_(settings_, boundPort), worker_(worker), events_(events) {}

HttpResponse Api::Refuse(int status, const std::string& english, const std::string& chinese) const {
    return Guard::Refuse(status, english, chinese);
}

// --- Worker-side reader handling ---------------------------------------------

void Api::OpenReader() {
    lastOpenTry_ = std::chrono::steady_clock::now();
    const short opened = TQOpen(static_cast<unsigned short>(settings_.port), settings_.baud);
    contextOpen_ = opened == 1;
    events_.ObserveReader(contextOpen_, !contextOpen_);
}

void Api::Poll() {
    if (closedByUser_) {
        return;
    }
    if (!contextOpen_) {
        if (std::chrono::steady_clock::now() - lastOpenTry_ >= std::chrono::seconds(2)) {
            OpenReader();
        }
        return;
    }
    char number[TQ_CARD_NUMBER_SIZE] = {};
    if (TQReadCardNo(number) == 0) {
        events_.ObserveReader(true, false);
        events_.ObserveCard(true, std::string(number, strnlen(number, sizeof number)));
        return;
    }
    // No card number: a reader that still answers says the card is not
    // ready; one that does not answer leaves a link or reader error.
    unsigned char type = 0;
    const short status = TQReadCardType(&type);
    if (status == TQ_STATUS_PORT_CONFLICT || status == TQ_STATUS_READER_ERROR) {
        events_.ObserveReader(true, true);
        // Try a fresh context at the next polls: the device may be back.
        contextOpen_ = false;
        lastOpenTry_ = std::chrono::steady_clock::now();
        return;
    }
    events_.ObserveReader(true, false);
    events_.ObserveCard(false, "");
}

// --- Routes -----------------------------------------------------------------

namespace {

void PutCardFields(Answer& a, int result, unsigned serial, unsigned type, const char* password,
                   const char* op, bool showPassword) {
    a.body["serial"] = serial;
    char number[16];
    std::snprintf(number, sizeof number, "%010u", serial);
    a.body["card_number"] = number;
    a.body["type"] = type;
    std::uint8_t letter = 0;
    a.body["letter"] = LetterForCode(static_cast<std::uint8_t>(type), kTypeForWriteCard, &letter)
                           ? json(std::string(1, static_cast<char>(letter)))
                           : json(nullptr);
    a.body["operator"] = Text(op, TQ_OPERATOR_SIZE);
    a.body["password"] = showPassword ? json(Text(password, TQ_PASSWORD_SIZE)) : json(nullptr);
    a.body["password_masked"] = !showPassword;
    (void)result;
}

}  // namespace

namespace {
// The client of the request this connection's thread is handling, for its
// share of the worker's queue.
thread_local std::string currentClient;  // NOLINT
}  // namespace

Worker::Outcome Api::Exec(const std::function<void()>& task) {
    const Worker::Outcome outcome = worker_.Run(task, currentClient);
    if (outcome == Worker::Outcome::Done) {
        ++calls_;
    }
    return outcome;
}

namespace {

bool Busy(Worker::Outcome outcome, Answer& a) {
    if (outcome == Worker::Outcome::Done) {
        return false;
    }
    a.http = 503;
    a.body = {{"error", outcome == Worker::Outcome::QueueFull
                            ? "the reader is busy: too many calls are waiting"
                            : "the reader is busy: the call waited too long and was not run"},
              {"error_zh", "读卡器忙，请稍后再试"}};
    return true;
}

// Runs `call` on the worker and takes the library's status right after it;
// false, with the busy answer, when the call could not run.
bool OnWorker(Api& api, Answer& a, LibStatus& status, const std::function<void()>& call) {
    return !Busy(api.Exec([&] {
        call();
        status = Status();
    }),
                 a);
}

void BadInput(Answer& a, const std::string& error) {
    a.http = 400;
    a.body = {{"error", error}, {"error_zh", "请求内容无效"}};
}

// A record call's answer: 0 or -1, with the library's status beside it.
void RecordAnswer(Answer& a, short result, const LibStatus& status) {
    a.Library(result, status);
    if (result != 0 && a.http == 200) {
        a.http = 422;
    }
}

std::string Hex(const char* bytes, std::size_t count) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

}  // namespace

void Api::WithOwnLink(const std::function<void(bool)>& work) {
    // The library holds its port exclusively: let it go, use the tool's own
    // link, then give the library a fresh context.
    TQClose();
    contextOpen_ = false;
    // Untraced, as the bridge always kept its own exchanges; the library's
    // sessions trace as TQCARD_TRACE says.
    const tool::link::OwnLinkOptions untraced{.trace = false};
    const bool opened = tool::link::OpenOwnLink(settings_.port, settings_.baud, untraced);
    work(opened);
    tool::link::CloseOwnLink(settings_.port, untraced);
    if (!closedByUser_) {
        OpenReader();
    }
}

std::vector<Api::Route> Api::MakeRoutes() {
    std::vector<Route> r;
    r.push_back({"GET",
                 "/v1/reader",
                 false,
                 {},
                 [](Api& api, const Caller&, const json&, const std::string&, Answer& a) {
                     const ReaderState st = api.events_.State();
                     a.body = {{"port", api.settings_.portLabel},
                               {"com", api.settings_.port},
                               {"baud", api.settings_.baud},
                               {"open", st.open && !st.lost},
                               {"lost", st.lost},
                               {"closed", api.closedByUser_.load()},
                               {"card", st.card},
                               {"card_number", st.card ? json(st.number) : json(nullptr)},
                               {"last_event", st.lastId}};
                 }});
    r.push_back({"POST",
                 "/v1/reader/open",
                 true,
                 {"baud"},
                 [](Api& api, const Caller&, const json& b, const std::string&, Answer& a) {
                     std::string error;
                     const std::optional<unsigned> baud = Unsigned(b, "baud", 4000000, error);
                     if (!error.empty() || (baud && *baud == 0)) {
                         return BadInput(a, error.empty() ? "'baud' must be above 0" : error);
                     }
                     short result = 0;
                     LibStatus status;
                     if (!OnWorker(api, a, status, [&] {
                             if (baud) {
                                 api.settings_.baud = *baud;
                             }
                             api.closedByUser_ = false;
                             api.OpenReader();
                             result = api.contextOpen_ ? 1 : -1;
                         })) {
                         return;
                     }
                     a.Library(result, status);
                 }});
    r.push_back({"POST",
                 "/v1/reader/close",
                 true,
                 {},
                 [](Api& api, const Caller&, const json&, const std::string&, Answer& a) {
                     if (Busy(api.Exec([&] {
                             TQClose();
                             api.closedByUser_ = true;
                             api.contextOpen_ = false;
                             api.events_.ObserveCard(false, "");
                             api.events_.ObserveReader(false, false);
                         }),
                              a)) {
                         return;
                     }
                     a.body = {{"closed", true}};
                 }});
    r.push_back({"POST",
                 "/v1/reader/beep",
                 true,
                 {"count"},
                 [](Api& api, const Caller&, const json& b, const std::string&, Answer& a) {
                     std::string error;
                     const unsigned count = Unsigned(b, "count", 10, error).value_or(1);
                     if (!error.empty()) {
                         return BadInput(a, error);
                     }
                     short result = 0;
                     LibStatus status;
                     if (!OnWorker(api, a, status,
                                   [&] { result = TQBeep(static_cast<unsigned char>(count)); })) {
                         return;
                     }
                     a.Library(result, status);
                 }});
    r.push_back({"GET",
                 "/v1/reader/message",
                 false,
                 {},
                 [](Api& api, const Caller&, const json&, const std::string&, Answer& a) {
                     char gbk[256] = {};
                     short code = 0;
                     LibStatus status;
                     if (!OnWorker(api, a, status, [&] { code = TQGetMessage(gbk, sizeof gbk); })) {
                         return;
                     }
                     a.Library(code, status);
                     a.http = 200;  // asking for the message always works
                     a.body["message_gbk_hex"] = Hex(gbk, strnlen(gbk, sizeof gbk));
                 }});
    r.push_back({"POST",
                 "/v1/card/read",
                 false,
                 {},
                 [](Api& api, const Caller&, const json&, const std::string&, Answer& a) {
                     short result = 0;
                     LibStatus status;
                     if (!OnWorker(api, a, status, [&] { result = TQReadCard(); })) {
                         return;
                     }
                     a.Library(result, status);
                 }});
    r.push_back({"GET",
                 "/v1/card/fields",
                 false,
                 {},
                 [](Api& api, const Caller& caller, const json&, const std::string&, Answer& a) {
                     unsigned serial = 0;
                     unsigned char type = 0;
                     char password[TQ_PASSWORD_SIZE] = {};
                     char op[TQ_OPERATOR_SIZE] = {};
                     short result = 0;
                     LibStatus status;
                     if (!OnWorker(api, a, status, [&] {
                             result = TQGetSerial(&serial);
                             if (result == 0) {
                                 result = TQGetCardType(&type);
                             }
                             if (result == 0 && caller.password) {
                                 result = TQGetPassword(password);
                             }
                             if (result == 0) {
                                 result = TQGetPublishOperator(op);
                             }
                         })) {
                         return;
                     }
                     a.Library(result, status);
                     if (result == 0) {
                         PutCardFields(a, result, serial, type, password, op, caller.password);
                     }
                 }});
    r.push_back(
        {"PUT",
         "/v1/card/fields",
         true,
         {"type", "password", "operator"},
         [](Api& api, const Caller&, const json& b, const std::string&, Answer& a) {
             std::string error;
             const std::optional<unsigned> type = Unsigned(b, "type", 255, error);
             const std::optional<std::string> password =
                 error.empty() ? CardText(b, "password", kPasswordBytes, error) : std::nullopt;
             const std::optional<std::string> op =
                 error.empty() ? CardText(b, "operator", kOperatorBytes, error) : std::nullopt;
             if (!error.empty()) {
                 return BadInput(a, error);
             }
             if (b.empty()) {
                 return BadInput(a, "give at least one of type, password, operator");
             }
             short result = 0;
             LibStatus status;
             if (!OnWorker(api, a, status, [&] {
                     if (type) {
                         result = TQSetCardType(static_cast<unsigned char>(*type));
                     }
                     if (result == 0 && b.contains("password")) {
                         result = TQSetPassword(password->c_str());
                     }
                     if (result == 0 && b.contains("operator")) {
                         result = TQSetPublishOperator(op->c_str());
                     }
                 })) {
                 return;
             }
             a.Library(result, status);
         }});
    r.push_back({"POST",
                 "/v1/card/write",
                 true,
                 {},
                 [](Api& api, const Caller&, const json&, const std::string&, Answer& a) {
                     short result = 0;
                     LibStatus status;
                     if (!OnWorker(api, a, status, [&] { result = TQWriteCard(); })) {
                         return;
                     }
                     a.Library(result, status);
                 }});
    r.push_back({"GET",
                 "/v1/card/number",
                 false,
                 {},
                 [](Api& api, const Caller&, const json&, const std::string&, Answer& a) {
                     char number[TQ_CARD_NUMBER_SIZE] = {};
                     short result = 0;
                     LibStatus status;
                     if (!OnWorker(api, a, status, [&] { result = TQReadCardNo(number); })) {
                         return;
                     }
                     a.Library(result, status);
                     if (result == 0) {
                         a.body["card_number"] =
                             std::string(number, strnlen(number, sizeof number));
                     }
                 }});
    r.push_back({"GET",
                 "/v1/card/trailer",
                 false,
                 {},
                 [](Api& api, const Caller& caller, const json&, const std::string&, Answer& a) {
                     unsigned char type = 0;
                     char password[TQ_PASSWORD_SIZE] = {};
                     short result = 0;
                     LibStatus status;
                     if (!OnWorker(api, a, status, [&] {
                             result = TQReadCardType(&type);
                             if (result == 0 && caller.password) {
                                 result = TQReadCardPassword(password);
                             }
                         })) {
                         return;
                     }
                     a.Library(result, status);
                     if (result == 0) {
                         a.body["type"] = type;
                         a.body["password"] = caller.password
                                                  ? json(Text(password, sizeof password))
                                                  : json(nullptr);
                         a.body["password_masked"] = !caller.password;
                     }
                 }});
    r.push_back({"PUT",
                 "/v1/card/trailer",
                 true,
                 {"type", "password"},
                 [](Api& api, const Caller&, const json& b, const std::string&, Answer& a) {
                     std::string error;
                     const std::optional<unsigned> type = Unsigned(b, "type", 255, error);
                     const std::optional<std::string> password =
                         error.empty() ? CardText(b, "password", kTrailerPasswordBytes, error)
                                       : std::nullopt;
                     if (!error.empty()) {
                         return BadInput(a, error);
                     }
                     if (!type || !b.contains("password")) {
                         return BadInput(a, "give both type and password");
                     }
                     char buffer[TQ_PASSWORD_SIZE] = {};
                     std::memcpy(buffer, password->data(), password->size());
                     short result = 0;
                     LibStatus status;
                     if (!OnWorker(api, a, status, [&] {
                             result = TQWriteCardTypeAndPassword(static_cast<unsigned char>(*type),
                                                                 buffer);
                         })) {
                         return;
                     }
                     a.Library(result, status);
                 }});
    r.push_back({"POST",
                 "/v1/card/clear",
                 true,
                 {},
                 [](Api& api, const Caller&, const json&, const std::string&, Answer& a) {
                     short result = 0;
                     LibStatus status;
                     if (!OnWorker(api, a, status, [&] { result = TQClearCard(); })) {
                         return;
                     }
                     a.Library(result, status);
                 }});
    r.push_back(
        {"GET",
         "/v1/card/person",
         false,
         {},
         [](Api& api, const Caller&, const json&, const std::string&, Answer& a) {
             PersonInfoRecord record{};
             short result = 0;
             LibStatus status;
             if (!OnWorker(api, a, status, [&] { result = TQGetCardPersonInfo(&record); })) {
                 return;
             }
             RecordAnswer(a, result, status);
             const std::string statusText = Text(record.StatusText, sizeof record.StatusText);
             a.body["status_text"] = statusText;
             a.body["status_text_en"] = tool::Gloss(statusText);
             if (result == 0) {
                 a.body["person"] = {{"text1", Text(record.PersonText1, sizeof record.PersonText1)},
                                     {"text2", Text(record.PersonText2, sizeof record.PersonText2)},
                                     {"text3", Text(record.PersonText3, sizeof record.PersonText3)},
                                     {"text4", Text(record.PersonText4, sizeof record.PersonText4)},
                                     {"text5", Text(record.PersonText5, sizeof record.PersonText5)},
                                     {"text6", Text(record.PersonText6, sizeof record.PersonText6)},
                                     {"text7", Text(record.PersonText7, sizeof record.PersonText7)},
                                     {"value1", std::isfinite(record.PersonValue1)
                                                    ? json(double{record.PersonValue1})
                                                    : json(nullptr)},
                                     {"value2", std::isfinite(record.PersonValue2)
                                                    ? json(double{record.PersonValue2})
                                                    : json(nullptr)},
                                     {"number", int{record.PersonNumber}}};
             }
         }});
    r.push_back(
        {"PUT",
         "/v1/card/person",
         true,
         {"type", "password", "operator", "text1", "text2", "text3", "text4", "text5", "text6",
          "text7", "value1", "value2", "number"},
         [](Api& api, const Caller&, const json& b, const std::string&, Answer& a) {
             std::string error;
             CardStruct card{};
             const std::optional<unsigned> type = Unsigned(b, "type", 255, error);
             if (error.empty() && !type) {
                 error = "'type' is required";
             }
             card.CardTypeCode = static_cast<unsigned char>(type.value_or(0));
             const auto put = [&](const std::string& key, char* field, std::size_t bytes) {
                 if (!error.empty()) {
                     return;
                 }
                 const std::optional<std::string> text = CardText(b, key, bytes, error);
                 if (text) {
                     std::memcpy(field, text->data(), text->size());
                 }
             };
             put("password", card.Password, kPasswordBytes);
             put("operator", card.PublishOperator, kOperatorBytes);
             char* texts[7] = {card.PersonText1, card.PersonText2, card.PersonText3,
                               card.PersonText4, card.PersonText5, card.PersonText6,
                               card.PersonText7};
             for (int i = 0; i < 7; ++i) {
                 put("text" + std::to_string(i + 1), texts[i], kPersonTextBytes[i]);
             }
             for (const char* key : {"value1", "value2"}) {
                 if (error.empty() && b.contains(key)) {
                     if (!b[key].is_number()) {
                         error = std::string("'") + key + "' must be a number";
                     } else {
                         (std::string(key) == "value1" ? card.PersonValue1 : card.PersonValue2) =
                             b[key].get<double>();
                     }
                 }
             }
             if (error.empty() && b.contains("number")) {
                 if (!b["number"].is_number_integer() ||
                     b["number"].get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
                     b["number"].get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
                     error = "'number' must be a whole number that fits 32 bits";
                 } else {
                     card.PersonNumber = static_cast<int>(b["number"].get<std::int64_t>());
                 }
             }
             if (!error.empty()) {
                 return BadInput(a, error);
             }
             short result = 0;
             LibStatus status;
             if (!OnWorker(api, a, status, [&] { result = TQSetCardStruct(&card); })) {
                 return;
             }
             RecordAnswer(a, result, status);
         }});
    r.push_back({"GET",
                 "/v1/card/head",
                 false,
                 {},
                 [](Api& api, const Caller&, const json&, const std::string&, Answer& a) {
                     CardHead head{};
                     short result = 0;
                     LibStatus status;
                     if (!OnWorker(api, a, status, [&] { result = TQGetCardHead(&head); })) {
                         return;
                     }
                     RecordAnswer(a, result, status);
                     if (result == 0) {
                         a.body["head"] = {{"record_length", unsigned{head.RecordLength}},
                                           {"format_marker", unsigned{head.FormatMarker}},
                                           {"head_value", unsigned{head.HeadValue}},
                                           {"body_checksum", unsigned{head.BodyChecksum}}};
                     }
                 }});
    r.push_back({"GET",
                 "/v1/card/data1",
                 false,
                 {},
                 [](Api& api, const Caller&, const json&, const std::string&, Answer& a) {
                     Data1Record d{};
                     short result = 0;
                     LibStatus status;
                     if (!OnWorker(api, a, status, [&] { result = TQGetCardData1(&d); })) {
                         return;
                     }
                     RecordAnswer(a, result, status);
                     const std::string message = Text(d.Data1Message, sizeof d.Data1Message);
                     a.body["data1_message"] = message;
                     a.body["data1_message_en"] = tool::Gloss(message);
                     a.body["error_flag"] = unsigned{d.ErrorFlag};
                     if (result == 0) {
                         a.body["data1"] = {{"head_value", unsigned{d.HeadValue}},
                                            {"text1", Text(d.Data1Text1, sizeof d.Data1Text1)},
                                            {"text2", Text(d.Data1Text2, sizeof d.Data1Text2)},
                                            {"text3", Text(d.Data1Text3, sizeof d.Data1Text3)},
                                            {"text4", Text(d.Data1Text4, sizeof d.Data1Text4)},
                                            {"text5", Text(d.Data1Text5, sizeof d.Data1Text5)},
                                            {"text6", Text(d.Data1Text6, sizeof d.Data1Text6)},
                                            {"text7", Text(d.Data1Text7, sizeof d.Data1Text7)},
                                            {"text8", Text(d.Data1Text8, sizeof d.Data1Text8)},
                                            {"byte", unsigned{d.Data1Byte}}};
                     }
                 }});
    r.push_back({"GET",
                 "/v1/card/wait",
                 false,
                 {},
                 [](Api& api, const Caller&, const json&, const std::string& q, Answer& a) {
                     const std::string removedText = QueryValue(q, "removed");
                     const bool removed = removedText == "1" || removedText == "true";
                     const std::string timeoutText = QueryValue(q, "timeout");
                     unsigned seconds = 30;
                     if (!timeoutText.empty()) {
                         if (timeoutText.size() > 3 ||
                             timeoutText.find_first_not_of("0123456789") != std::string::npos) {
                             return BadInput(a, "timeout must be whole seconds, 0 to 60");
                         }
                         seconds = std::min<unsigned>(std::stoul(timeoutText), kMaxWaitSeconds);
                     }
                     const auto deadline =
                         std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
                     ReaderState st = api.events_.State();
                     std::uint64_t seen = st.lastId;
                     while (true) {
                         if (!removed && st.card) {
                             a.body = {{"event", "card-placed"}, {"card_number", st.number}};
                             return;
                         }
                         if (removed && !st.card) {
                             a.body = {{"event", "card-removed"}};
                             return;
                         }
                         const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now());
                         if (left.count() <= 0 || api.events_.Closed()) {
                             a.body = {{"event", "timeout"}};
                             return;
                         }
                         const Event e = api.events_.WaitAfter(seen, left);
                         if (!e.type.empty()) {
                             seen = e.id;
                         }
                         st = api.events_.State();
                     }
                 }});
    r.push_back(
        {"GET",
         "/v1/card/blocks",
         false,
         {},
         [](Api& api, const Caller& caller, const json&, const std::string&, Answer& a) {
             std::vector<std::uint8_t> image(kCardImageBufferBytes);
             ReaderResult read = reader_result::NoLink;
             bool opened = false;
             if (Busy(api.Exec([&] {
                     api.WithOwnLink([&](bool ok) {
                         opened = ok;
                         if (ok) {
                             read = ReadWholeCard(image.data());
                         }
                     });
                 }),
                      a)) {
                 return;
             }
             if (!opened || read != reader_result::Success) {
                 a.http = opened ? 409 : 503;
                 a.body = {{"error", opened ? "the whole-card read failed: is a card on the "
                                              "reader?"
                                            : "the port could not be opened"},
                           {"error_zh", opened ? "读整卡失败" : "端口无法打开"},
                           {"reader_result", read}};
                 return;
             }
             tool::CardBytes card{};
             std::memcpy(card.data(), image.data(), card.size());
             // A card never gives its key A back; the read got through
             // with the deployment's, so that is what the trailers hold.
             for (int t = 3; t < 64; t += 4) {
                 std::memcpy(card.data() + kBlockBytes * t + kTrailerKeyA, config::SectorKeyA, 6);
             }
             const tool::DumpAnalysis analysis = tool::AnalyseDump(card);
             a.body = tool::DumpToJson(card, analysis, caller.password);
             for (std::size_t i = 0; i < analysis.blocks.size(); ++i) {
                 json roles = json::array();
                 for (tool::ByteRole role : analysis.blocks[i].roles) {
                     roles.push_back(RoleName(role));
                 }
                 a.body["blocks"][i]["roles"] = roles;
             }
         }});
    r.push_back({"POST",
                 "/v1/card/issue",
                 true,
                 {"low", "high"},
                 [](Api& api, const Caller&, const json& b, const std::string&, Answer& a) {
                     std::string error;
                     const std::optional<unsigned> low = Unsigned(b, "low", 0xFFFFFFFFu, error);
                     const std::optional<unsigned> high =
                         error.empty() ? Unsigned(b, "high", 0xFFFFFFFFu, error) : std::nullopt;
                     if (!error.empty()) {
                         return BadInput(a, error);
                     }
                     if (!low || !high || *low > *high) {
                         return BadInput(a, "give low and high with low <= high");
                     }
                     std::uint32_t serial = 0;
                     ReaderResult result = 0;
                     issuing::IssueResult issued = issuing::IssueResult::SerialFailed;
                     bool opened = false;
                     if (Busy(api.Exec([&] {
                             api.WithOwnLink([&](bool ok) {
                                 opened = ok;
                                 if (ok) {
                                     issued = issuing::IssueCardThroughReader(*low, *high, &serial,
                                                                              &result);
                                 }
                             });
                         }),
                              a)) {
                         return;
                     }
                     const bool ok = opened && issued == issuing::IssueResult::Issued;
                     a.http = ok                                             ? 200
                              : !opened                                      ? 503
                              : issued == issuing::IssueResult::SerialFailed ? 409
                                                                             : 422;
                     char number[16];
                     std::snprintf(number, sizeof number, "%010u", serial);
                     a.body = {{"issued", ok},
                               {"serial", serial},
                               {"card_number", number},
                               {"outcome", opened ? issuing::DescribeIssueResult(issued)
                                                  : "the port could not be opened"},
                               {"reader_result", result}};
                 }});
    r.push_back({"GET",
                 "/v1/events",
                 false,
                 {},
                 [](Api&, const Caller&, const json&, const std::string&, Answer&) {}});
    return r;
}

HttpResponse Api::Dispatch(const Route& route, const Caller& caller, const std::string& query,
                           const HttpRequest& request) {
    Body body;
    if (!route.fields.empty()) {
        body = ParseBody(request.body, route.fields);
    } else if (!request.body.empty()) {
        body.error = "this request takes no body";
    }
    if (!body.error.empty()) {
        return Refuse(400, body.error, "请求内容无效");
    }
    Answer answer;
    route.run(*this, caller, body.doc, query, answer);
    HttpResponse r;
    r.status = answer.http;
    r.body = answer.body.dump(-1, ' ', false, json::error_handler_t::replace);
    r.Set("Content-Type", "application/json; charset=utf-8");
    if (r.status == 503) {
        r.Set("Retry-After", "1");
    }
    return r;
}

HttpResponse Api::Handle(const HttpRequest& request) {
    currentClient = request.client;
    HttpResponse out = [&]() -> HttpResponse {
        Caller caller;
        if (std::optional<HttpResponse> refused = guard_.AdmitRequest(request, caller)) {
            return *refused;
        }

        std::string path = request.target;
        std::string query;
        if (const std::size_t q = path.find('?'); q != std::string::npos) {
            query = path.substr(q + 1);
            path.resize(q);
        }

        if (request.method == "OPTIONS") {
            return guard_.Preflight(request);
        }

        // The page: static files, no secrets, for anyone who passed the Host check.
        if (request.method == "GET" && path.rfind("/v1/", 0) != 0) {
            const Asset* asset = FindAsset(path == "/" ? "/index.html" : path);
            if (asset == nullptr) {
                return Refuse(404, "no such page", "没有此页面");
            }
            HttpResponse r;
            r.body.assign(asset->data, asset->size);
            r.Set("Content-Type", asset->type);
            r.Set(
                "Content-Security-Policy",
                "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
            r.Set("X-Frame-Options", "DENY");
            return r;
        }

        if (std::optional<HttpResponse> refused = guard_.AdmitApi(request, caller)) {
            return *refused;
        }

        static const std::vector<Route> routes = MakeRoutes();  // NOLINT
        bool pathKnown = false;
        for (const Route& route : routes) {
            if (path != route.path) {
                continue;
            }
            pathKnown = true;
            if (request.method != route.method) {
                continue;
            }
            if (std::optional<HttpResponse> refused = guard_.AdmitRoute(route.writes, caller)) {
                return *refused;
            }
            if (std::string(route.path) == "/v1/events") {
                HttpResponse r;
                r.eventStream = true;
                r.Set("Content-Type", "text/event-stream");
                r.Set("Cache-Control", "no-store");
                return r;
            }
            return Dispatch(route, caller, query, request);
        }
        return pathKnown ? Refuse(405, "method not allowed here", "不支持此方法")
                         : Refuse(404, "no such endpoint", "没有此接口");
    }();
    guard_.Finish(request, out);
    return out;
}

}  // namespace tq::bridge
