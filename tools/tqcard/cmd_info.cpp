// `info`: one report of the card on the reader, with the serial range and
// the data length from the card's file when one is given.

#include <memory>

#include <CLI/CLI.hpp>

#include "card/data_record.h"
#include "card_dump.h"
#include "card_read.h"
#include "command_support.h"
#include "command_table.h"
#include "record_views.h"
#include "terminal.h"
#include "text_codec.h"
#include "text_format.h"

namespace tq::tool {
namespace {

using Row = Output::Row;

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
            read = ReadCardImage();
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
    // The record the library's reads take the data area for, and its read.
    const DataRecordKind& held = DataRecordKindOf(DataRecordForReads(type, head));
    const std::string kind = held.name;
    std::vector<Row> rows;
    if (const RecordView* view = ViewOf(held.record)) {
        const RecordReadOutcome read = ReadRecord(*view->read);
        const std::string what = view->read->what;
        if (!read.answered) {
            return Report(out, -1, "reading the " + what);
        }
        recordOk = read.result == 0;
        if (!recordOk) {
            recordFailure = "the " + what + " does not check out: " + RecordText(read.message);
        } else if (view->statusOnly) {
            rows.push_back({"status_text", "record status", GbkToUtf8(read.message),
                            RecordText(read.message)});
        } else {
            rows = Rows(view->fields, read.record.data());
            // A record the library accepts only at one data length tells the length.
            if (held.onlyAtLength) {
                inferredLength = held.storedBytes;
            }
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
    if (out.Json()) {
        nlohmann::json record = {{"kind", kind}, {"ok", recordOk}};
        for (const Row& row : rows) {
            record[row.key] = row.value;
        }
        out.Doc()["record"] = record;
    } else {
        out.Field("record", kind, "data area", held.label);
        out.Group("record", "", rows);
    }
    const LibStatus status = QueryStatus();
    out.RecordStatus(recordOk ? 0 : -1, status.code, status.message, recordFailure);
    if (!recordOk) {
        return out.Fail(recordFailure);
    }
    return out.Finish(kExitOk);
}

struct InfoInputs {
    std::string path;
    std::string format;
};

}  // namespace

std::vector<CommandEntry> InfoCommands() {
    return {
        {
            .name = "info",
            .summary = "One report of the card on the reader",
            .help = {{"info [--dump FILE]", "one report of the card on the reader"}},
            // Connects itself, after its card file: a bad file never opens the reader.
            .reader = ReaderUse::Itself,
            .setup = [](CLI::App& command) -> Build {
                auto in = CommandState<InfoInputs>();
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
