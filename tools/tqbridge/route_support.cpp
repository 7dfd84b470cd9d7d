#include "route_support.h"

#include <regex>
#include <utility>

#include "card_text.h"
#include "text_codec.h"

namespace tq::bridge {

using tool::FieldText;
using tool::GbkToUtf8;

namespace {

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

}  // namespace

LibStatus Status() {
    return tool::QueryStatus();
}

void Answer::Library(int result, const LibStatus& status) {
    body["result"] = result;
    body["status"] = status.code;
    body["message"] = status.message;
    body["message_en"] = status.code < 0 ? "the reader is not open" : tool::Gloss(status.message);
    http = HttpStatusFor(status.code);
}

std::optional<std::string> CardText(const json& doc, const std::string& key, std::size_t bytes,
                                    std::string& error) {
    if (!doc.contains(key)) {
        return std::string();
    }
    if (!doc[key].is_string()) {
        error = "'" + key + "' must be a string";
        return std::nullopt;
    }
    tool::CardTextCheck check = tool::CheckCardText(doc[key].get<std::string>(), bytes);
    switch (check.problem) {
        case tool::CardTextProblem::None:
            return check.gbk;
        case tool::CardTextProblem::ZeroByte:
            error = "'" + key + "' holds a zero byte";
            break;
        case tool::CardTextProblem::NotGbk:
            error = "'" + key + "' cannot be written in GBK, the card's character set";
            break;
        case tool::CardTextProblem::TooLong:
            error = "'" + key + "' is " + std::to_string(check.gbk->size()) +
                    " bytes in GBK; the field holds " + std::to_string(bytes) +
                    " (a Chinese character takes 2)";
            break;
    }
    return std::nullopt;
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

std::string Text(const char* field, std::size_t width) {
    return GbkToUtf8(FieldText(field, width));
}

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

void StaleIfMatch(Answer& a, const std::string& undone, const std::string& undoneZh) {
    Precondition(a, "the card is not the one of If-Match any more: " + undone,
                 "卡上数据已变化，" + undoneZh);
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

}  // namespace tq::bridge
