/*
 * Collects a command's results and presents them either as text lines, printed at once, or as one
 * JSON document, printed at the end. The style chosen at construction decides this in each method,
 * so a command makes the same calls for both forms. Values, statuses and notes come first; Finish,
 * directly or through Fail or Usage, closes the output and gives the exit code. In JSON mode
 * nothing reaches stdout before that call.
 */
#include "output.h"

#include <utility>

#include "status.h"

namespace tq::tool {
namespace {

// With width 8, "port" is padded by four spaces and one more separates it from the text. A label
// longer than the width is kept whole.
std::string Labelled(const std::string& label, const std::string& text, int width) {
    if (width <= 0) {
        return label + ": " + text;
    }
    std::string line = label;
    while (line.size() < static_cast<std::size_t>(width)) {
        line += ' ';
    }
    return line + " " + text;
}

}  // namespace

void PrintLine(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    // Flushing after each line keeps stdout and stderr in the order of the calls and shows
    // progress at once when output goes to a pipe.
    std::fflush(stream);
}

Output::Output(std::string command, OutputStyle style, std::FILE* out, std::FILE* err)
    : command_(std::move(command)),
      style_(style),
      out_(out),
      err_(err),
      doc_(nlohmann::json::object()) {
    // Reads the member, since the parameter has been moved from.
    doc_["command"] = command_;
}

void Output::Print(std::FILE* stream, const std::string& text) {
    PrintLine(stream, text);
}

void Output::Field(const std::string& key, nlohmann::json value, const std::string& label,
                   const std::string& text) {
    if (style_.json) {
        doc_[key] = std::move(value);
    } else {
        Print(out_, Labelled(label, text, labelWidth_));
    }
}

void Output::Group(const std::string& key, const std::string& heading,
                   const std::vector<Row>& rows) {
    if (style_.json) {
        // Starts as an object so that a group without rows is written as {} and not as null.
        nlohmann::json group = nlohmann::json::object();
        for (const Row& row : rows) {
            group[row.key] = row.value;
        }
        doc_[key] = group;
        return;
    }
    if (!heading.empty()) {
        Print(out_, heading);
    }
    // The two columns of indent are taken off the label width, so grouped values line up with
    // those of Field: 12 becomes 10 plus 2.
    const int width = labelWidth_ > 2 ? labelWidth_ - 2 : 0;
    for (const Row& row : rows) {
        Print(out_, "  " + Labelled(row.label, row.text, width));
    }
}

void Output::Field(const std::string& key, const nlohmann::json& value, const std::string& label) {
    // dump() would put quotes around a string, so strings are taken out as they are; numbers and
    // booleans read the same either way.
    Field(key, value, label, value.is_string() ? value.get<std::string>() : value.dump());
}

void Output::Line(const std::string& text) {
    if (!style_.json) {
        Print(out_, text);
    }
}

void Output::Status(int code, const std::string& message) {
    if (style_.json) {
        doc_["status"] = code;
        doc_["message"] = message;
        return;
    }
    if (code != 0) {
        return;  // a failure is told once, by the failure line
    }
    std::string text = "status 0: " + message;
    if (const std::string gloss = Gloss(message); !gloss.empty()) {
        text += " (" + gloss + ")";
    }
    if (style_.color) {
        text = "\033[32m" + text + "\033[0m";
    }
    Print(out_, text);
}

void Output::RecordStatus(int result, int code, const std::string& message,
                          const std::string& recordText) {
    // Only a failed record beside a library status of 0 needs special care. With result -1 and
    // code 0, JSON gets status -1 and the 0 moves under "library_status"; readable mode prints
    // nothing here and leaves the reason to the failure line.
    if (result == 0 || code != 0) {
        Status(code, message);
        return;
    }
    if (style_.json) {
        doc_["status"] = result;
        doc_["message"] = recordText;
        doc_["library_status"] = {{"status", code}, {"message", message}};
    }
}

void Output::Note(const std::string& text) {
    if (style_.json) {
        // The first push_back turns the missing member into an array, so "notes" is absent when
        // there are none.
        doc_["notes"].push_back(text);
    } else {
        Print(err_, "note: " + text);
    }
}

int Output::Finish(int exitCode) {
    // Only the first ending call prints. A later one returns its own code but adds no second
    // document or failure line.
    if (finished_) {
        return exitCode;
    }
    finished_ = true;
    if (style_.json) {
        doc_["ok"] = exitCode == kExitOk;
        doc_["exit_code"] = exitCode;
        // Every document has these keys; commands that do not ask the library
        // (card files, issuing) have no status and tell in their message.
        if (!doc_.contains("status")) {
            doc_["status"] = nullptr;
        }
        if (!doc_.contains("message")) {
            doc_["message"] = failure_;
        }
        if (!failure_.empty()) {
            doc_["error"] = failure_;
        }
        // Invalid UTF-8 cannot reach here (card texts are converted with
        // escapes), but replace rather than throw if it ever does.
        Print(out_, doc_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    if (!failure_.empty()) {
        const char* kind = exitCode == kExitUsage ? "usage error" : "failed";
        Print(err_, "tqcard " + command_ + ": " + kind + ": " + failure_);
    }
    return exitCode;
}

int Output::Fail(const std::string& why) {
    // Set before Finish, which reads it for the "error" member, for a missing "message" and for
    // the stderr line.
    failure_ = why;
    return Finish(kExitFailed);
}

int Output::Usage(const std::string& why) {
    failure_ = why;
    return Finish(kExitUsage);
}

}  // namespace tq::tool
