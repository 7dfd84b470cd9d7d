#include "api.h"

#include <tqcardreader.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets.h"
#include "card/card_image.h"
#include "card/issuing.h"
#include "card/layout.h"
#include "card/record_format.h"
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
    std::string etag;  // the version of the card content answered, when there is one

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

// Whether an If-Match header admits the version `tag` ("" when the image or
// card has none). No header admits everything.
bool IfMatchAdmits(const std::string& header, const std::string& tag) {
    if (header.empty()) {
        return true;
    }
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(',', at);
        if (end == std::string::npos) {
            end = header.size();
        }
        std::string one = header.substr(at, end - at);
        one.erase(0, one.find_first_not_of(" \t"));
        one.erase(one.find_last_not_of(" \t") + 1);
        if (!tag.empty() && (one == "*" || one == tag)) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

std::string CardNumber(unsigned serial) {
    char number[16];
    std::snprintf(number, sizeof number, "%010u", serial);
    return number;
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

struct Api::Flight {
    bool started = false;  // its worker task has begun: later requests run anew
    bool done = false;
    Answer answer;
};

namespace {
// Marks the flight this thread leads as started (run as its worker task begins).
thread_local std::function<void()> tFlightStarts;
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

namespace {

// A line of the bridge's log with the local time: a reader that comes and
// goes is looked for later by when it happened.
void LogWithTime(const std::string& text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    local = *std::localtime(&now);  // the worker alone logs: no other caller to race
#else
    localtime_r(&now, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(stderr, "tqbridge: %s %s\n", stamp, text.c_str());
    std::fflush(stderr);
}

}  // namespace

void Api::OpenReader() {
    lastOpenTry_ = std::chrono::steady_clock::now();
    const short opened = TQOpen(static_cast<unsigned short>(settings_.port), settings_.baud);
    image_ = Image{};  // a new context holds no card image
    contextOpen_ = opened == 1;
    events_.ObserveReader(contextOpen_, !contextOpen_);
    if (contextOpen_) {
        if (!openProblem_.empty()) {
            LogWithTime("reader back on " + settings_.portLabel);
        }
        openProblem_.clear();
        return;
    }
    // Said once per cause, not at every retry: missing, permission, in use
    // by which process, or silent, found as tqcard finds it.
    tool::ConnectionOptions where;
    where.port = settings_.port;
    where.baud = settings_.baud;
    where.chosen = true;
    if (settings_.portLabel.find('/') != std::string::npos) {
        where.device = settings_.portLabel;
    }
    const std::string problem = tool::OpenFailure(where, tool::QueryStatus());
    if (problem != openProblem_ && openedOnce_) {
        LogWithTime(problem + " (retrying every 2 s)");
    }
    openProblem_ = problem;
    openedOnce_ = true;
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
        LogWithTime("reader lost on " + settings_.portLabel + ": it stopped answering");
        openProblem_ = "lost";  // the next open that works is the reader's return
        // Try a fresh context at the next polls: the device may be back.
        contextOpen_ = false;
        lastOpenTry_ = std::chrono::steady_clock::now();
        return;
    }
    events_.ObserveReader(true, false);
    events_.ObserveCard(false, "");
}

// --- The card image and its versions (worker side) ---------------------------

std::string Api::ImageTag(const std::string& number) {
    // Everything the image gives through the exports, in one string: two
    // images that answer alike share a version. Getters answer from the
    // loaded image, without reader traffic.
    unsigned serial = 0;
    unsigned char type = 0;
    char password[TQ_PASSWORD_SIZE] = {};
    char op[TQ_OPERATOR_SIZE] = {};
    PersonInfoRecord person{};
    CardHead head{};
    Data1Record data1{};
    const short results[] = {TQGetSerial(&serial),         TQGetCardType(&type),
                             TQGetPassword(password),      TQGetPublishOperator(op),
                             TQGetCardPersonInfo(&person), TQGetCardHead(&head),
                             TQGetCardData1(&data1)};
    std::string key = number + '\n';
    key.append(reinterpret_cast<const char*>(results), sizeof results);
    key.append(reinterpret_cast<const char*>(&serial), sizeof serial);
    key.append(1, static_cast<char>(type));
    key.append(password, sizeof password);
    key.append(op, sizeof op);
    key.append(reinterpret_cast<const char*>(&person), sizeof person);
    key.append(reinterpret_cast<const char*>(&head), sizeof head);
    key.append(reinterpret_cast<const char*>(&data1), sizeof data1);
    std::uint64_t version = 0;
    for (const auto& [known, v] : versions_) {
        if (known == key) {
            version = v;
        }
    }
    if (version == 0) {
        version = nextVersion_++;
        if (versions_.size() >= kVersionsKept) {
            versions_.erase(versions_.begin());
        }
        versions_.emplace_back(std::move(key), version);
    }
    return "\"" + number + "-" + std::to_string(version) + "\"";
}

short Api::LoadCard(std::string& number, std::string& tag) {
    const short status = TQReadCard();
    if (status != 0) {
        return status;
    }
    unsigned serial = 0;
    TQGetSerial(&serial);
    number = CardNumber(serial);
    tag = ImageTag(number);
    return 0;
}

short Api::EnsureImage() {
    if (image_.loaded) {
        char number[TQ_CARD_NUMBER_SIZE] = {};
        if (TQReadCardNo(number) == 0 &&
            std::string(number, strnlen(number, sizeof number)) == image_.number) {
            return 0;
        }
    }
    // No image of the writers, or one of a card that is no longer there.
    image_ = Image{};
    std::string number, tag;
    const short status = LoadCard(number, tag);
    if (status == 0) {
        image_ = Image::Read(number, tag);
    }
    return status;
}

void Api::ApplyEdits() {
    if (image_.type) {
        TQSetCardType(*image_.type);
    }
    if (image_.password) {
        TQSetPassword(image_.password->c_str());
    }
    if (image_.op) {
        TQSetPublishOperator(image_.op->c_str());
    }
}

void Api::RestoreImage() {
    if (!image_.loaded) {
        return;  // the library may keep the read-only read; no writer counts on it
    }
    std::string number, tag;
    if (LoadCard(number, tag) != 0 || number != image_.number) {
        image_ = Image{};  // the card left: the next write reads it anew
        return;
    }
    if (!image_.Edited()) {
        image_ = Image::Read(number, tag);  // nothing pending: the image follows the card
        return;
    }
    // With edits pending the base stays: when the card changed meanwhile,
    // the write that rests on it is refused (412).
    ApplyEdits();
    image_.tag = ImageTag(number);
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
    const std::function<void()> starts = tFlightStarts;
    const Worker::Outcome outcome = worker_.Run(
        [&] {
            if (starts) {
                starts();
            }
            task();
        },
        currentClient);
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
    if (outcome == Worker::Outcome::Stopped) {
        a.body = {{"error", "the bridge is stopping: the call was not run"},
                  {"error_zh", "桥接服务正在停止，此调用未执行"}};
        return true;
    }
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

// The Chinese of a refused input, saying as much as the English: the field,
// the byte counts, the allowed range. A text without a pattern here keeps its
// English after the general words, so nothing it says is lost.
std::string InputErrorZh(const std::string& english) {
    static const std::pair<std::regex, const char*> kTexts[] = {
        {std::regex("the body is not valid JSON"), "请求内容不是有效的 JSON"},
        {std::regex("the body must be a JSON object"), "请求内容必须是 JSON 对象"},
        {std::regex("this request takes no body"), "此请求不接受请求内容"},
        {std::regex("unknown field '(.*)'"), "未知字段 '$1'"},
        {std::regex("'(.*)' must be a string"), "'$1' 必须是字符串"},
        {std::regex("'(.*)' holds a zero byte"), "'$1' 含有零字节"},
        {std::regex("'(.*)' cannot be written in GBK, the card's character set"),
         "'$1' 无法用卡片的字符集 GBK 写入"},
        {std::regex("'(.*)' is ([0-9]+) bytes in GBK; the field holds ([0-9]+) "
                    "\\(a Chinese character takes 2\\)"),
         "'$1' 在 GBK 中为 $2 字节，该字段最多 $3 字节（一个汉字占 2 字节）"},
        {std::regex("'(.*)' must be a whole number from (-?[0-9]+) to (-?[0-9]+)"),
         "'$1' 必须是 $2 到 $3 之间的整数"},
        {std::regex("'(.*)' must be a whole number that fits 32 bits"),
         "'$1' 必须是 32 位范围内的整数"},
        {std::regex("'(.*)' must be a finite number \\(a double, about -1.8e308 to 1.8e308\\)"),
         "'$1' 必须是有限的数（双精度，约 -1.8e308 到 1.8e308）"},
        {std::regex("'(.*)' must be true or false"), "'$1' 必须是 true 或 false"},
        {std::regex("'(.*)' must be above 0"), "'$1' 必须大于 0"},
        {std::regex("'(.*)' must be a number"), "'$1' 必须是数字"},
        {std::regex("'(.*)' is required"), "缺少 '$1'"},
        {std::regex("give at least one of type, password, operator"),
         "请至少给出 type、password、operator 中的一个"},
        {std::regex("give both type and password"), "请同时给出 type 和 password"},
        {std::regex("give low and high with low <= high"), "请给出 low 和 high，且 low <= high"},
        {std::regex("timeout must be whole seconds, 0 to 60"), "timeout 必须是 0 到 60 的整秒数"},
    };
    for (const auto& [pattern, chinese] : kTexts) {
        if (std::regex_match(english, pattern)) {
            return std::regex_replace(english, pattern, chinese);
        }
    }
    return "请求内容无效：" + english;
}

void BadInput(Answer& a, const std::string& error) {
    a.http = 400;
    a.body = {{"error", error}, {"error_zh", InputErrorZh(error)}};
}

// A record call's answer: 0 or -1, with the library's status beside it.
void RecordAnswer(Answer& a, short result, const LibStatus& status) {
    a.Library(result, status);
    if (result != 0 && a.http == 200) {
        a.http = 422;
    }
}

// Runs `call` on the worker against the card on the reader: for a writer on
// the writers' image (loaded when it is missing or of another card), for a
// read-only caller on a read of its own, after which the writers' image is
// put back. `load` receives the status of the read (the call runs only when
// it is 0), `tag` the version answered, `status` the library's status after
// the call.
bool OnCard(Api& api, bool writer, Answer& a, LibStatus& status, short& load,
            const std::function<void()>& call) {
    return !Busy(api.Exec([&] {
        std::string number;
        load = writer ? api.EnsureImage() : api.LoadCard(number, a.etag);
        if (writer) {
            a.etag = api.image_.tag;
        }
        if (load == 0) {
            call();
        }
        status = Status();
        if (!writer) {
            api.RestoreImage();
        }
    }),
                 a);
}

void Precondition(Answer& a, const std::string& english, const std::string& chinese) {
    a.http = 412;
    a.body = {{"error", english}, {"error_zh", chinese}};
}

// The answer of a card write: the library's result, and what reading the
// card back found. Done only when the card reads back as meant.
void WrittenAnswer(Answer& a, short result, const LibStatus& status, const json& written) {
    a.Library(result, status);
    a.body["written"] = written;
    if (written == json(true)) {
        a.http = 200;
    } else if (result != 0) {
        if (a.http == 200) {
            a.http = 422;  // a record the library would not store: its status stays 0
        }
    } else {
        a.http = 502;
        a.body["error"] = written == json(false)
                              ? "the card does not hold what was written"
                              : "the card was written but reads back otherwise: its outcome is "
                                "not known";
        a.body["error_zh"] = "写卡结果未知，请重新读卡核对";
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
    image_ = Image{};  // a fresh context holds no image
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
                             api.image_ = Api::Image{};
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
                 [](Api& api, const Caller& caller, const json&, const std::string&, Answer& a) {
                     const bool writer = caller.access == Access::Write;
                     short result = 0;
                     LibStatus status;
                     if (Busy(api.Exec([&] {
                             std::string number;
                             result = api.LoadCard(number, a.etag);
                             status = Status();
                             if (!writer) {
                                 api.RestoreImage();
                             } else if (result == 0) {
                                 api.image_ = Api::Image::Read(number, a.etag);
                             } else {
                                 api.image_ = Api::Image{};
                             }
                         }),
                              a)) {
                         return;
                     }
                     a.Library(result, status);
                     if (result != 0) {
                         a.etag.clear();
                     }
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
                     short load = 0;
                     LibStatus status;
                     if (!OnCard(api, caller.access == Access::Write, a, status, load, [&] {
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
                     a.Library(load != 0 ? load : result, status);
                     if (load == 0 && result == 0) {
                         PutCardFields(a, result, serial, type, password, op, caller.password);
                     } else {
                         a.etag.clear();
                     }
                 }});
    r.push_back(
        {"PUT",
         "/v1/card/fields",
         true,
         {"type", "password", "operator"},
         [](Api& api, const Caller& caller, const json& b, const std::string&, Answer& a) {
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
             bool noImage = false;
             bool stale = false;
             if (Busy(api.Exec([&] {
                     Api::Image& image = api.image_;
                     if (!image.loaded) {
                         noImage = true;
                         return;
                     }
                     if (!IfMatchAdmits(caller.ifMatch, image.tag)) {
                         stale = true;
                         return;
                     }
                     if (type) {
                         result = TQSetCardType(static_cast<unsigned char>(*type));
                         if (result == 0) {
                             image.type = static_cast<unsigned char>(*type);
                         }
                     }
                     if (result == 0 && b.contains("password")) {
                         result = TQSetPassword(password->c_str());
                         if (result == 0) {
                             image.password = *password;
                         }
                     }
                     if (result == 0 && b.contains("operator")) {
                         result = TQSetPublishOperator(op->c_str());
                         if (result == 0) {
                             image.op = *op;
                         }
                     }
                     status = Status();
                     image.tag = api.ImageTag(image.number);
                     a.etag = image.tag;
                 }),
                      a)) {
                 return;
             }
             if (noImage) {
                 a.http = 409;
                 a.body = {{"error", "no card image: read the card first (POST /v1/card/read)"},
                           {"error_zh", "没有卡数据，请先读卡"}};
                 return;
             }
             if (stale) {
                 return Precondition(a,
                                     "the card image is not the one of If-Match any more: read "
                                     "the card again",
                                     "卡数据已变化，请重新读卡");
             }
             a.Library(result, status);
         }});
    r.push_back(
        {"POST",
         "/v1/card/write",
         true,
         {},
         [](Api& api, const Caller& caller, const json&, const std::string&, Answer& a) {
             enum class Refusal { None, NoImage, Stale, OtherCard, Changed };
             Refusal refusal = Refusal::None;
             short load = 0;
             short result = 0;
             LibStatus status;
             json written = nullptr;  // what the read-back found: true, false, or not known
             if (Busy(api.Exec([&] {
                     Api::Image& image = api.image_;
                     if (!image.loaded) {
                         refusal = Refusal::NoImage;
                         return;
                     }
                     if (!IfMatchAdmits(caller.ifMatch, image.tag)) {
                         refusal = Refusal::Stale;
                         return;
                     }
                     // The image goes only onto the card it was read from, in
                     // the state it was read in: read it now (the edits are
                     // applied again on that read).
                     const std::string expected = image.tag;
                     std::string number, tag;
                     load = api.LoadCard(number, tag);
                     if (load != 0) {
                         status = Status();
                         image = Api::Image{};
                         return;
                     }
                     if (number != image.number) {
                         refusal = Refusal::OtherCard;
                         image = Api::Image{};
                         return;
                     }
                     if (tag != image.base) {
                         refusal = Refusal::Changed;
                         image = Api::Image::Read(number, tag);
                         return;
                     }
                     api.ApplyEdits();
                     result = TQWriteCard();
                     status = Status();
                     std::string backNumber, back;
                     if (api.LoadCard(backNumber, back) != 0 || backNumber != number) {
                         image = Api::Image{};
                         return;  // the card left: what it holds now is not known
                     }
                     written = back == expected ? json(true)
                               : back == tag    ? json(false)
                                                : json(nullptr);
                     a.etag = back;
                     const Api::Image kept = image;
                     image = Api::Image::Read(number, back);
                     if (written == json(false) && result != 0) {
                         // Nothing reached the card: the edits stay for another try.
                         image = kept;
                         api.ApplyEdits();
                     }
                 }),
                      a)) {
                 return;
             }
             switch (refusal) {
                 case Refusal::NoImage:
                     a.http = 409;
                     a.body = {{"error", "no card image: read the card first (POST /v1/card/read)"},
                               {"error_zh", "没有卡数据，请先读卡"}};
                     return;
                 case Refusal::Stale:
                     return Precondition(a,
                                         "the card image is not the one of If-Match any more: "
                                         "nothing written",
                                         "卡数据已变化，未写入");
                 case Refusal::OtherCard:
                     return Precondition(a,
                                         "another card is on the reader than the one read: "
                                         "nothing written",
                                         "卡已更换，未写入");
                 case Refusal::Changed:
                     return Precondition(a,
                                         "the card changed since it was read: nothing written; "
                                         "read it again",
                                         "卡上数据已变化，未写入，请重新读卡");
                 case Refusal::None:
                     break;
             }
             if (load != 0) {
                 a.Library(load, status);
                 a.body["written"] = false;
                 return;
             }
             WrittenAnswer(a, result, status, written);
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
    r.push_back(
        {"PUT",
         "/v1/card/trailer",
         true,
         {"type", "password"},
         [](Api& api, const Caller& caller, const json& b, const std::string&, Answer& a) {
             std::string error;
             const std::optional<unsigned> type = Unsigned(b, "type", 255, error);
             const std::optional<std::string> password =
                 error.empty() ? CardText(b, "password", kTrailerPasswordBytes, error)
                               : std::nullopt;
             if (!error.empty()) {
                 return BadInput(a, error);
             }
             if (!type && !b.contains("password")) {
                 return BadInput(a, "give type, password or both (the other keeps the card's)");
             }
             short result = 0;
             LibStatus status;
             bool stale = false;
             json written = nullptr;
             if (Busy(api.Exec([&] {
                     if (!caller.ifMatch.empty()) {
                         std::string number, tag;
                         result = api.LoadCard(number, tag);
                         stale = result == 0 && !IfMatchAdmits(caller.ifMatch, tag);
                         if (result != 0 || stale) {
                             status = Status();
                             api.RestoreImage();
                             return;
                         }
                     }
                     // The field not given keeps what the card holds.
                     unsigned char newType = static_cast<unsigned char>(type.value_or(0));
                     char buffer[TQ_PASSWORD_SIZE] = {};
                     if (!type) {
                         result = TQReadCardType(&newType);
                     }
                     if (result == 0 && b.contains("password")) {
                         std::memcpy(buffer, password->data(), password->size());
                     } else if (result == 0) {
                         result = TQReadCardPassword(buffer);
                     }
                     if (result != 0) {
                         status = Status();
                         return;
                     }
                     result = TQWriteCardTypeAndPassword(newType, buffer);
                     status = Status();
                     unsigned char backType = 0;
                     char back[TQ_PASSWORD_SIZE] = {};
                     if (TQReadCardType(&backType) == 0 && TQReadCardPassword(back) == 0) {
                         written =
                             backType == newType && std::memcmp(back, buffer, sizeof back) == 0;
                     }
                     api.RestoreImage();
                 }),
                      a)) {
                 return;
             }
             if (stale) {
                 return Precondition(a,
                                     "the card is not the one of If-Match any more: nothing "
                                     "written",
                                     "卡上数据已变化，未写入");
             }
             if (result != 0 && written.is_null()) {
                 a.Library(result, status);
                 return;
             }
             WrittenAnswer(a, result, status, written);
         }});
    r.push_back({"POST",
                 "/v1/card/clear",
                 true,
                 {},
                 [](Api& api, const Caller& caller, const json&, const std::string&, Answer& a) {
                     short result = 0;
                     LibStatus status;
                     bool stale = false;
                     if (Busy(api.Exec([&] {
                             if (!caller.ifMatch.empty()) {
                                 std::string number, tag;
                                 stale = api.LoadCard(number, tag) != 0 ||
                                         !IfMatchAdmits(caller.ifMatch, tag);
                                 if (stale) {
                                     api.RestoreImage();
                                     return;
                                 }
                             }
                             result = TQClearCard();
                             status = Status();
                             api.RestoreImage();
                         }),
                              a)) {
                         return;
                     }
                     if (stale) {
                         return Precondition(a,
                                             "the card is not the one of If-Match any more: "
                                             "nothing cleared",
                                             "卡上数据已变化，未清除");
                     }
                     a.Library(result, status);
                 }});
    r.push_back(
        {"GET",
         "/v1/card/person",
         false,
         {},
         [](Api& api, const Caller& caller, const json&, const std::string&, Answer& a) {
             PersonInfoRecord record{};
             short result = 0;
             short load = 0;
             LibStatus status;
             if (!OnCard(api, caller.access == Access::Write, a, status, load,
                         [&] { result = TQGetCardPersonInfo(&record); })) {
                 return;
             }
             if (load != 0) {
                 a.etag.clear();
                 return RecordAnswer(a, -1, status);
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
         [](Api& api, const Caller& caller, const json& b, const std::string&, Answer& a) {
             // Only the fields sent change; the rest keep what the card holds.
             std::string error;
             const std::optional<unsigned> type = Unsigned(b, "type", 255, error);
             std::optional<std::string> texts[9];
             const char* textKeys[9] = {"password", "operator", "text1", "text2", "text3",
                                        "text4",    "text5",    "text6", "text7"};
             const std::size_t textBytes[9] = {
                 kPasswordBytes,      kOperatorBytes,      kPersonTextBytes[0],
                 kPersonTextBytes[1], kPersonTextBytes[2], kPersonTextBytes[3],
                 kPersonTextBytes[4], kPersonTextBytes[5], kPersonTextBytes[6]};
             for (int i = 0; i < 9 && error.empty(); ++i) {
                 if (b.contains(textKeys[i])) {
                     texts[i] = CardText(b, textKeys[i], textBytes[i], error);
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
                 return Precondition(a,
                                     "the card is not the one of If-Match any more: nothing "
                                     "written",
                                     "卡上数据已变化，未写入");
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
    r.push_back({"GET",
                 "/v1/card/data1",
                 false,
                 {},
                 [](Api& api, const Caller& caller, const json&, const std::string&, Answer& a) {
                     Data1Record d{};
                     short result = 0;
                     short load = 0;
                     LibStatus status;
                     if (!OnCard(api, caller.access == Access::Write, a, status, load,
                                 [&] { result = TQGetCardData1(&d); })) {
                         return;
                     }
                     if (load != 0) {
                         a.etag.clear();
                         return RecordAnswer(a, -1, status);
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
             bool fromSnapshot = false;
             const bool writer = caller.access == Access::Write;
             if (Busy(api.Exec([&] {
                     if (!writer) {
                         // A read-only caller may not reopen the reader: the map
                         // a writer read, while the card still is in that state.
                         std::string number, tag;
                         opened = true;
                         if (api.LoadCard(number, tag) == 0 && number == api.blocksNumber_ &&
                             tag == api.blocksTag_) {
                             std::memcpy(image.data(), api.blocksCard_.data(),
                                         api.blocksCard_.size());
                             read = reader_result::Success;
                             fromSnapshot = true;
                             a.etag = tag;
                         }
                         api.RestoreImage();
                         return;
                     }
                     api.WithOwnLink([&](bool ok) {
                         opened = ok;
                         if (ok) {
                             read = ReadWholeCard(image.data());
                         }
                     });
                     std::string number, tag;
                     if (read == reader_result::Success && api.LoadCard(number, tag) == 0) {
                         api.blocksNumber_ = number;
                         api.blocksTag_ = tag;
                         api.blocksCard_.assign(image.begin(), image.begin() + 1024);
                         a.etag = tag;
                     }
                 }),
                      a)) {
                 return;
             }
             if (!writer && !fromSnapshot) {
                 a.http = 409;
                 a.body = {{"error",
                            "no block map of the card as it is now: a read-only origin "
                            "may not reopen the reader, and the map is read by the "
                            "counter page or a token holder"},
                           {"error_zh", "暂无此卡当前的块图"}};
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
    r.push_back(
        {"POST",
         "/v1/card/issue",
         true,
         {"low", "high", "reissue"},
         [](Api& api, const Caller&, const json& b, const std::string&, Answer& a) {
             std::string error;
             const std::optional<unsigned> low = Unsigned(b, "low", 0xFFFFFFFFu, error);
             const std::optional<unsigned> high =
                 error.empty() ? Unsigned(b, "high", 0xFFFFFFFFu, error) : std::nullopt;
             if (error.empty() && b.contains("reissue") && !b["reissue"].is_boolean()) {
                 error = "'reissue' must be true or false";
             }
             if (!error.empty()) {
                 return BadInput(a, error);
             }
             if (!low || !high || *low > *high) {
                 return BadInput(a, "give low and high with low <= high");
             }
             const bool reissue = b.value("reissue", false);
             std::uint32_t serial = 0;
             ReaderResult result = 0;
             issuing::IssueResult issued = issuing::IssueResult::SerialFailed;
             bool opened = false;
             bool zeroSerial = false;
             json holds;  // set when the card already is genuine and reissue was not asked
             std::string liveNumber;
             if (Busy(api.Exec([&] {
                     // What the card holds, asked of the library before the port
                     // is handed over.
                     char number[TQ_CARD_NUMBER_SIZE] = {};
                     if (TQReadCardNo(number) == 0 &&
                         std::string(number, strnlen(number, sizeof number)) == CardNumber(0)) {
                         zeroSerial = true;
                         return;
                     }
                     std::string tag;
                     if (!reissue && api.LoadCard(liveNumber, tag) == 0) {
                         unsigned char type = 0;
                         char op[TQ_OPERATOR_SIZE] = {};
                         PersonInfoRecord person{};
                         TQGetCardType(&type);
                         TQGetPublishOperator(op);
                         const bool record = TQGetCardPersonInfo(&person) == 0 &&
                                             person.StatusText[0] == '\0' &&
                                             StoresPersonRecord(type);
                         holds = {{"type", type},
                                  {"operator", Text(op, sizeof op)},
                                  {"person_record", record}};
                         api.RestoreImage();
                         return;
                     }
                     api.WithOwnLink([&](bool ok) {
                         opened = ok;
                         if (ok) {
                             issued =
                                 issuing::IssueCardThroughReader(*low, *high, &serial, &result);
                         }
                     });
                 }),
                      a)) {
                 return;
             }
             if (zeroSerial) {
                 a.http = 422;
                 a.body = {{"error",
                            "the card's serial number is 0, which the library takes for "
                            "no card: such a card can never be read or written"},
                           {"error_zh", "卡序列号为0，无法使用此卡"}};
                 return;
             }
             if (!holds.is_null()) {
                 a.http = 409;
                 a.body = {
                     {"error", "card " + liveNumber +
                                   " is already issued and genuine; issuing it again "
                                   "resets it to type 0, the default password and no "
                                   "data (send \"reissue\": true to do so)"},
                     {"error_zh", "卡" + liveNumber + "已发行，重新发行将清除其类型、密码和数据"},
                     {"card_number", liveNumber},
                     {"holds", holds}};
                 return;
             }
             const bool ok = opened && issued == issuing::IssueResult::Issued;
             a.http = ok                                             ? 200
                      : !opened                                      ? 503
                      : issued == issuing::IssueResult::SerialFailed ? 409
                                                                     : 422;
             a.body = {{"issued", ok},
                       {"serial", serial},
                       {"card_number", CardNumber(serial)},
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
        return Refuse(400, body.error, InputErrorZh(body.error));
    }
    Caller withIf = caller;
    withIf.ifMatch = request.Header("If-Match");
    Answer answer;
    if (!route.writes && caller.access == Access::Read && request.method == "GET" &&
        std::string(route.path) != "/v1/card/wait") {
        // A read-only caller's request joins an identical one still waiting
        // for the worker: one read of the card serves both.
        const std::string key =
            request.method + ' ' + request.target + (caller.password ? "+p" : "");
        std::unique_lock<std::mutex> lock(flightsMutex_);
        const auto found = flights_.find(key);
        if (found != flights_.end() && !found->second->started) {
            const std::shared_ptr<Flight> flight = found->second;
            flightsDone_.wait(lock, [&] { return flight->done; });
            answer = flight->answer;
        } else {
            auto flight = std::make_shared<Flight>();
            flights_[key] = flight;
            lock.unlock();
            tFlightStarts = [this, flight] {
                std::lock_guard<std::mutex> started(flightsMutex_);
                flight->started = true;
            };
            route.run(*this, withIf, body.doc, query, answer);
            tFlightStarts = nullptr;
            lock.lock();
            flight->answer = answer;
            flight->started = true;
            flight->done = true;
            if (const auto mine = flights_.find(key);
                mine != flights_.end() && mine->second == flight) {
                flights_.erase(mine);
            }
            flightsDone_.notify_all();
        }
    } else {
        route.run(*this, withIf, body.doc, query, answer);
    }
    HttpResponse r;
    r.status = answer.http;
    r.body = answer.body.dump(-1, ' ', false, json::error_handler_t::replace);
    r.Set("Content-Type", "application/json; charset=utf-8");
    if (r.status == 503) {
        r.Set("Retry-After", "1");
    }
    if (!answer.etag.empty()) {
        r.Set("ETag", answer.etag);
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
            // Browsers ask for /favicon.ico whatever the page names.
            const Asset* asset = FindAsset(path == "/"              ? "/index.html"
                                           : path == "/favicon.ico" ? "/favicon.svg"
                                                                    : path);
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
