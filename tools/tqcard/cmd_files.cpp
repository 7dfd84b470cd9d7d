// Card files, offline: the annotated block map (dump) and a data-1 record
// put into a file's data area (data1-write).

#include <memory>

#include <CLI/CLI.hpp>

#include "card/data1_writer.h"
#include "card_dump.h"
#include "command_support.h"
#include "command_table.h"
#include "text_format.h"

namespace tq::tool {
namespace {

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
        std::string tightened;
        if (!SaveDump(args.outPath, card, error, form, &tightened)) {
            return out.Fail(error);
        }
        if (!tightened.empty()) {
            out.Note(tightened);
        }
        out.Note("card saved to " + args.outPath + " (" + cardfile::FormatName(form) + ")");
        if (!out.Json()) {
            // A conversion, not a look at the card: the map is one `dump` away.
            return out.Finish(kExitOk);
        }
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
    static_assert(kData1Bytes == tq::data1::kRecordBytes);
    std::uint8_t stored[kData1Bytes];
    if (const char* tooLong = tq::data1::BuildStoredRecord(fields, stored); tooLong != nullptr) {
        return out.Usage(std::string(tooLong) + " is too long for its field");
    }
    PutDataArea(card, stored, kData1Bytes);
    std::string tightened;
    if (!SaveDump(path, card, error, format, &tightened)) {
        return out.Fail(error);
    }
    if (!tightened.empty()) {
        out.Note(tightened);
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

struct DumpInputs {
    std::string path, format, outPath, outFormat;
};

struct Data1Inputs {
    std::string path, format;
    std::string texts[kData1TextCount];
    unsigned byte = 0, headValue = 0;
};

}  // namespace

std::vector<CommandEntry> FileCommands() {
    return {
        {
            .name = "dump",
            .summary =
                "Annotated map of the 64 blocks of a 1024-byte card file. The library has no "
                "export "
                "that reads raw blocks, so a card cannot be saved through the reader: use the file "
                "the simulator keeps up to date (tqsim --card FILE).",
            .section = HelpSection::Files,
            .help = {{"dump FILE [--out FILE]",
                      "annotated map of the 64 blocks; --out saves a copy (any form)"}},
            .setup = [](CLI::App& command) -> Build {
                auto in = CommandState<DumpInputs>();
                command.add_option("FILE", in->path, "card file (raw 1024 bytes, .eml or .json)")
                    ->required();
                AddFormatOption(&command, in->format);
                command.add_option("--out", in->outPath,
                                   "also save the card to this file, in the form of its extension");
                AddFormatOption(&command, in->outFormat, "--out-format");
                return [in](const ParseContext&) {
                    std::string error;
                    const auto format = ParseFormatOption(in->format, error);
                    if (!format) {
                        return UsageError(error);
                    }
                    const auto outFormat = ParseFormatOption(in->outFormat, error);
                    if (!outFormat || !CheckCardFile(in->path, in->format, error)) {
                        return UsageError(error);
                    }
                    DumpArgs a{in->path, *format, in->outPath, *outFormat};
                    return Ready("dump", [a](Session&, Output& o) { return RunDump(o, a); });
                };
            },
        },
        {
            .name = "data1-write",
            .summary = "Put a data-1 record into a card file's data area and set its data length "
                       "(offline: no export stores an arbitrary data area; works on simulator card "
                       "files). Run it while the simulator does not use the file.",
            .section = HelpSection::Files,
            .help = {{"data1-write --dump FILE [--text1..--text8 TEXT] [--byte N] [--head-value N]",
                      "put a data-1 record into the file's data area"}},
            .setup = [](CLI::App& command) -> Build {
                auto in = CommandState<Data1Inputs>();
                command.add_option("--dump", in->path, "card file (raw 1024 bytes, .eml or .json)")
                    ->required();
                AddFormatOption(&command, in->format);
                for (std::size_t i = 0; i < kData1TextCount; ++i) {
                    command.add_option("--text" + std::to_string(i + 1), in->texts[i],
                                       "data-1 text " + std::to_string(i + 1) + ", max. " +
                                           std::to_string(Data1TextWidth(i) - 1) + " bytes in GBK");
                }
                command.add_option("--byte", in->byte, "the record's byte (0-255)")
                    ->check(CLI::Range(0, 255));
                command.add_option("--head-value", in->headValue, "the head value (0-255)")
                    ->check(CLI::Range(0, 255));
                return [in](const ParseContext&) {
                    std::string error;
                    const auto format = CheckCardFile(in->path, in->format, error);
                    if (!format) {
                        return UsageError(error);
                    }
                    tq::data1::Data1Fields fields;
                    std::string* const targets[kData1TextCount] = {
                        &fields.Text1, &fields.Text2, &fields.Text3, &fields.Text4,
                        &fields.Text5, &fields.Text6, &fields.Text7, &fields.Text8};
                    for (std::size_t i = 0; i < kData1TextCount; ++i) {
                        const auto text = CardText(in->texts[i], Data1TextWidth(i) - 1,
                                                   "--text" + std::to_string(i + 1), error);
                        if (!text) {
                            return UsageError(error);
                        }
                        *targets[i] = *text;
                    }
                    fields.Byte = static_cast<std::uint8_t>(in->byte);
                    fields.HeadValue = static_cast<std::uint8_t>(in->headValue);
                    return Ready("data1-write",
                                 [path = in->path, f = *format, fields](Session&, Output& o) {
                                     return RunData1Write(o, path, f, fields);
                                 });
                };
            },
        },
    };
}

}  // namespace tq::tool
