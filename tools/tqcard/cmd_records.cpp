// The records of the data area: the person record (or two values), the
// card head, the data-1 record, and `info`, the one report of a card.

#include <charconv>
#include <cmath>
#include <memory>
#include <tuple>

#include <CLI/CLI.hpp>

#include "card_dump.h"
#include "command_support.h"
#include "command_table.h"
#include "signals.h"
#include "terminal.h"
#include "text_codec.h"
#include "text_format.h"

namespace tq::tool {
namespace {

using Row = Output::Row;

// What `person set` was given; a field not given keeps the card's value.
struct PersonArgs {
    std::optional<std::uint8_t> type;
    std::optional<std::string> password;  // GBK
    std::optional<std::string> operatorText;
    std::optional<std::string> texts[kPersonTextCount];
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
    if (!StoresPersonRecord(type) && !StoresTwoValues(type)) {
        return out.Usage("the card has type " + TypeText(type) +
                         ", which stores no person record: give --type (2 or 5 for a person "
                         "record, 6-9 or 106-109 for two values)");
    }
    if (StoresTwoValues(type) && args.AnyPersonField()) {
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
    char* const fields[kPersonTextCount] = {
        record.PersonText1, record.PersonText2, record.PersonText3, record.PersonText4,
        record.PersonText5, record.PersonText6, record.PersonText7};
    const char* const presentFields[kPersonTextCount] = {
        present.PersonText1, present.PersonText2, present.PersonText3, present.PersonText4,
        present.PersonText5, present.PersonText6, present.PersonText7};
    for (std::size_t i = 0; i < kPersonTextCount; ++i) {
        const std::string text =
            args.texts[i] ? *args.texts[i]
                          : std::string(FieldText(presentFields[i], PersonTextWidth(i) - 1));
        std::memcpy(fields[i], text.data(), text.size());
    }
    record.PersonValue1 = args.value1.value_or(double{present.PersonValue1});
    record.PersonValue2 = args.value2.value_or(double{present.PersonValue2});
    record.PersonNumber = args.number.value_or(int{present.PersonNumber});

    short result = 0;
    {
        ProgressLine progress("writing the card");
        const HoldSignals hold;
        result = TQSetCardStruct(&record);
    }
    const LibStatus status = QueryStatus();
    out.Field("result", result, "TQSetCardStruct result");
    out.Field("type", type, "type", TypeText(type));
    out.Status(status.code, status.message);
    if (result != 0) {
        if (WriteMayHaveBegun(status.code)) {
            NoteUnknownWrite(out, "tqcard person get");
            return out.Fail("storing the person record: the write failed (" + Describe(status) +
                            ")");
        }
        if (status.code == TQ_STATUS_NO_DATA) {
            NoteIfSerialZero(out);
        }
        return out.Fail("storing the person record: the card was not written (" + Describe(status) +
                        ")");
    }
    session.pendingEdits = false;
    out.Line(StoresPersonRecord(type) ? "person record stored and card written"
                                      : "two values stored and card written");
    return out.Finish(kExitOk);
}

// The person record as `person get` and `info` read it.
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

int RunPersonGet(Session&, Output& out) {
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
    // The record function succeeds on a card without a record (a cleared
    // one) and says so only in the record's status: that is not a success.
    if (person.result == 0 && !person.statusText.empty()) {
        if (out.Json()) {
            out.Doc()["status"] = person.result;
            out.Doc()["message"] = GbkToUtf8(person.statusText);
            out.Doc()["library_status"] = {{"status", status.code}, {"message", status.message}};
        }
        return out.Fail("the card holds no person record: " + RecordText(person.statusText));
    }
    out.RecordStatus(person.result, status.code, status.message, GbkToUtf8(person.statusText));
    if (person.result != 0) {
        return out.Fail("the person record does not check out: " + RecordText(person.statusText));
    }
    return out.Finish(kExitOk);
}

int RunHead(Session&, Output& out) {
    CardHead head{};
    const short result = TQGetCardHead(&head);
    if (result == 0) {
        out.SetLabelWidth(15);
        out.Group("head", "card head (first 24 bytes of the data area)", HeadRows(head));
    }
    return Report(out, result, "reading the card head");
}

int RunData1(Session&, Output& out) {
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
    out.Field("card_number", std::string(FieldText(number, kCardNumberDigits)), "card number");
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
    if (head.RecordLength == kData1Bytes && head.FormatMarker == kData1FormatMarker) {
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
    } else if (StoresPersonRecord(type) || StoresTwoValues(type) || type == kLostCardType) {
        kind = StoresPersonRecord(type) ? "person" : (StoresTwoValues(type) ? "values" : "lost");
        const PersonOutcome person = GetPerson();
        if (!person.read) {
            return Report(out, -1, "reading the person record");
        }
        recordOk = person.result == 0;
        if (!recordOk) {
            recordFailure =
                "the person record does not check out: " + RecordText(person.statusText);
        } else if (type == kLostCardType) {
            rows.push_back({"status_text", "record status", GbkToUtf8(person.statusText),
                            RecordText(person.statusText)});
        } else {
            rows = PersonRows(person.record);
            if (StoresTwoValues(type)) {
                // Only the values are stored: not the texts, nor the number.
                rows.erase(rows.begin(), rows.begin() + kPersonTextCount);
                rows.pop_back();
            }
            // The library accepts these records only at exactly this length.
            inferredLength = static_cast<int>(StoresPersonRecord(type) ? kStoredPersonBytes
                                                                       : kStoredValuesBytes);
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

// The arguments of `person set` as given, before their checks.
struct PersonInputs {
    CLI::App* set = nullptr;
    std::string type, password, passwordFile, operatorText;
    std::string texts[kPersonTextCount];
    double value1 = 0, value2 = 0;
    std::string number;  // checked as a 32-bit signed number, with its range in the error
    CLI::Option* typeOption = nullptr;
    CLI::Option* passwordOption = nullptr;
    CLI::Option* passwordFileOption = nullptr;
    CLI::Option* operatorOption = nullptr;
    CLI::Option* textOptions[kPersonTextCount] = {};
    CLI::Option* value1Option = nullptr;
    CLI::Option* value2Option = nullptr;
    CLI::Option* numberOption = nullptr;
};

std::shared_ptr<PersonInputs> AddPersonSet(CLI::App& person) {
    auto in = std::make_shared<PersonInputs>();
    CLI::App* set = person.add_subcommand(
        "set",
        "Store a person record (types 2, 5) or two values (types 6-9, 106-109) and write the "
        "card. Every field not given keeps the card's value (--text3 \"\" empties one).");
    in->set = set;
    in->typeOption = set->add_option("--type", in->type, "card type code or letter");
    in->passwordOption =
        set->add_option("--password", in->password, "card password, max. 10 bytes");
    in->passwordFileOption = AddPasswordFileOption(set, in->passwordFile);
    in->operatorOption =
        set->add_option("--operator", in->operatorText, "publishing operator, max. 11 bytes");
    for (std::size_t i = 0; i < kPersonTextCount; ++i) {
        const std::string name = "--text" + std::to_string(i + 1);
        in->textOptions[i] =
            set->add_option(name, in->texts[i],
                            "person text " + std::to_string(i + 1) + ", max. " +
                                std::to_string(PersonTextWidth(i) - 1) + " bytes in GBK");
    }
    in->value1Option = set->add_option("--value1", in->value1, "first value (a number)");
    in->value2Option = set->add_option("--value2", in->value2, "second value (a number)");
    in->numberOption = set->add_option("--number", in->number, "person number (32-bit integer)");
    return in;
}

ParseResult BuildPersonSet(const PersonInputs& in, bool inSession) {
    std::string error;
    PersonArgs p;
    if (in.typeOption->count() > 0) {
        const auto code = ParseTypeCode(in.type, TypeUse::Display, error);
        if (!code || (!StoresPersonRecord(*code) && !StoresTwoValues(*code))) {
            return UsageError((code ? "type " + TypeText(*code) + " stores no person record"
                                    : "--type: '" + in.type + "' is not a type") +
                              " (--type takes 2 or 5 for a person record, 6-9 or 106-109 "
                              "for two values; letters a, B, C, c, E, F, d, D, H, G)");
        }
        p.type = *code;
    }
    if (in.passwordOption->count() > 0 || in.passwordFileOption->count() > 0) {
        const auto given = PasswordArgument(in.password, in.passwordOption, in.passwordFileOption,
                                            inSession, error);
        if (!given) {
            return UsageError(error);
        }
        p.password = CardText(*given, kPasswordImageBytes, "the password", error, true);
        if (!p.password) {
            return UsageError(error);
        }
    }
    if (in.operatorOption->count() > 0) {
        p.operatorText = CardText(in.operatorText, kOperatorBytes, "the operator", error);
        if (!p.operatorText) {
            return UsageError(error);
        }
    }
    for (std::size_t i = 0; i < kPersonTextCount; ++i) {
        if (in.textOptions[i]->count() == 0) {
            continue;
        }
        p.texts[i] =
            CardText(in.texts[i], PersonTextWidth(i) - 1, "--text" + std::to_string(i + 1), error);
        if (!p.texts[i]) {
            return UsageError(error);
        }
    }
    if (in.numberOption->count() > 0) {
        std::int32_t number = 0;
        const char* last = in.number.data() + in.number.size();
        const auto parsed = std::from_chars(in.number.data(), last, number);
        if (parsed.ec == std::errc::result_out_of_range && parsed.ptr == last) {
            return UsageError("--number: '" + in.number +
                              "' is out of the 32-bit range (-2147483648 to 2147483647)");
        }
        if (in.number.empty() || parsed.ec != std::errc() || parsed.ptr != last) {
            return UsageError("--number: '" + in.number +
                              "' is not a whole number from -2147483648 to 2147483647");
        }
        p.number = number;
    }
    if (p.type && StoresTwoValues(*p.type) && p.AnyPersonField()) {
        return UsageError("type " + std::to_string(*p.type) +
                          " stores only --value1 and --value2, not texts or --number");
    }
    // The card stores doubles; infinities and NaN are no values a record can mean.
    for (const auto& [option, value, name] : {std::tuple{in.value1Option, in.value1, "--value1"},
                                              std::tuple{in.value2Option, in.value2, "--value2"}}) {
        if (option->count() > 0 && !std::isfinite(value)) {
            return UsageError(std::string(name) +
                              " must be a finite number (a double, about -1.8e308 to 1.8e308)");
        }
    }
    if (in.value1Option->count() > 0) {
        p.value1 = in.value1;
    }
    if (in.value2Option->count() > 0) {
        p.value2 = in.value2;
    }
    return Ready("person set", [p](Session& s, Output& o) { return RunPersonSet(s, o, p); });
}

struct InfoInputs {
    std::string path;
    std::string format;
};

}  // namespace

std::vector<CommandEntry> RecordCommands() {
    return {
        {
            .name = "person",
            .summary = "The person record in the data area",
            .help = {{"person set [OPTIONS]",
                      "store a person record (types 2, 5) or two values (6-9, 106-109)\n"
                      "and write the card; fields not given keep the card's values.\n"
                      "OPTIONS: --type CODE --password TEXT --operator TEXT\n"
                      "--text1..--text7 TEXT --value1 X --value2 X --number N"},
                     {"person get", "the person record"}},
            .reader = ReaderUse::Library,
            .setup = [](CLI::App& command) -> Build {
                command.require_subcommand(1);
                command.add_subcommand("get", "Show the person record");
                auto in = AddPersonSet(command);
                return [in](const ParseContext& context) {
                    if (!in->set->parsed()) {
                        return Ready("person get", RunPersonGet);
                    }
                    return BuildPersonSet(*in, context.inSession);
                };
            },
        },
        LibraryCommand("head", "The card head: the first 24 bytes of the data area",
                       {"head", "the card head (first 24 bytes of the data area)"}, RunHead),
        LibraryCommand("data1", "The data-1 record, checked by the library",
                       {"data1", "the data-1 record"}, RunData1),
        {
            .name = "info",
            .summary = "One report of the card on the reader",
            .help = {{"info [--dump FILE]", "one report of the card on the reader"}},
            // Connects itself, after its card file: a bad file never opens the reader.
            .reader = ReaderUse::Itself,
            .setup = [](CLI::App& command) -> Build {
                auto in = std::make_shared<InfoInputs>();
                command.add_option(
                    "--dump", in->path,
                    "the card's file as the simulator keeps it, for the serial range "
                    "and the data length, which the library does not report");
                AddFormatOption(&command, in->format);
                return [in](const ParseContext&) {
                    std::string error;
                    const auto format = in->path.empty()
                                            ? ParseFormatOption(in->format, error)
                                            : CheckCardFile(in->path, in->format, error);
                    if (!format) {
                        return UsageError(error);
                    }
                    InfoArgs a{in->path, *format};
                    return Ready("info", [a](Session& s, Output& o) { return RunInfo(s, o, a); });
                };
            },
        },
    };
}

}  // namespace tq::tool
