// The records of the data area: the person record (or two values), the
// card head and the data-1 record.

#include <charconv>
#include <cmath>
#include <memory>
#include <tuple>

#include <CLI/CLI.hpp>

#include "card_dump.h"
#include "command_support.h"
#include "command_table.h"
#include "record_rows.h"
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

}  // namespace

PersonOutcome GetPerson() {
    PersonOutcome outcome;
    outcome.result = TQGetCardPersonInfo(&outcome.record);
    const LibStatus status = QueryStatus();
    outcome.read = outcome.result == 0 || status.code == 0;
    outcome.statusText =
        std::string(FieldText(outcome.record.StatusText, sizeof outcome.record.StatusText));
    return outcome;
}

namespace {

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
    auto in = CommandState<PersonInputs>();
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
    };
}

}  // namespace tq::tool
