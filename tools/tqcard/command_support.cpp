/*
 * Turns library results and typed arguments into what the commands print or use. On the output
 * side, commands show their fields first and end with Report, which fetches the library's status,
 * sets it in the output and yields the exit code; ReportType does both for a type. On the parse
 * side, helpers return an empty optional and set `error`, which the command's build turns into a
 * usage error. Status must be fetched before any helper that talks to the reader again, such as
 * NoteIfSerialZero.
 */
#include "command_support.h"

#include <charconv>

#include <CLI/CLI.hpp>

#include "card_dump.h"
#include "errors.h"
#include "secrets.h"
#include "text_codec.h"
#include "text_format.h"

namespace tq::tool {

std::string TypeText(unsigned code) {
    const char letter = LetterOf(static_cast<std::uint8_t>(code));
    if (letter == 0) {
        return std::to_string(code) + " (no type letter)";
    }
    return Format("%u ('%c')", code, letter);
}

// A type without a letter gives JSON null, so it cannot be mistaken for a letter.
nlohmann::json LetterJson(unsigned code) {
    const char letter = LetterOf(static_cast<std::uint8_t>(code));
    return letter == 0 ? nlohmann::json(nullptr) : nlohmann::json(std::string(1, letter));
}

std::string RecordText(std::string_view gbk) {
    const std::string text = GbkToUtf8(gbk);
    const std::string gloss = Gloss(text);
    return gloss.empty() ? text : text + " (" + gloss + ")";
}

void PasswordField(Output& out, const std::string& key, std::string_view raw) {
    const bool show = out.Style().showPassword;
    const std::string text = show ? GbkToUtf8(raw) : std::string(kMask);
    out.Field(key, text, "password", show ? Quoted(raw) : text);
    if (out.Json()) {
        // Tells a masked value from a password that really is six asterisks.
        out.Doc()[key + "_masked"] = !show;
    }
}

int Report(Output& out, short result, const std::string& what) {
    // Taken before anything else, because CardAnswers and NoteIfSerialZero below use the reader
    // and could replace the status being reported.
    const LibStatus status = QueryStatus();
    out.Status(status.code, status.message);
    if (result == 0) {
        return out.Finish(kExitOk);
    }
    if (status.code < 0) {
        return out.Fail(what + ": the library has no reader context");
    }
    // The library calls a missing card invalid too; the status stays its own.
    if (status.code == TQ_STATUS_INVALID_CARD && !CardAnswers()) {
        if (out.Json()) {
            out.Doc()["card_present"] = false;
        }
        return out.Fail(what + ": " + Describe(status) + ": no card on the reader");
    }
    if (status.code == TQ_STATUS_NO_DATA) {
        NoteIfSerialZero(out);
    }
    return out.Fail(what + ": " + Describe(status));
}

// A serial that cannot be read gives false and no note, the same as a serial with any digit other
// than 0.
bool NoteIfSerialZero(Output& out) {
    char number[TQ_CARD_NUMBER_SIZE] = {};
    if (TQReadCardNo(number) != 0 ||
        std::string(FieldText(number, kCardNumberDigits)) != std::string(kCardNumberDigits, '0')) {
        return false;
    }
    out.Note(
        "this card's serial is 0, which the library keeps for \"no card image\": it can be "
        "read, but no edit of it can ever be written (issue another card)");
    return true;
}

bool WriteMayHaveBegun(int statusCode) {
    return statusCode == TQ_STATUS_READER_ERROR || statusCode == TQ_STATUS_INVALID_CARD ||
           statusCode == TQ_STATUS_CARD_NOT_READY || statusCode == TQ_STATUS_UNKNOWN;
}

void NoteUnknownWrite(Output& out, const std::string& readBack) {
    if (out.Json()) {
        out.Doc()["card_written"] = "unknown";
    }
    out.Note("the write did not finish, so the card may hold part of the change: read it back (`" +
             readBack + "`) before writing again");
}

// No export tells the data length; an image without data shows an all-zero
// head, and so does only a record of two values that are both 0, which the
// record read accepts (it checks their exact length).
bool ImageHoldsNoData() {
    CardHead head{};
    // A head that cannot be read counts as "not known to be empty", so the answer is false.
    if (TQGetCardHead(&head) != 0) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&head);
    for (std::size_t i = 0; i < sizeof head; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    PersonInfoRecord values{};
    // Reached only with an all-zero head. A read that fails, or one that returns 0 with status
    // words, means no data; a read that returns 0 with an empty StatusText is the record of two
    // zeros, so the image does hold data.
    return TQGetCardPersonInfo(&values) != 0 || values.StatusText[0] != '\0';
}

int ReportType(Output& out, short result, unsigned char type, const char* label,
               const std::string& what) {
    if (result == 0) {
        out.Field("type", type, label, TypeText(type));
        if (out.Json()) {
            out.Doc()["type_letter"] = LetterJson(type);
        }
    }
    return Report(out, result, what);
}

CLI::Option* AddPasswordFileOption(CLI::App* command, std::string& path) {
    return command->add_option("--password-file", path,
                               "read the password from the first line of FILE (- for standard "
                               "input), so that it stays out of the argument list");
}

std::optional<std::string> PasswordArgument(const std::string& value, const CLI::Option* argument,
                                            const CLI::Option* fileOption, bool inSession,
                                            std::string& error) {
    const bool fromFile = fileOption->count() > 0;
    // The two flags are equal when both sources were given or neither was; `fromFile` then tells
    // which message fits.
    if (fromFile == (argument->count() > 0)) {
        error = fromFile ? "give the password or --password-file, not both"
                         : "the password is missing (give it, or --password-file FILE)";
        return std::nullopt;
    }
    if (!fromFile) {
        return value;
    }
    const std::string path = fileOption->as<std::string>();
    // In a session, standard input may be where the command lines themselves come from, so reading
    // a password there would take one of them.
    if (path == "-" && inSession) {
        error =
            "--password-file - cannot read standard input inside a script or the shell: "
            "give a file";
        return std::nullopt;
    }
    return ReadPasswordFile(path, error);
}

void AddFormatOption(CLI::App* command, std::string& format, const char* name) {
    command->add_option(name, format,
                        "card file form: raw, eml or json (default: by the file's extension)");
}

// The outer optional says whether the text was valid, the inner one whether a form was named: ""
// gives a set outer with an empty inner, "raw" sets both, and an unknown name such as "xml" gives
// an empty outer with `error` set.
std::optional<std::optional<cardfile::Format>> ParseFormatOption(const std::string& text,
                                                                 std::string& error) {
    if (text.empty()) {
        return std::optional<cardfile::Format>();
    }
    const std::optional<cardfile::Format> format = cardfile::ParseFormatName(text);
    if (!format) {
        error = "'" + text + "' is not a card file form (raw, eml or json)";
        return std::nullopt;
    }
    return format;
}

std::optional<std::optional<cardfile::Format>> CheckCardFile(const std::string& path,
                                                             const std::string& formatText,
                                                             std::string& error) {
    const auto format = ParseFormatOption(formatText, error);
    if (!format) {
        return format;
    }
    // The loaded bytes are dropped on return: the load serves only to report a bad file while
    // still parsing, and the caller gets the form alone.
    CardBytes card{};
    if (!LoadDump(path, card, error, *format)) {
        return std::nullopt;
    }
    return format;
}

}  // namespace tq::tool
