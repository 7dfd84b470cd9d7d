#include "commands.h"

#include <charconv>
#include <cstring>
#include <memory>

#include <tqcardreader.h>
#include <CLI/CLI.hpp>

#include "card/data1_writer.h"
#include "card/issuing.h"
#include "card/layout.h"
#include "card_dump.h"
#include "errors.h"
#include "field_commands.h"
#include "link/reader.h"
#include "link/serial_port.h"
#include "port_name.h"
#include "secrets.h"
#include "terminal.h"
#include "text_codec.h"
#include "text_format.h"

namespace tq::tool {
namespace {

using Runner = std::function<int(Session&, Output&)>;
using Row = Output::Row;

constexpr const char* kMask = "******";
constexpr std::size_t kPasswordImageBytes = 10;    // what the card image's setter keeps
constexpr std::size_t kPasswordTrailerBytes = 11;  // what the two trailers hold
constexpr std::size_t kOperatorBytes = 11;

// Widths of the person record's text fields; each keeps one byte for its zero.
constexpr std::size_t kPersonTextWidths[7] = {
    sizeof(CardStruct::PersonText1), sizeof(CardStruct::PersonText2),
    sizeof(CardStruct::PersonText3), sizeof(CardStruct::PersonText4),
    sizeof(CardStruct::PersonText5), sizeof(CardStruct::PersonText6),
    sizeof(CardStruct::PersonText7)};
constexpr std::size_t kData1TextWidths[8] = {21, 31, 31, 3, 21, 31, 31, 31};

const char* const kCommandNames[] = {
    "open",
    "beep",
    "read",
    "serial",
    "type",
    "password",
    "operator",
    "write",
    "card-number",
    "trailer-type",
    "trailer-password",
    "write-type-password",
    "clear",
    "person",
    "head",
    "data1",
    "issue",
    "data1-write",
    "info",
    "dump",
    "script",
    "shell",
};

bool IsPersonType(unsigned code) {
    return code == 2 || code == 5;
}
bool IsValuesType(unsigned code) {
    return (code >= 6 && code <= 9) || (code >= 106 && code <= 109);
}

std::string Number(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// A card text (GBK) quoted for readable output, escaped for the terminal.
std::string Quoted(std::string_view gbk) {
    return "\"" + GbkToTerminal(gbk) + "\"";
}

std::string TypeText(unsigned code) {
    const char letter = LetterOf(static_cast<std::uint8_t>(code));
    if (letter == 0) {
        return std::to_string(code) + " (no type letter)";
    }
    return Format("%u ('%c')", code, letter);
}

nlohmann::json LetterJson(unsigned code) {
    const char letter = LetterOf(static_cast<std::uint8_t>(code));
    return letter == 0 ? nlohmann::json(nullptr) : nlohmann::json(std::string(1, letter));
}

// Fills in the library's status and ends the command: exit 0 when the export
// returned 0, else 1 with the status in the failure line.
int Report(Output& out, short result, const std::string& what) {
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
    return out.Fail(what + ": " + Describe(status));
}

// The card image setters promise that `write` stores the edit, but a write
// refuses an image without data (status 6): a fresh or type-0 card, whose read
// loads no data area. No export tells the data length; such an image shows an
// all-zero head, and so does only a record of two values that are both 0,
// which the record read accepts (it checks their exact length).
bool ImageHoldsNoData() {
    CardHead head{};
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
    return TQGetCardPersonInfo(&values) != 0 || values.StatusText[0] != '\0';
}

// After a successful set: what `write` will do with the edit.
std::string WhatWriteDoes(Output& out) {
    if (!ImageHoldsNoData()) {
        return "`write` stores it";
    }
    out.Note(
        "this card image holds no data (a fresh or type-0 card), and `write` refuses such "
        "an image (status 6): use `write-type-password TYPE PASSWORD` for the type and "
        "password alone, or `person set --type CODE ...` for a type with its record");
    return "`write` refuses it while the image holds no data";
}

// Setters only edit the card image; in a one-shot call there is none to edit.
void HintNoImage(Session& session, Output& out, short result) {
    if (result == TQ_STATUS_NO_DATA && session.oneShot) {
        out.Note(
            "the card image lives in this process only: read, edit and write the card in "
            "one `tqcard script` or `tqcard shell` session");
    }
}

void PasswordField(Output& out, const std::string& key, std::string_view raw) {
    const bool show = out.Style().showPassword;
    const std::string text = show ? GbkToUtf8(raw) : std::string(kMask);
    out.Field(key, text, "password", show ? Quoted(raw) : text);
    if (out.Json()) {
        out.Doc()[key + "_masked"] = !show;
    }
}

// --- Commands on the reader ------------------------------------------------

int RunOpen(Session& session, Output& out) {
    const short result = session.Open();
    const LibStatus status = QueryStatus();
    const std::string port = PortLabel(session.Options());
    out.Field("result", result, "TQOpen result");
    out.Status(status.code, status.message);
    if (result != 1) {
        return out.Fail(OpenFailure(session.Options(), status));
    }
    out.Line("reader on " + port + " at " + std::to_string(session.Options().baud) +
             " baud answered and beeped three times");
    return out.Finish(kExitOk);
}

int RunBeep(Session& session, Output& out, unsigned count) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    short result = 0;
    {
        ProgressLine progress("beeping " + std::to_string(count) + " times");
        result = TQBeep(static_cast<unsigned char>(count));
    }
    out.Field("count", count, "beeps");
    return Report(out, result, "beep");
}

int RunRead(Session& session, Output& out) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    if (session.pendingEdits) {
        out.Note("reading the card dropped edits that were not written");
    }
    short result = 0;
    {
        ProgressLine progress("reading the card");
        result = TQReadCard();
    }
    session.pendingEdits = false;
    if (result == 0) {
        out.Line("card read into the session's card image");
    }
    return Report(out, result, "reading the card");
}

int RunSerial(Session& session, Output& out) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    unsigned int serial = 0;
    const short result = TQGetSerial(&serial);
    if (result == 0) {
        out.Field("serial", serial, "serial", Format("%u (0x%08X)", serial, serial));
    }
    return Report(out, result, "reading the serial");
}

int RunTypeGet(Session& session, Output& out) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    unsigned char type = 0;
    const short result = TQGetCardType(&type);
    if (result == 0) {
        out.Field("type", type, "type", TypeText(type));
        if (out.Json()) {
            out.Doc()["type_letter"] = LetterJson(type);
        }
    }
    return Report(out, result, "reading the card type");
}

int RunTypeSet(Session& session, Output& out, std::uint8_t code) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    const short result = TQSetCardType(code);
    if (result == 0) {
        session.pendingEdits = true;
        out.Field("type", code, "card image type",
                  TypeText(code) + " (" + WhatWriteDoes(out) + ")");
    }
    HintNoImage(session, out, result);
    return Report(out, result, "setting the card type");
}

int RunPasswordGet(Session& session, Output& out) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    char password[TQ_PASSWORD_SIZE] = {};
    const short result = TQGetPassword(password);
    if (result == 0) {
        PasswordField(out, "password", FieldText(password, sizeof password));
    }
    return Report(out, result, "reading the password");
}

int RunPasswordSet(Session& session, Output& out, const std::string& gbk) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    const short result = TQSetPassword(gbk.c_str());
    if (result == 0) {
        session.pendingEdits = true;
        out.Line("password set in the card image (" + WhatWriteDoes(out) + ")");
    }
    HintNoImage(session, out, result);
    return Report(out, result, "setting the password");
}

int RunOperatorGet(Session& session, Output& out) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    char text[TQ_OPERATOR_SIZE] = {};
    const short result = TQGetPublishOperator(text);
    if (result == 0) {
        const std::string_view gbk = FieldText(text, sizeof text);
        out.Field("operator", GbkToUtf8(gbk), "publishing operator", Quoted(gbk));
    }
    return Report(out, result, "reading the publishing operator");
}

int RunOperatorSet(Session& session, Output& out, const std::string& gbk) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    const short result = TQSetPublishOperator(gbk.c_str());
    if (result == 0) {
        session.pendingEdits = true;
        out.Line("publishing operator set in the card image (" + WhatWriteDoes(out) + ")");
    }
    HintNoImage(session, out, result);
    return Report(out, result, "setting the publishing operator");
}

int RunWrite(Session& session, Output& out) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    short result = 0;
    {
        ProgressLine progress("writing the card");
        result = TQWriteCard();
    }
    if (result == 0) {
        session.pendingEdits = false;
        out.Line("card written; the next command reads it anew");
    } else if (result == TQ_STATUS_NO_DATA) {
        out.Note(
            "a write needs a card image with data: read the card first; a fresh or type-0 "
            "card has no data to write, so give it a type and password with "
            "`write-type-password`, or a type with its record with `person set`");
    }
    HintNoImage(session, out, result);
    return Report(out, result, "writing the card");
}

int RunCardNumber(Session& session, Output& out) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    char number[TQ_CARD_NUMBER_SIZE] = {};
    const short result = TQReadCardNo(number);
    if (result == 0) {
        out.Field("card_number", std::string(FieldText(number, 10)), "card number");
    }
    return Report(out, result, "reading the card number");
}

int RunTrailerType(Session& session, Output& out) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    unsigned char type = 0;
    const short result = TQReadCardType(&type);
    if (result == 0) {
        out.Field("type", type, "type (from the trailer)", TypeText(type));
        if (out.Json()) {
            out.Doc()["type_letter"] = LetterJson(type);
        }
    }
    return Report(out, result, "reading the type from the trailer");
}

int RunTrailerPassword(Session& session, Output& out) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    char password[TQ_PASSWORD_SIZE] = {};
    const short result = TQReadCardPassword(password);
    if (result == 0) {
        PasswordField(out, "password", FieldText(password, sizeof password));
    }
    return Report(out, result, "reading the password from the trailers");
}

int RunWriteTypePassword(Session& session, Output& out, std::uint8_t code, const std::string& gbk) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    char password[TQ_PASSWORD_SIZE] = {};
    std::memcpy(password, gbk.data(), std::min(gbk.size(), sizeof password));
    const short result = TQWriteCardTypeAndPassword(code, password);
    if (result == 0) {
        out.Field("type", code, "type written", TypeText(code));
        out.Note(
            "a card image read earlier in this session still holds the old type and "
            "password: read the card again before editing it");
    }
    return Report(out, result, "writing type and password");
}

int RunClear(Session& session, Output& out) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    short result = TQClearCard();
    bool readFirst = false;
    if (result == TQ_STATUS_CARD_NOT_READY) {
        // The clear needs the card in the card image: read it, then clear.
        readFirst = true;
        short read = 0;
        {
            ProgressLine progress("reading the card");
            read = TQReadCard();
        }
        if (read != 0) {
            session.pendingEdits = false;
            return Report(out, read, "reading the card before clearing it");
        }
        result = TQClearCard();
    }
    session.pendingEdits = false;
    if (out.Json()) {
        out.Doc()["read_first"] = readFirst;
    }
    if (result == 0) {
        out.Line("card cleared: type 0 and the default password (the data blocks are kept)");
    }
    return Report(out, result, "clearing the card");
}

// What `person set` was given; a field not given keeps the card's value.
struct PersonArgs {
    std::optional<std::uint8_t> type;
    std::optional<std::string> password;  // GBK
    std::optional<std::string> operatorText;
    std::optional<std::string> texts[7];
    std::optional<double> value1;
    std::optional<double> value2;
    std::optional<int> number;

    bool AnyPersonField() const {
        bool any = number.has_value();
        for (const auto& text : texts) {
            any = any || text.has_value();
        }
        return any;
    }
};

int RunPersonSet(Session& session, Output& out, const PersonArgs& args) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    // Loads the card image unless the session holds one (whose edits then count).
    unsigned int serial = 0;
    if (const short r = TQGetSerial(&serial); r != 0) {
        return Report(out, r, "reading the card");
    }
    CardStruct record{};
    unsigned char type = 0;
    if (args.type) {
        type = *args.type;
    } else if (const short r = TQGetCardType(&type); r != 0) {
        return Report(out, r, "reading the card type");
    }
    if (!IsPersonType(type) && !IsValuesType(type)) {
        return out.Usage("the card has type " + TypeText(type) +
                         ", which stores no person record: give --type (2 or 5 for a person "
                         "record, 6-9 or 106-109 for two values)");
    }
    if (IsValuesType(type) && args.AnyPersonField()) {
        return out.Usage("type " + std::to_string(type) +
                         " stores only --value1 and --value2, not texts or --number");
    }
    record.CardTypeCode = type;
    if (args.password) {
        std::memcpy(record.Password, args.password->data(), args.password->size());
    } else {
        char password[TQ_PASSWORD_SIZE] = {};
        if (const short r = TQGetPassword(password); r != 0) {
            return Report(out, r, "reading the password");
        }
        std::memcpy(record.Password, password, sizeof record.Password);
    }
    if (args.operatorText) {
        std::memcpy(record.PublishOperator, args.operatorText->data(), args.operatorText->size());
    } else {
        char text[TQ_OPERATOR_SIZE] = {};
        if (const short r = TQGetPublishOperator(text); r != 0) {
            return Report(out, r, "reading the publishing operator");
        }
        std::memcpy(record.PublishOperator, text, sizeof record.PublishOperator);
    }
    // The card's present record supplies the fields not given, so that
    // changing one field keeps the others.
    PersonInfoRecord present{};
    if (TQGetCardPersonInfo(&present) != 0) {
        present = PersonInfoRecord{};
        out.Note(
            "the card holds no valid person record (none yet, or a damaged one): fields "
            "not given are stored empty");
    }
    char* const fields[7] = {record.PersonText1, record.PersonText2, record.PersonText3,
                             record.PersonText4, record.PersonText5, record.PersonText6,
                             record.PersonText7};
    const char* const presentFields[7] = {
        present.PersonText1, present.PersonText2, present.PersonText3, present.PersonText4,
        present.PersonText5, present.PersonText6, present.PersonText7};
    for (int i = 0; i < 7; ++i) {
        const std::string text =
            args.texts[i] ? *args.texts[i]
                          : std::string(FieldText(presentFields[i], kPersonTextWidths[i] - 1));
        std::memcpy(fields[i], text.data(), text.size());
    }
    record.PersonValue1 = args.value1.value_or(double{present.PersonValue1});
    record.PersonValue2 = args.value2.value_or(double{present.PersonValue2});
    record.PersonNumber = args.number.value_or(int{present.PersonNumber});

    short result = 0;
    {
        ProgressLine progress("writing the card");
        result = TQSetCardStruct(&record);
    }
    const LibStatus status = QueryStatus();
    out.Field("result", result, "TQSetCardStruct result");
    out.Field("type", type, "type", TypeText(type));
    out.Status(status.code, status.message);
    if (result != 0) {
        return out.Fail("storing the person record: the card was not written (" + Describe(status) +
                        ")");
    }
    session.pendingEdits = false;
    out.Line(IsPersonType(type) ? "person record stored and card written"
                                : "two values stored and card written");
    return out.Finish(kExitOk);
}

std::vector<Row> PersonRows(const PersonInfoRecord& record) {
    const char* const texts[7] = {record.PersonText1, record.PersonText2, record.PersonText3,
                                  record.PersonText4, record.PersonText5, record.PersonText6,
                                  record.PersonText7};
    const std::size_t widths[7] = {sizeof record.PersonText1, sizeof record.PersonText2,
                                   sizeof record.PersonText3, sizeof record.PersonText4,
                                   sizeof record.PersonText5, sizeof record.PersonText6,
                                   sizeof record.PersonText7};
    std::vector<Row> rows;
    for (int i = 0; i < 7; ++i) {
        const std::string_view gbk = FieldText(texts[i], widths[i]);
        rows.push_back({"text" + std::to_string(i + 1), "text " + std::to_string(i + 1),
                        GbkToUtf8(gbk), Quoted(gbk)});
    }
    rows.push_back({"value1", "value 1", double{record.PersonValue1}, Number(record.PersonValue1)});
    rows.push_back({"value2", "value 2", double{record.PersonValue2}, Number(record.PersonValue2)});
    rows.push_back(
        {"number", "number", int{record.PersonNumber}, std::to_string(record.PersonNumber)});
    return rows;
}

std::string RecordText(std::string_view gbk) {
    const std::string text = GbkToUtf8(gbk);
    const std::string gloss = Gloss(text);
    return gloss.empty() ? text : text + " (" + gloss + ")";
}

// Shared by `person get` and `info`: returns whether the record checked out;
// -1 in `failed` marks a failed read of the card (output then untouched).
struct PersonOutcome {
    bool read = false;  // the library could read the data area and type
    short result = -1;
    std::string statusText;
    PersonInfoRecord record{};
};

PersonOutcome GetPerson() {
    PersonOutcome outcome;
    outcome.result = TQGetCardPersonInfo(&outcome.record);
    const LibStatus status = QueryStatus();
    outcome.read = outcome.result == 0 || status.code == 0;
    outcome.statusText =
        std::string(FieldText(outcome.record.StatusText, sizeof outcome.record.StatusText));
    return outcome;
}

int RunPersonGet(Session& session, Output& out) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    const PersonOutcome person = GetPerson();
    const LibStatus status = QueryStatus();
    if (!person.read) {
        return Report(out, -1, "reading the person record");
    }
    out.SetLabelWidth(14);
    out.Field("result", person.result, "result");
    out.Field("status_text", GbkToUtf8(person.statusText), "record status",
              person.statusText.empty() ? "(none)" : RecordText(person.statusText));
    out.Group("record", "person record", PersonRows(person.record));
    out.RecordStatus(person.result, status.code, status.message, GbkToUtf8(person.statusText));
    if (person.result != 0) {
        return out.Fail("the person record does not check out: " + RecordText(person.statusText));
    }
    return out.Finish(kExitOk);
}

std::string HexBytes(const void* data, std::size_t size) {
    std::string out;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        out += Format(i == 0 ? "%02x" : " %02x", bytes[i]);
    }
    return out;
}

std::vector<Row> HeadRows(const CardHead& head) {
    return {
        {"record_length", "record length", unsigned{head.RecordLength},
         std::to_string(head.RecordLength)},
        {"format_marker", "format marker", head.FormatMarker, std::to_string(head.FormatMarker)},
        {"head_value", "head value", head.HeadValue, std::to_string(head.HeadValue)},
        {"body_checksum", "body checksum", unsigned{head.BodyChecksum},
         Format("0x%08X", head.BodyChecksum)},
        {"hex", "bytes", HexBytes(&head, sizeof head), HexBytes(&head, sizeof head)},
    };
}

int RunHead(Session& session, Output& out) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    CardHead head{};
    const short result = TQGetCardHead(&head);
    if (result == 0) {
        out.SetLabelWidth(15);
        out.Group("head", "card head (first 24 bytes of the data area)", HeadRows(head));
    }
    return Report(out, result, "reading the card head");
}

std::vector<Row> Data1Rows(const Data1Record& record) {
    const char* const texts[8] = {record.Data1Text1, record.Data1Text2, record.Data1Text3,
                                  record.Data1Text4, record.Data1Text5, record.Data1Text6,
                                  record.Data1Text7, record.Data1Text8};
    std::vector<Row> rows;
    for (int i = 0; i < 8; ++i) {
        const std::string_view gbk = FieldText(texts[i], kData1TextWidths[i]);
        rows.push_back({"text" + std::to_string(i + 1), "text " + std::to_string(i + 1),
                        GbkToUtf8(gbk), Quoted(gbk)});
    }
    rows.push_back({"byte", "byte", record.Data1Byte, std::to_string(record.Data1Byte)});
    rows.push_back(
        {"head_value", "head value", record.HeadValue, std::to_string(record.HeadValue)});
    return rows;
}

int RunData1(Session& session, Output& out) {
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    Data1Record record{};
    const short result = TQGetCardData1(&record);
    const LibStatus status = QueryStatus();
    const std::string message(FieldText(record.Data1Message, sizeof record.Data1Message));
    out.SetLabelWidth(14);
    out.Field("result", result, "result");
    out.Field("error_flag", unsigned{record.ErrorFlag}, "error flag");
    out.Field("data1_message", GbkToUtf8(message), "message",
              message.empty() ? "(none)" : RecordText(message));
    if (result == 0) {
        out.Group("record", "data-1 record", Data1Rows(record));
    }
    out.RecordStatus(result, status.code, status.message, GbkToUtf8(message));
    if (result != 0) {
        std::string why = status.code == 0 && ImageHoldsNoData()
                              ? "the card holds no data-1 record: its data area is empty"
                              : "the data-1 record does not check out: " + RecordText(message);
        if (status.code != 0) {
            why += "; " + Describe(status);
        }
        return out.Fail(why);
    }
    return out.Finish(kExitOk);
}

int RunIssue(Session& session, Output& out, std::uint32_t low, std::uint32_t high) {
    // The library holds its port exclusively; issuing uses the tool's own link.
    session.Close();
    const unsigned port = session.Options().port;
    std::uint32_t serial = 0;
    tq::ReaderResult readerResult = 0;
    tq::issuing::IssueResult issued = tq::issuing::IssueResult::SerialFailed;
    {
        ProgressLine progress("issuing the card");
        if (!OpenOwnLink(port, session.Options().baud)) {
            return out.Fail(OpenFailure(session.Options(), {1, ""}));
        }
        issued = tq::issuing::IssueCardThroughReader(low, high, &serial, &readerResult);
        CloseOwnLink(port);
    }
    const bool ok = issued == tq::issuing::IssueResult::Issued;
    out.Field("issued", ok, "issued", ok ? "yes" : "no");
    out.Field("serial", serial, "serial", Format("%u (0x%08X)", serial, serial));
    out.Field("range", {{"low", low}, {"high", high}}, "serial range", Format("%u-%u", low, high));
    out.Field("reader_result", readerResult, "reader result");
    out.Field("outcome", tq::issuing::DescribeIssueResult(issued), "outcome");
    if (!ok) {
        return out.Fail(std::string("issuing the card: ") +
                        tq::issuing::DescribeIssueResult(issued));
    }
    out.Line("the card is genuine for the range, with type 0, the default password and no data");
    return out.Finish(kExitOk);
}

// --- info ------------------------------------------------------------------

struct InfoArgs {
    std::string dumpPath;  // empty: no card file
    std::optional<cardfile::Format> format;
};

int RunInfo(Session& session, Output& out, const InfoArgs& args) {
    std::optional<DumpAnalysis> dump;
    if (!args.dumpPath.empty()) {
        CardBytes card{};
        std::string error;
        if (!LoadDump(args.dumpPath, card, error, args.format)) {
            return out.Usage(error);
        }
        dump = AnalyseDump(card);
    }
    if (const int rc = session.Connect(out); rc >= 0) {
        return rc;
    }
    if (session.pendingEdits) {
        out.Note(
            "the session holds edits that were not written: this shows the card image "
            "with them, not the card");
    } else {
        short read = 0;
        {
            ProgressLine progress("reading the card");
            read = TQReadCard();
        }
        if (read != 0) {
            if (dump) {
                out.Note("card file " + args.dumpPath + ": " + dump->readVerdict);
            }
            return Report(out, read, "reading the card");
        }
    }
    out.SetLabelWidth(14);
    char number[TQ_CARD_NUMBER_SIZE] = {};
    if (const short r = TQReadCardNo(number); r != 0) {
        return Report(out, r, "reading the card number");
    }
    unsigned int serial = 0;
    unsigned char type = 0;
    if (const short r = TQGetSerial(&serial); r != 0) {
        return Report(out, r, "reading the serial");
    }
    if (const short r = TQGetCardType(&type); r != 0) {
        return Report(out, r, "reading the card type");
    }
    out.Line("card on the reader (" + PortLabel(session.Options()) + ")");
    out.Field("card_number", std::string(FieldText(number, 10)), "card number");
    out.Field("serial", serial, "serial", Format("%u (0x%08X)", serial, serial));

    const bool dumpMatches = dump && dump->serial == serial;
    if (dump && !dumpMatches) {
        out.Note("card file " + args.dumpPath + " holds card " + std::to_string(dump->serial) +
                 ", not the card on the reader: its serial range and length are not shown");
    }
    if (dumpMatches) {
        out.Field(
            "serial_range",
            {{"low", dump->serialLow}, {"high", dump->serialHigh}, {"source", "dump"}},
            "serial range",
            Format("%u-%u (from %s)", dump->serialLow, dump->serialHigh, args.dumpPath.c_str()));
    } else {
        out.Field("serial_range", {{"verified", true}, {"source", "library"}}, "serial range",
                  "verified: a card that reads is genuine (the range itself needs --dump FILE)");
    }
    out.Field("type", type, "type", TypeText(type));
    if (out.Json()) {
        out.Doc()["type_letter"] = LetterJson(type);
    }
    if (type == 0) {
        out.Field("record", {{"kind", "none"}}, "data area",
                  "none: a blank or cleared card (type 0) stores only serial and type");
        const LibStatus status = QueryStatus();
        out.Status(status.code, status.message);
        return out.Finish(kExitOk);
    }

    char operatorText[TQ_OPERATOR_SIZE] = {};
    char password[TQ_PASSWORD_SIZE] = {};
    if (const short r = TQGetPublishOperator(operatorText); r != 0) {
        return Report(out, r, "reading the publishing operator");
    }
    if (const short r = TQGetPassword(password); r != 0) {
        return Report(out, r, "reading the password");
    }
    const std::string_view op = FieldText(operatorText, sizeof operatorText);
    out.Field("operator", GbkToUtf8(op), "operator", Quoted(op));
    PasswordField(out, "password", FieldText(password, sizeof password));

    CardHead head{};
    if (const short r = TQGetCardHead(&head); r != 0) {
        return Report(out, r, "reading the card head");
    }
    bool recordOk = true;
    std::string recordFailure;
    std::optional<int> inferredLength;
    std::string kind = "none";
    std::vector<Row> rows;
    if (head.RecordLength == tq::data1::kRecordBytes && head.FormatMarker == 1) {
        kind = "data-1";
        Data1Record record{};
        const short r = TQGetCardData1(&record);
        const std::string message(FieldText(record.Data1Message, sizeof record.Data1Message));
        recordOk = r == 0;
        if (recordOk) {
            rows = Data1Rows(record);
        } else {
            recordFailure = "the data-1 record does not check out: " + RecordText(message);
        }
    } else if (IsPersonType(type) || IsValuesType(type) || type == 15) {
        kind = IsPersonType(type) ? "person" : (IsValuesType(type) ? "values" : "lost");
        const PersonOutcome person = GetPerson();
        if (!person.read) {
            return Report(out, -1, "reading the person record");
        }
        recordOk = person.result == 0;
        if (!recordOk) {
            recordFailure =
                "the person record does not check out: " + RecordText(person.statusText);
        } else if (type == 15) {
            rows.push_back({"status_text", "record status", GbkToUtf8(person.statusText),
                            RecordText(person.statusText)});
        } else {
            rows = PersonRows(person.record);
            if (IsValuesType(type)) {
                rows.erase(rows.begin(), rows.begin() + 7);  // only the values are stored
                rows.pop_back();
            }
            // The library accepts these records only at exactly this length.
            inferredLength = IsPersonType(type) ? 210 : 16;
        }
    }
    if (dumpMatches) {
        out.Field("data_length", dump->dataLength, "data length",
                  Format("%u bytes (from %s)", dump->dataLength, args.dumpPath.c_str()));
    } else if (inferredLength) {
        out.Field("data_length", *inferredLength, "data length",
                  Format("%d bytes (the record checks out only at this length)", *inferredLength));
    } else {
        out.Field("data_length", nullptr, "data length",
                  "not readable through the library (give --dump FILE)");
    }
    static const char* const kKindText[] = {"person", "person record",
                                            "values", "two values",
                                            "data-1", "data-1 record",
                                            "lost",   "none (the card is reported lost)",
                                            "none",   "no record the library knows for this type"};
    std::string kindText = kind;
    for (std::size_t i = 0; i + 1 < std::size(kKindText); i += 2) {
        if (kind == kKindText[i]) {
            kindText = kKindText[i + 1];
        }
    }
    if (out.Json()) {
        nlohmann::json record = {{"kind", kind}, {"ok", recordOk}};
        for (const Row& row : rows) {
            record[row.key] = row.value;
        }
        out.Doc()["record"] = record;
    } else {
        out.Field("record", kind, "data area", kindText);
        out.Group("record", "", rows);
    }
    const LibStatus status = QueryStatus();
    out.RecordStatus(recordOk ? 0 : -1, status.code, status.message, recordFailure);
    if (!recordOk) {
        return out.Fail(recordFailure);
    }
    return out.Finish(kExitOk);
}

// --- Offline commands on card files ------------------------------------------

struct DumpArgs {
    std::string path;
    std::optional<cardfile::Format> format;
    std::string outPath;  // empty: no copy
    std::optional<cardfile::Format> outFormat;
};

int RunDump(Output& out, const DumpArgs& args) {
    const std::string& path = args.path;
    CardBytes card{};
    std::string error;
    if (!LoadDump(path, card, error, args.format)) {
        return out.Usage(error);
    }
    if (!args.outPath.empty()) {
        const cardfile::Format form = cardfile::ChooseFormat(args.outPath, args.outFormat);
        if (!SaveDump(args.outPath, card, error, form)) {
            return out.Fail(error);
        }
        out.Note("card saved to " + args.outPath + " (" + cardfile::FormatName(form) + ")");
    }
    const DumpAnalysis analysis = AnalyseDump(card);
    if (out.Json()) {
        out.Doc()["file"] = path;
        out.Doc()["dump"] = DumpToJson(card, analysis, out.Style().showPassword);
    } else {
        std::string text =
            RenderDump(path, card, analysis, out.Style().color, out.Style().showPassword);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        out.Line(text);
    }
    return out.Finish(kExitOk);
}

int RunData1Write(Output& out, const std::string& path, std::optional<cardfile::Format> format,
                  const tq::data1::Data1Fields& fields) {
    CardBytes card{};
    std::string error;
    if (!LoadDump(path, card, error, format)) {
        return out.Usage(error);
    }
    std::uint8_t stored[tq::data1::kRecordBytes];
    if (const char* tooLong = tq::data1::BuildStoredRecord(fields, stored); tooLong != nullptr) {
        return out.Usage(std::string(tooLong) + " is too long for its field");
    }
    PutDataArea(card, stored, tq::data1::kRecordBytes);
    if (!SaveDump(path, card, error, format)) {
        return out.Fail(error);
    }
    const DumpAnalysis analysis = AnalyseDump(card);
    out.Field("file", path, "card file");
    out.Field("data_length", analysis.dataLength, "data length",
              Format("%u bytes in %d data blocks", analysis.dataLength, analysis.carryingBlocks));
    out.Line("data-1 record written into the card file");
    if (analysis.typeKnown && analysis.typeCode == 0) {
        out.Note(
            "the card has type 0, whose data area the library does not read: give it a "
            "type with `write-type-password` (on the reader)");
    }
    if (!analysis.readable) {
        out.Note("the library will not read this card: " + analysis.readVerdict);
    }
    return out.Finish(kExitOk);
}

// --- Parsing ---------------------------------------------------------------

// The first word that is not a global option, or "".
std::string FindCommandWord(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--port" || arg == "--baud" || arg == "--trace") {
            ++i;
            continue;
        }
        if (!arg.empty() && arg[0] == '-') {
            continue;
        }
        return arg;
    }
    return "";
}

bool IsCommandName(const std::string& word) {
    for (const char* name : kCommandNames) {
        if (word == name) {
            return true;
        }
    }
    return false;
}

ParseResult UsageError(const std::string& text) {
    ParseResult result;
    result.outcome = ParseOutcome::Done;
    result.exitCode = kExitUsage;
    result.text = text;
    return result;
}

struct Inputs {
    unsigned count = 1;
    std::string value;  // CODE or TEXT of the get/set commands
    std::string value2;
    std::string range;
    std::string path;
    bool keepGoing = false;
    std::string personType, personPassword, personOperator;
    std::string personTexts[7];
    double value1 = 0, value2Number = 0;
    int number = 0;
    std::string data1Texts[8];
    unsigned data1Byte = 0, headValue = 0;
    std::string format, outPath, outFormat;
    std::string passwordFile;
};

CLI::Option* AddPasswordFileOption(CLI::App* command, std::string& path) {
    return command->add_option("--password-file", path,
                               "read the password from the first line of FILE (- for standard "
                               "input), so that it stays out of the argument list");
}

// The password of a command: given as an argument or read from
// --password-file, exactly one of the two.
std::optional<std::string> PasswordArgument(const std::string& value, const CLI::Option* argument,
                                            const CLI::Option* fileOption, bool inSession,
                                            std::string& error) {
    const bool fromFile = fileOption->count() > 0;
    if (fromFile == (argument->count() > 0)) {
        error = fromFile ? "give the password or --password-file, not both"
                         : "the password is missing (give it, or --password-file FILE)";
        return std::nullopt;
    }
    if (!fromFile) {
        return value;
    }
    const std::string path = fileOption->as<std::string>();
    if (path == "-" && inSession) {
        error =
            "--password-file - cannot read standard input inside a script or the shell: "
            "give a file";
        return std::nullopt;
    }
    return ReadPasswordFile(path, error);
}

// --format FORMAT of the commands that read card files.
void AddFormatOption(CLI::App* command, std::string& format, const char* name = "--format") {
    command->add_option(name, format,
                        "card file form: raw, eml or json (default: by the file's extension)");
}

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

}  // namespace

void AddGlobalOptions(CLI::App& app, GlobalOptions& g) {
    app.add_option_function<std::string>(
           "--port",
           [&g](const std::string& text) {
               std::string error;
               const std::optional<PortChoice> choice = ResolvePort(text, error);
               if (!choice) {
                   throw CLI::ValidationError("--port", error);
               }
               g.connection.port = choice->number;
               g.connection.device = choice->device;
               g.connection.chosen = true;
           },
           "the reader's port: a COM number (1-256), COM<N>, or on Linux a device path "
           "(default: $TQCARD_PORT, else 1); on Linux COM<N> is the device in $TQCARD_COM<N>, "
           "else /dev/ttyS<N-1>")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // a later --port wins
    app.add_option_function<std::string>(
        "--trace", [](const std::string& path) { SetEnvironment("TQCARD_TRACE", path); },
        "append the library's wire trace to FILE (- for stderr): sets TQCARD_TRACE");
    app.add_option("--baud", g.connection.baud, "baud rate (default 115200)")
        ->check(CLI::Range(1U, 4000000U));
    app.add_flag("--json", g.style.json, "print one JSON object per command");
    app.add_flag("--show-password", g.style.showPassword,
                 "show the card password instead of ******");
    app.add_flag("--no-color", g.noColor, "no colour, even on a terminal");
    app.add_flag("--yes", g.yes,
                 "do not ask before changing the card (only the interactive shell asks)");
}

// --- Argument checks ---------------------------------------------------------

std::optional<std::pair<std::uint32_t, std::uint32_t>> ParseSerialRange(const std::string& text,
                                                                        std::string& error) {
    auto parse = [](const std::string& part, std::uint32_t& value) {
        if (part.empty()) {
            return false;
        }
        int base = 10;
        std::size_t start = 0;
        if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
            base = 16;
            start = 2;
        }
        const char* first = part.data() + start;
        const char* last = part.data() + part.size();
        const auto r = std::from_chars(first, last, value, base);
        return r.ec == std::errc() && r.ptr == last;
    };
    const std::size_t dash = text.find('-');
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    if (dash == std::string::npos || !parse(text.substr(0, dash), low) ||
        !parse(text.substr(dash + 1), high)) {
        error = "a serial range is LOW-HIGH, two numbers from 0 to 4294967295 (got '" + text + "')";
        return std::nullopt;
    }
    if (low > high) {
        error = "the serial range " + text + " is upside down: its low end lies above its high end";
        return std::nullopt;
    }
    return std::make_pair(low, high);
}

char LetterOf(std::uint8_t code) {
    std::uint8_t letter = 0;
    return LetterForCode(code, kTypeForReadCard, &letter) ? static_cast<char>(letter) : '\0';
}

std::optional<std::uint8_t> ParseTypeCode(const std::string& text, TypeUse use,
                                          std::string& error) {
    const TypeOperation operation = use == TypeUse::ImageWrite     ? kTypeForWriteCard
                                    : use == TypeUse::TrailerWrite ? kTypeForWriteTypeAndPassword
                                                                   : kTypeForReadCard;
    std::uint8_t code = 0;
    if (text.size() == 1 && !(text[0] >= '0' && text[0] <= '9')) {
        if (!CodeForLetter(static_cast<std::uint8_t>(text[0]), kTypeForReadCard, &code)) {
            error = "'" + text + "' is not a type letter";
            return std::nullopt;
        }
    } else {
        unsigned value = 0;
        int base = 10;
        std::size_t start = 0;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            start = 2;
        }
        const char* last = text.data() + text.size();
        const auto r = std::from_chars(text.data() + start, last, value, base);
        if (text.empty() || r.ec != std::errc() || r.ptr != last || value > 255) {
            error = "a type code is a number from 0 to 255 or a type letter (got '" + text + "')";
            return std::nullopt;
        }
        code = static_cast<std::uint8_t>(value);
    }
    std::uint8_t letter = 0;
    if (LetterForCode(code, operation, &letter)) {
        return code;
    }
    std::string known;
    for (unsigned candidate = 0; candidate < 256; ++candidate) {
        if (LetterForCode(static_cast<std::uint8_t>(candidate), operation, &letter)) {
            known += (known.empty() ? "" : " ") + std::to_string(candidate);
        }
    }
    if (LetterOf(code) == 0) {
        error = "type code " + std::to_string(code) + " has no type letter";
    } else {
        error = "type " + TypeText(code) + " cannot be written here";
    }
    error += " (codes that can: " + known + ")";
    return std::nullopt;
}

std::optional<std::string> CardText(const std::string& utf8, std::size_t maxBytes,
                                    const std::string& what, std::string& error, bool secret) {
    if (utf8.find('\0') != std::string::npos) {
        error = what + " holds a zero byte";
        return std::nullopt;
    }
    const std::string named = secret ? what : what + " '" + utf8 + "'";
    std::optional<std::string> gbk = Utf8ToGbk(utf8);
    if (!gbk) {
        error = named + " cannot be written in GBK, the card's character set";
        return std::nullopt;
    }
    if (gbk->size() > maxBytes) {
        error = named + " is too long: " + std::to_string(gbk->size()) +
                " bytes in GBK, the field holds " + std::to_string(maxBytes) +
                " (a Chinese character takes 2)";
        return std::nullopt;
    }
    return gbk;
}

std::string HelpText() {
    return R"(tqcard: issue, read and edit cards through the card reader, and inspect card files.

usage: tqcard [--port N|COMn|PATH] [--baud N] [--trace FILE] [--json] [--show-password]
              [--no-color] [--yes] [--version] COMMAND [ARGS]

the reader (each command opens it, with three beeps, unless a session already did):
  open                        open the reader afresh (a new library context)
  beep [N]                    sound the beeper N times (default 1)
  read                        read the whole card into the session's card image
  serial                      the card's serial number (reads the card if needed)
  type [get|set CODE]         the card type; set edits the card image (CODE: number or letter)
  password [get|set TEXT]     the card password (shown as ****** unless --show-password);
                              set --password-file FILE reads it from FILE (- for stdin)
  operator [get|set TEXT]     the publishing operator
  write                       write the card image back to the card
  card-number                 the card number, ten digits
  trailer-type                the type, read straight from its trailer
  trailer-password            the password, read straight from its trailers
  write-type-password TYPE PASSWORD|--password-file FILE
                              write type and password straight into their trailers
  clear                       reset type and password (reads the card first if needed)
  person set [--type CODE] [--password TEXT] [--operator TEXT] [--text1..--text7 TEXT]
             [--value1 X] [--value2 X] [--number N]
                              store a person record (types 2, 5) or two values (6-9, 106-109)
                              and write the card; fields not given keep the card's values
  person get                  the person record
  head                        the card head (first 24 bytes of the data area)
  data1                       the data-1 record
  info [--dump FILE]          one report of the card on the reader
  issue --range LOW-HIGH      make the card on the reader genuine for a serial range

finding the reader, waiting for cards:
  ports [DEVICE...]           the serial ports: names, USB data, COM number, access, holders
  scan [PORT...] [--bauds LIST] [--all-stations]
                              probe each port at each rate (no beeps) and report the reader
  wait [--removed] [--timeout S]
                              until a card is placed (its card number) or taken off; 3: timeout
  backup FILE                 save the raw card on the reader into a new card file

card files (the files the simulator keeps with `tqsim --card FILE`: raw 1024 bytes, .eml
64 lines of hex, or .json; --format raw|eml|json overrides the extension):
  dump FILE [--out FILE]      annotated map of the 64 blocks; --out saves a copy (any form)
  data1-write --dump FILE [--text1..--text8 TEXT] [--byte N] [--head-value N]
                              put a data-1 record into the file's data area

sessions (one card image for a sequence of commands):
  script FILE|- [--keep-going]  run one command per line (# starts a comment)
  shell                         interactive prompt; `help`, `quit`

--version prints the version; --yes answers the shell's questions before a change of the card.
exit codes: 0 success, 1 the library or the reader reported a failure, 2 bad arguments,
3 `wait` timed out.
`tqcard COMMAND --help` shows the options of a command.)";
}

ParseResult ParseCommand(const std::vector<std::string>& args, const GlobalOptions& defaults,
                         bool inSession) {
    const std::string word = FindCommandWord(args);
    bool helpAsked = false;
    for (const std::string& arg : args) {
        helpAsked = helpAsked || arg == "--help" || arg == "-h";
        if (arg == "--version") {
            ParseResult result;
            result.text = "tqcard " TQCARDREADER_VERSION_STRING;
            return result;
        }
    }
    if (word.empty()) {
        ParseResult result = helpAsked ? ParseResult{} : UsageError("no command given");
        if (helpAsked) {
            result.text = HelpText();
        }
        return result;
    }
    if (!IsCommandName(word) && !IsFieldCommand(word)) {
        return UsageError(
            "unknown command '" + word + "'" +
            (inSession ? " (`help` lists the commands)" : " (`tqcard --help` lists the commands)"));
    }
    if (inSession && (word == "script" || word == "shell")) {
        return UsageError("'" + word + "' cannot run inside a script or the shell");
    }

    GlobalOptions g = defaults;
    auto in = std::make_shared<Inputs>();
    CLI::App app{"tqcard: the card reader's command-line tool", "tqcard"};
    app.fallthrough();
    app.require_subcommand(1);
    AddGlobalOptions(app, g);

    app.add_subcommand("open", "Open the reader afresh: probe it and beep three times");
    auto* beep = app.add_subcommand("beep", "Sound the beeper");
    beep->add_option("count", in->count, "number of beeps (0-255, default 1)")
        ->check(CLI::Range(0, 255));
    app.add_subcommand("read", "Read the whole card into the session's card image");
    app.add_subcommand("serial", "The card's serial number (reads the card if needed)");

    auto addGetSet = [&](const char* name, const char* what, const char* valueName) {
        auto* sub = app.add_subcommand(name, what);
        sub->require_subcommand(0, 1);
        sub->add_subcommand("get", std::string("Show the ") + name);
        auto* set = sub->add_subcommand(
            "set", std::string("Set the ") + name + " in the card image (`write` stores it)");
        set->add_option(valueName, in->value, valueName)->required();
        return sub;
    };
    auto* type = addGetSet("type", "The card type of the card image", "CODE");
    auto* password =
        addGetSet("password", "The card password of the card image (max. 10 bytes)", "TEXT");
    CLI::App* passwordSet = password->get_subcommand("set");
    passwordSet->get_option("TEXT")->required(false);
    CLI::Option* passwordFile = AddPasswordFileOption(passwordSet, in->passwordFile);
    auto* operatorCmd =
        addGetSet("operator", "The publishing operator of the card image (max. 11 bytes)", "TEXT");
    app.add_subcommand("write", "Write the card image back to the card (about 2 s)");
    app.add_subcommand("card-number", "The card number: the serial as ten digits");
    app.add_subcommand("trailer-type", "The card type, read straight from its trailer");
    app.add_subcommand("trailer-password", "The password, read straight from its trailers");
    auto* wtp = app.add_subcommand("write-type-password",
                                   "Write type and password straight into their trailers");
    wtp->add_option("TYPE", in->value, "type code or letter")->required();
    CLI::Option* wtpPassword = wtp->add_option("PASSWORD", in->value2, "password, max. 11 bytes");
    CLI::Option* wtpPasswordFile = AddPasswordFileOption(wtp, in->passwordFile);
    app.add_subcommand("clear",
                       "Reset the card to type 0 and the default password (reads it first "
                       "when this session has not)");

    auto* person = app.add_subcommand("person", "The person record in the data area");
    person->require_subcommand(1);
    person->add_subcommand("get", "Show the person record");
    auto* personSet = person->add_subcommand(
        "set",
        "Store a person record (types 2, 5) or two values (types 6-9, 106-109) and write the "
        "card. Every field not given keeps the card's value (--text3 \"\" empties one).");
    CLI::Option* personType =
        personSet->add_option("--type", in->personType, "card type code or letter");
    CLI::Option* personPassword =
        personSet->add_option("--password", in->personPassword, "card password, max. 10 bytes");
    CLI::Option* personPasswordFile = AddPasswordFileOption(personSet, in->passwordFile);
    CLI::Option* personOperator = personSet->add_option("--operator", in->personOperator,
                                                        "publishing operator, max. 11 bytes");
    CLI::Option* personTexts[7];
    for (int i = 0; i < 7; ++i) {
        const std::string name = "--text" + std::to_string(i + 1);
        personTexts[i] =
            personSet->add_option(name, in->personTexts[i],
                                  "person text " + std::to_string(i + 1) + ", max. " +
                                      std::to_string(kPersonTextWidths[i] - 1) + " bytes in GBK");
    }
    CLI::Option* personValue1 =
        personSet->add_option("--value1", in->value1, "first value (a number)");
    CLI::Option* personValue2 =
        personSet->add_option("--value2", in->value2Number, "second value (a number)");
    CLI::Option* personNumber =
        personSet->add_option("--number", in->number, "person number (32-bit integer)");

    app.add_subcommand("head", "The card head: the first 24 bytes of the data area");
    app.add_subcommand("data1", "The data-1 record, checked by the library");
    auto* info = app.add_subcommand("info", "One report of the card on the reader");
    info->add_option("--dump", in->path,
                     "the card's file as the simulator keeps it, for the serial range and the "
                     "data length, which the library does not report");
    AddFormatOption(info, in->format);
    auto* issue = app.add_subcommand(
        "issue", "Make the card on the reader genuine for a serial range (writes its header)");
    issue->add_option("--range", in->range, "LOW-HIGH, the serials the header accepts")->required();

    auto* dump = app.add_subcommand(
        "dump",
        "Annotated map of the 64 blocks of a 1024-byte card file. The library has no export "
        "that reads raw blocks, so a card cannot be saved through the reader: use the file "
        "the simulator keeps up to date (tqsim --card FILE).");
    dump->add_option("FILE", in->path, "card file (raw 1024 bytes, .eml or .json)")->required();
    AddFormatOption(dump, in->format);
    dump->add_option("--out", in->outPath,
                     "also save the card to this file, in the form of its extension");
    AddFormatOption(dump, in->outFormat, "--out-format");
    auto* data1Write = app.add_subcommand(
        "data1-write",
        "Put a data-1 record into a card file's data area and set its data length (offline: "
        "no export stores an arbitrary data area; works on simulator card files). Run it "
        "while the simulator does not use the file.");
    data1Write->add_option("--dump", in->path, "card file (raw 1024 bytes, .eml or .json)")
        ->required();
    AddFormatOption(data1Write, in->format);
    for (int i = 0; i < 8; ++i) {
        data1Write->add_option("--text" + std::to_string(i + 1), in->data1Texts[i],
                               "data-1 text " + std::to_string(i + 1) + ", max. " +
                                   std::to_string(kData1TextWidths[i] - 1) + " bytes in GBK");
    }
    data1Write->add_option("--byte", in->data1Byte, "the record's byte (0-255)")
        ->check(CLI::Range(0, 255));
    data1Write->add_option("--head-value", in->headValue, "the head value (0-255)")
        ->check(CLI::Range(0, 255));

    auto* script = app.add_subcommand(
        "script", "Run commands from a file (- for stdin), one per line, in one session");
    script->add_option("FILE", in->path, "script file, or - for stdin")->required();
    script->add_flag("--keep-going", in->keepGoing, "go on after a command fails");
    app.add_subcommand("shell", "Interactive prompt keeping one session");
    const std::shared_ptr<FieldCommands> field = AddFieldCommands(app);

    try {
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        ParseResult result;
        result.text = app.help();
        return result;
    } catch (const CLI::CallForAllHelp&) {
        ParseResult result;
        result.text = app.help();
        return result;
    } catch (const CLI::ParseError& e) {
        return UsageError(RetellParseError(e, app, CommandPath(args), inSession));
    }
    if (inSession && (g.connection.port != defaults.connection.port ||
                      g.connection.baud != defaults.connection.baud)) {
        return UsageError(
            "--port and --baud hold for the whole session: give them before "
            "'script' or 'shell'");
    }
    g.style.color = defaults.style.color && !g.noColor;
    if (std::optional<ParseResult> parsed = FieldCommandParsed(*field, g)) {
        return *parsed;
    }

    ParseResult result;
    result.outcome = ParseOutcome::Run;
    result.command.options = g;
    std::string error;
    auto ready = [&](std::string name, Runner run) {
        result.command.name = std::move(name);
        result.command.run = std::move(run);
        return result;
    };
    auto sub = [&](const char* name) { return app.get_subcommand(name)->parsed(); };

    if (sub("open")) {
        return ready("open", RunOpen);
    }
    if (sub("beep")) {
        const unsigned count = in->count;
        return ready("beep", [count](Session& s, Output& o) { return RunBeep(s, o, count); });
    }
    if (sub("read")) {
        return ready("read", RunRead);
    }
    if (sub("serial")) {
        return ready("serial", RunSerial);
    }
    if (type->parsed()) {
        if (!type->get_subcommand("set")->parsed()) {
            return ready("type get", RunTypeGet);
        }
        const auto code = ParseTypeCode(in->value, TypeUse::ImageWrite, error);
        if (!code) {
            return UsageError(error);
        }
        const std::uint8_t value = *code;
        return ready("type set",
                     [value](Session& s, Output& o) { return RunTypeSet(s, o, value); });
    }
    if (password->parsed()) {
        if (!password->get_subcommand("set")->parsed()) {
            return ready("password get", RunPasswordGet);
        }
        const auto given =
            PasswordArgument(in->value, password->get_subcommand("set")->get_option("TEXT"),
                             passwordFile, inSession, error);
        if (!given) {
            return UsageError(error);
        }
        const auto text = CardText(*given, kPasswordImageBytes, "the password", error, true);
        if (!text) {
            return UsageError(error);
        }
        return ready("password set",
                     [t = *text](Session& s, Output& o) { return RunPasswordSet(s, o, t); });
    }
    if (operatorCmd->parsed()) {
        if (!operatorCmd->get_subcommand("set")->parsed()) {
            return ready("operator get", RunOperatorGet);
        }
        const auto text = CardText(in->value, kOperatorBytes, "the operator", error);
        if (!text) {
            return UsageError(error);
        }
        return ready("operator set",
                     [t = *text](Session& s, Output& o) { return RunOperatorSet(s, o, t); });
    }
    if (sub("write")) {
        return ready("write", RunWrite);
    }
    if (sub("card-number")) {
        return ready("card-number", RunCardNumber);
    }
    if (sub("trailer-type")) {
        return ready("trailer-type", RunTrailerType);
    }
    if (sub("trailer-password")) {
        return ready("trailer-password", RunTrailerPassword);
    }
    if (wtp->parsed()) {
        const auto code = ParseTypeCode(in->value, TypeUse::TrailerWrite, error);
        if (!code) {
            return UsageError(error);
        }
        const auto given =
            PasswordArgument(in->value2, wtpPassword, wtpPasswordFile, inSession, error);
        if (!given) {
            return UsageError(error);
        }
        const auto text = CardText(*given, kPasswordTrailerBytes, "the password", error, true);
        if (!text) {
            return UsageError(error);
        }
        return ready("write-type-password", [c = *code, t = *text](Session& s, Output& o) {
            return RunWriteTypePassword(s, o, c, t);
        });
    }
    if (sub("clear")) {
        return ready("clear", RunClear);
    }
    if (person->parsed()) {
        if (!personSet->parsed()) {
            return ready("person get", RunPersonGet);
        }
        PersonArgs p;
        if (personType->count() > 0) {
            const auto code = ParseTypeCode(in->personType, TypeUse::Display, error);
            if (!code || (!IsPersonType(*code) && !IsValuesType(*code))) {
                return UsageError((code ? "type " + TypeText(*code) + " stores no person record"
                                        : "--type: '" + in->personType + "' is not a type") +
                                  " (--type takes 2 or 5 for a person record, 6-9 or 106-109 "
                                  "for two values; letters a, B, C, c, E, F, d, D, H, G)");
            }
            p.type = *code;
        }
        if (personPassword->count() > 0 || personPasswordFile->count() > 0) {
            const auto given = PasswordArgument(in->personPassword, personPassword,
                                                personPasswordFile, inSession, error);
            if (!given) {
                return UsageError(error);
            }
            p.password = CardText(*given, kPasswordImageBytes, "the password", error, true);
            if (!p.password) {
                return UsageError(error);
            }
        }
        if (personOperator->count() > 0) {
            p.operatorText = CardText(in->personOperator, kOperatorBytes, "the operator", error);
            if (!p.operatorText) {
                return UsageError(error);
            }
        }
        for (int i = 0; i < 7; ++i) {
            if (personTexts[i]->count() == 0) {
                continue;
            }
            p.texts[i] = CardText(in->personTexts[i], kPersonTextWidths[i] - 1,
                                  "--text" + std::to_string(i + 1), error);
            if (!p.texts[i]) {
                return UsageError(error);
            }
        }
        if (personNumber->count() > 0) {
            p.number = in->number;
        }
        if (p.type && IsValuesType(*p.type) && p.AnyPersonField()) {
            return UsageError("type " + std::to_string(*p.type) +
                              " stores only --value1 and --value2, not texts or --number");
        }
        if (personValue1->count() > 0) {
            p.value1 = in->value1;
        }
        if (personValue2->count() > 0) {
            p.value2 = in->value2Number;
        }
        return ready("person set", [p](Session& s, Output& o) { return RunPersonSet(s, o, p); });
    }
    if (sub("head")) {
        return ready("head", RunHead);
    }
    if (sub("data1")) {
        return ready("data1", RunData1);
    }
    const auto format = ParseFormatOption(in->format, error);
    if (!format) {
        return UsageError(error);
    }
    if (info->parsed()) {
        InfoArgs a{in->path, *format};
        if (!a.dumpPath.empty()) {
            CardBytes card{};
            if (!LoadDump(a.dumpPath, card, error, a.format)) {
                return UsageError(error);
            }
        }
        return ready("info", [a](Session& s, Output& o) { return RunInfo(s, o, a); });
    }
    if (issue->parsed()) {
        const auto range = ParseSerialRange(in->range, error);
        if (!range) {
            return UsageError(error);
        }
        return ready("issue", [r = *range](Session& s, Output& o) {
            return RunIssue(s, o, r.first, r.second);
        });
    }
    if (dump->parsed()) {
        const auto outFormat = ParseFormatOption(in->outFormat, error);
        if (!outFormat) {
            return UsageError(error);
        }
        DumpArgs a{in->path, *format, in->outPath, *outFormat};
        CardBytes card{};
        if (!LoadDump(a.path, card, error, a.format)) {
            return UsageError(error);
        }
        return ready("dump", [a](Session&, Output& o) { return RunDump(o, a); });
    }
    if (data1Write->parsed()) {
        CardBytes card{};
        if (!LoadDump(in->path, card, error, *format)) {
            return UsageError(error);
        }
        tq::data1::Data1Fields fields;
        std::string* const targets[8] = {&fields.Text1, &fields.Text2, &fields.Text3,
                                         &fields.Text4, &fields.Text5, &fields.Text6,
                                         &fields.Text7, &fields.Text8};
        for (int i = 0; i < 8; ++i) {
            const auto text = CardText(in->data1Texts[i], kData1TextWidths[i] - 1,
                                       "--text" + std::to_string(i + 1), error);
            if (!text) {
                return UsageError(error);
            }
            *targets[i] = *text;
        }
        fields.Byte = static_cast<std::uint8_t>(in->data1Byte);
        fields.HeadValue = static_cast<std::uint8_t>(in->headValue);
        return ready("data1-write", [path = in->path, f = *format, fields](Session&, Output& o) {
            return RunData1Write(o, path, f, fields);
        });
    }
    if (script->parsed()) {
        result.outcome = ParseOutcome::Script;
        result.scriptPath = in->path;
        result.keepGoing = in->keepGoing;
        result.command.name = "script";
        return result;
    }
    result.outcome = ParseOutcome::Shell;
    result.command.name = "shell";
    return result;
}

}  // namespace tq::tool
