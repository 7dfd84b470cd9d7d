// tqcard backup FILE: the raw card, through the tool's own whole-card read,
// into a new card file that tqsim --card, dump and info --dump take.

#include <cstring>

#include "card/card_image.h"
#include "card/layout.h"
#include "card_dump.h"
#include "card_file.h"
#include "field_commands.h"
#include "link/transfers.h"
#include "port_check.h"
#include "terminal.h"
#include "text_format.h"

namespace tq::tool {

int RunBackup(Session& session, Output& out, const std::string& path) {
    if (session.pendingEdits) {
        out.Note("the backup reads the card itself: edits not written are dropped");
    }
    // The file first: a name that cannot be created costs no card read. It
    // is its owner's only, as a card holds the password in its trailers.
    cardfile::NewFile file;
    std::string error;
    bool exists = false;
    if (!file.Create(path, error, &exists)) {
        return out.Fail(
            exists ? path + " exists: a backup never replaces a file (choose a new name)" : error);
    }
    const auto fail = [&](const std::string& why) {
        file.Discard();
        return out.Fail(why);
    };
    // The library holds its port exclusively; the backup uses the tool's own link.
    session.Close();
    const ConnectionOptions& options = session.Options();
    std::uint8_t image[kCardImageBufferBytes] = {};
    ReaderResult result = 0;
    {
        ProgressLine progress("reading the card");
        ReaderResult probe = 0;
        if (!link::RunOnOwnLink(options, {}, [&] {
                probe = link::ProbeStationOne();
                if (probe == reader_result::Success) {
                    result = ReadWholeCard(image);
                }
            })) {
            return fail(OpenFailure(options, {1, ""}));
        }
        if (probe != reader_result::Success) {
            return fail(OpenFailure(options, {2, ""}));
        }
    }
    out.Field("reader_result", result, "reader result");
    if (result != reader_result::Success) {
        return fail(
            "reading the card: no card on the reader, or it was not read whole "
            "(reader result " +
            std::to_string(result) + ")");
    }
    // The form follows the name: raw bytes, or the .eml / .json text forms.
    cardfile::CardBytes card{};
    std::memcpy(card.data(), image, card.size());
    if (!file.Write(cardfile::Encode(card, cardfile::FormatOfPath(path)), error)) {
        return out.Fail(error);
    }
    const std::uint32_t serial =
        static_cast<std::uint32_t>(image[0]) | static_cast<std::uint32_t>(image[1]) << 8 |
        static_cast<std::uint32_t>(image[2]) << 16 | static_cast<std::uint32_t>(image[3]) << 24;
    out.Field("file", path, "card file");
    out.Field("serial", serial, "serial", Format("%u (0x%08X)", serial, serial));
    out.Field("bytes", kCardBytes, "bytes");
    out.Line("card saved (key A as the reader returns it); see it with `tqcard dump " + path + "`");
    return out.Finish(kExitOk);
}

std::string RefusalFromTheBytes(Session& session) {
    session.Close();
    const ConnectionOptions& options = session.Options();
    std::uint8_t image[kCardImageBufferBytes] = {};
    {
        ProgressLine progress("reading the card's bytes to tell why");
        bool read = false;
        if (!link::RunOnOwnLink(options, {},
                                [&] {
                                    read = link::ProbeStationOne() == reader_result::Success &&
                                           ReadWholeCard(image) == reader_result::Success;
                                }) ||
            !read) {
            return "";
        }
    }
    CardBytes card{};
    std::memcpy(card.data(), image, card.size());
    // A header never written leaves the transport key B (FF) in both halves.
    bool blank = true;
    for (const int block : {trailer::HeaderLow, trailer::HeaderHigh}) {
        for (int i = 0; i < 6; ++i) {
            blank = blank && card[kBlockBytes * block + kTrailerKeyB + i] == 0xFF;
        }
    }
    if (blank) {
        return "the card holds no issued header (a blank card): `issue --range LOW-HIGH` issues "
               "it for a serial range that holds its serial";
    }
    const DumpAnalysis analysis = AnalyseDump(card);
    if (analysis.readable) {
        return "";  // the bytes look right: the refusal lies elsewhere
    }
    return "from the card's bytes: " + analysis.readVerdict +
           " (`backup FILE` then `dump FILE` shows each block)";
}

}  // namespace tq::tool
