#pragma once
// Where a command's results go: readable lines in UTF-8, or one JSON object
// per command (a JSON line, so a script's results can be read one by one).

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "record_views.h"
#include "status.h"

namespace tq::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the library (or the reader) reported a failure
inline constexpr int kExitUsage = 2;   // bad arguments; nothing was done to the card

struct OutputStyle {
    bool json = false;
    bool color = false;
    bool showPassword = false;
};

class Output {
  public:
    Output(std::string command, OutputStyle style, std::FILE* out = stdout,
           std::FILE* err = stderr);

    const OutputStyle& Style() const { return style_; }
    bool Json() const { return style_.json; }

    // A result value: the JSON member `key`, or the line "label: text".
    void Field(const std::string& key, nlohmann::json value, const std::string& label,
               const std::string& text);
    // A result value whose readable form is the JSON value itself.
    void Field(const std::string& key, const nlohmann::json& value, const std::string& label);
    // A group of values: the JSON member `key` holds an object of them; the
    // readable form lists them under `heading` (none when empty), indented.
    using Row = RecordRow;
    void Group(const std::string& key, const std::string& heading, const std::vector<Row>& rows);
    // Readable lines pad their labels to this width (0: "label: text").
    void SetLabelWidth(int width) { labelWidth_ = width; }
    // Readable output only.
    void Line(const std::string& text);
    // Direct access to the JSON document, for nested results.
    nlohmann::json& Doc() { return doc_; }

    // The library's status after an export: always in JSON; shown as
    // "status 0: message" on success (a failure is told by Fail).
    void Status(int code, const std::string& message);
    // The status after a record export that returns 0 or -1 with the reason in
    // the record: a record that does not check out is never reported beside
    // the library's "operation succeeded"; in JSON the status is then the
    // export's -1 and the message the record's text, the library's status
    // goes under "library_status".
    void RecordStatus(int result, int code, const std::string& message,
                      const std::string& recordText);
    // A note to the user (stderr in readable mode, "notes" in JSON).
    void Note(const std::string& text);

    // Ends the command: prints the JSON document, or the failure line, and
    // returns the exit code.
    int Finish(int exitCode);
    int Fail(const std::string& why);   // exit 1
    int Usage(const std::string& why);  // exit 2

  private:
    void Print(std::FILE* stream, const std::string& text);

    std::string command_;
    OutputStyle style_;
    std::FILE* out_;
    std::FILE* err_;
    nlohmann::json doc_;
    std::string failure_;
    bool finished_ = false;
    int labelWidth_ = 0;
};

// Prints a readable line to a stream, with a trailing newline.
void PrintLine(std::FILE* stream, const std::string& text);

}  // namespace tq::tool
