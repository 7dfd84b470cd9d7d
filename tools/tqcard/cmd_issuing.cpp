// Issuing: making the card on the reader genuine for a serial range, through
// the tool's own link (the library has no export for it).

#include <memory>

#include <tqcardreader.h>

#include <CLI/CLI.hpp>

#include "card/issuing.h"
#include "command_support.h"
#include "command_table.h"
#include "link_access.h"
#include "signals.h"
#include "terminal.h"
#include "text_format.h"

namespace tq::tool {
namespace {

int RunIssue(Session& session, Output& out, std::uint32_t low, std::uint32_t high, bool reissue) {
    if (!reissue) {
        // A card the library accepts carries a live header and fields that
        // issuing would reset; one it refuses (never issued, or stuck) is
        // what issuing is for.
        if (const int failed = session.Connect(out); failed >= 0) {
            return failed;
        }
        unsigned serial = 0;
        unsigned char type = 0;
        if (TQReadCard() == 0 && TQGetSerial(&serial) == 0 && TQGetCardType(&type) == 0) {
            out.Field("issued", false, "issued", "no");
            out.Field("card_number", Format("%010u", serial), "card number");
            return out.Fail(
                Format("card %010u is already issued (type %u); issuing it again "
                       "resets it to type 0, the default password and no data: "
                       "give --reissue to do so",
                       serial, unsigned{type}));
        }
    }
    // The library holds its port exclusively; issuing uses the tool's own link.
    session.Close();
    std::uint32_t serial = 0;
    link::ReaderResult readerResult = 0;
    tq::issuing::IssueResult issued = tq::issuing::IssueResult::SerialFailed;
    {
        ProgressLine progress("issuing the card");
        if (!link::RunOnOwnLink(session.Options(), {}, [&] {
                const HoldSignals hold;
                issued = tq::issuing::IssueCardThroughReader(low, high, &serial, &readerResult);
            })) {
            return out.Fail(OpenFailure(session.Options(), {1, ""}));
        }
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

}  // namespace

std::vector<CommandEntry> IssuingCommands() {
    return {
        {
            .name = "issue",
            .summary = "Make the card on the reader genuine for a serial range (writes its header)",
            .help = {{"issue --range LOW-HIGH [--reissue]",
                      "make the card on the reader genuine for a serial range"}},
            .reader = ReaderUse::Itself,  // the tool's own link
            .question = "Issue{card} anew (type 0, default password, no data)?",
            .setup = [](CLI::App& command) -> Build {
                auto range = CommandState<std::string>();
                command.add_option("--range", *range, "LOW-HIGH, the serials the header accepts")
                    ->required();
                auto reissue = CommandState<bool>(false);
                command.add_flag("--reissue", *reissue,
                                 "also issue a card that already is genuine (it loses its type, "
                                 "password and data)");
                return [range, reissue](const ParseContext&) {
                    std::string error;
                    const auto serials = ParseSerialRange(*range, error);
                    if (!serials) {
                        return UsageError(error);
                    }
                    return Ready("issue", [r = *serials, again = *reissue](Session& s, Output& o) {
                        return RunIssue(s, o, r.first, r.second, again);
                    });
                };
            },
        },
    };
}

}  // namespace tq::tool
