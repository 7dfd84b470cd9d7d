// The sector trailers: type and password read and written straight, and the
// clear that resets both.

#include <algorithm>
#include <cstring>
#include <memory>

#include <CLI/CLI.hpp>

#include "card/card_image.h"
#include "card/issuing.h"
#include "card/layout.h"
#include "command_support.h"
#include "command_table.h"
#include "link/transfers.h"
#include "link_access.h"
#include "signals.h"
#include "terminal.h"
#include "text_codec.h"

namespace tq::tool {
namespace {

int RunTrailerType(Session&, Output& out) {
    unsigned char type = 0;
    const short result = TQReadCardType(&type);
    return ReportType(out, result, type, "type (from the trailer)",
                      "reading the type from the trailer");
}

// The password goes out only when the read returned 0, through PasswordField, which masks it
// unless the style shows passwords. Report comes last in either case, since it ends the command
// and sets the exit code.
int RunTrailerPassword(Session&, Output& out) {
    char password[TQ_PASSWORD_SIZE] = {};
    const short result = TQReadCardPassword(password);
    if (result == 0) {
        PasswordField(out, "password", FieldText(password, sizeof password));
    }
    return Report(out, result, "reading the password from the trailers");
}

// Expects arguments the setup has already checked: `code` from ParseTypeCode, and `gbk` as card
// bytes from CardText, held to kPasswordTrailerBytes. The write goes straight to the trailers and
// leaves the card image as it was.
int RunWriteTypePassword(const Session& session, Output& out, std::uint8_t code,
                         const std::string& gbk) {
    char password[TQ_PASSWORD_SIZE] = {};
    // The array starts as zeros, so a shorter password is zero-padded: 4 bytes fill the first four
    // places and the rest stay 0. The min keeps the copy within the array.
    std::memcpy(password, gbk.data(), std::min(gbk.size(), sizeof password));
    short result = 0;
    {
        // The hold lasts for the library call only; the inner block ends it before anything is
        // printed.
        const HoldSignals hold;
        result = TQWriteCardTypeAndPassword(code, password);
    }
    if (result == 0) {
        out.Field("type", code, "type written", TypeText(code));
    }
    if (result == 0 && session.imageMayBeHeld) {
        out.Note(
            "a card image read earlier in this session still holds the old type and "
            "password: read the card again before editing it");
    } else if (WriteMayHaveBegun(QueryStatus().code)) {
        // Both trailer reads are named because this write covers both values, and either may have
        // been changed.
        NoteUnknownWrite(out, "tqcard trailer-type; tqcard trailer-password");
    }
    return Report(out, result, "writing type and password");
}

// Zeros the data area and writes data length 0, through the tool's own link
// (no export writes a data area of length 0). The length goes first: cut
// off after it, the card reads as one without data, never as a damaged
// record. Returns "" or what failed.
std::string WipeDataArea(Session& session) {
    session.Close();  // the library holds its port exclusively
    const ConnectionOptions& options = session.Options();
    std::string failure;
    // Failures come back by two ways: the lambda sets `failure` when a step on the open link
    // fails, while a false return means that the link itself was not had, which is answered after
    // the call.
    if (!link::RunOnOwnLink(options, {}, [&] {
            std::uint8_t buffer[kFrameBufferSize] = {};
            if (link::ProbeStationOne() != reader_result::Success) {
                failure = OpenFailure(options, {2, ""});
            } else if (const ReaderResult read = ReadSerialRetried(buffer);
                       read != reader_result::Success) {
                failure = "reading the serial failed (reader result " + std::to_string(read) + ")";
            } else {
                // The serial has to be taken out now: the same buffer is zeroed below and reused
                // for each block, and the trailer is built from the serial.
                const std::uint32_t serial = LoadU32(buffer);
                const std::uint8_t noHeader[issuing::kStoredHeaderBytes] =
                    {};  // not used for this trailer
                // Taken after the two reads, so that the hold spans the length trailer and all the
                // zero blocks as one stretch, and the reads stay outside it.
                const HoldSignals hold;
                std::memset(buffer, 0, sizeof buffer);
                // A frame is the block number in byte 0 followed by the block's contents from byte
                // 1, which is why the trailer is built at `buffer + 1`.
                buffer[0] = trailer::LengthAndCheck;
                issuing::BuildIssuedTrailer(trailer::LengthAndCheck, noHeader, serial, buffer + 1);
                ReaderResult r = WriteBlockRetried(buffer);
                // The result of the length write is the loop's first condition: if that write
                // failed, no data block is touched. The first block to fail ends the loop in the
                // same way.
                for (int index = 0; r == reader_result::Success && index < kDataBlockCount;
                     ++index) {
                    // Needed on the first pass at least, where the buffer still holds the trailer
                    // just written; without it those bytes would go into a data block.
                    std::memset(buffer, 0, sizeof buffer);
                    buffer[0] = static_cast<std::uint8_t>(DataBlockNumber(index));
                    r = WriteBlockRetried(buffer);
                }
                if (r != reader_result::Success) {
                    // Byte 0 still names the block that failed, because the loop stops before it
                    // fills in the next number. A failure at the third data block thus reports
                    // DataBlockNumber(2).
                    failure = "writing block " + std::to_string(buffer[0]) +
                              " failed (reader result " + std::to_string(r) +
                              "): the data length is 0 once block 11 was written, "
                              "zeros only partly written; run `clear --wipe` again";
                }
            }
        })) {
        return OpenFailure(options, {1, ""});
    }
    return failure;
}

// Clears through the library, reading the card first if the library asks for it, and then zeros
// the data area over the tool's own link if `wipe` is set. The wipe follows only a clear that
// succeeded, so a failed clear leaves the data blocks to the library's report.
int RunClear(Session& session, Output& out, bool wipe) {
    short result = 0;
    {
        const HoldSignals hold;
        result = TQClearCard();
    }
    bool readFirst = false;
    if (result == TQ_STATUS_CARD_NOT_READY) {
        // The clear needs the card in the card image: read it, then clear.
        readFirst = true;
        short read = 0;
        {
            ProgressLine progress("reading the card");
            read = TQReadCard();
        }
        // A failed read ends the command here, before the second clear is tried, and is reported
        // as the read's failure and not the clear's.
        if (read != 0) {
            session.pendingEdits = false;
            return Report(out, read, "reading the card before clearing it");
        }
        // A second hold, as the first ended with its block; the read between the two runs without
        // one.
        const HoldSignals hold;
        result = TQClearCard();
    }
    // Dropped whatever the clear returned, so edits made before this command no longer count as
    // waiting to be written.
    session.pendingEdits = false;
    if (out.Json()) {
        out.Doc()["read_first"] = readFirst;
    }
    if (result == 0 && wipe) {
        std::string failure;
        {
            ProgressLine progress("zeroing the data area");
            // This closes the session, so the outcome is reported by Finish or Fail directly:
            // Report would query the library, which had no part in the wipe.
            failure = WipeDataArea(session);
        }
        if (out.Json()) {
            out.Doc()["wiped"] = failure.empty();
        }
        // The command fails although the clear itself went through, so the line before the failure
        // says what is already on the card.
        if (!failure.empty()) {
            out.Line("type 0 and the default password written; the data area was not wiped");
            return out.Fail("wiping the data area: " + failure);
        }
        out.Line("card cleared: type 0, the default password, and zeros over the data area");
        return out.Finish(kExitOk);
    }
    if (result == 0) {
        out.Line(
            "card cleared: type 0 and the default password; the data blocks are kept (the last "
            "holder's record stays readable to a tool): `clear --wipe` zeros them");
    } else if (WriteMayHaveBegun(QueryStatus().code)) {
        NoteUnknownWrite(out, "tqcard trailer-type");
    }
    return Report(out, result, "clearing the card");
}

// The words as typed. `type` is text because a code or a letter is accepted; the build turns it
// into a code.
struct TypePasswordArgs {
    std::string type;
    std::string password;
    std::string passwordFile;
};

}  // namespace

std::vector<CommandEntry> TrailerCommands() {
    return {
        WithoutImage(LibraryCommand("trailer-type", "The card type, read straight from its trailer",
                                    {"trailer-type", "the type, read straight from its trailer"},
                                    RunTrailerType)),
        WithoutImage(
            LibraryCommand("trailer-password", "The password, read straight from its trailers",
                           {"trailer-password", "the password, read straight from its trailers"},
                           RunTrailerPassword)),
        {
            .name = "write-type-password",
            .summary = "Write type and password straight into their trailers",
            .help = {{"write-type-password TYPE PASSWORD|--password-file FILE",
                      "write type and password straight into their trailers"}},
            .reader = ReaderUse::Library,
            .image = ImageUse::None,
            .question = "Write a new type and password to{card}?",
            .setup = [](CLI::App& command) -> Build {
                auto in = CommandState<TypePasswordArgs>();
                command.add_option("TYPE", in->type, "type code or letter")->required();
                // PASSWORD is not marked required, since --password-file may stand in for it. The
                // two option pointers are kept so that PasswordArgument can count which was given;
                // the bound strings could not tell an empty password from a missing one.
                CLI::Option* password =
                    command.add_option("PASSWORD", in->password, "password, max. 11 bytes");
                CLI::Option* file = AddPasswordFileOption(&command, in->passwordFile);
                return [in, password, file](const ParseContext& context) {
                    std::string error;
                    const auto code = ParseTypeCode(in->type, TypeUse::TrailerWrite, error);
                    if (!code) {
                        return UsageError(error);
                    }
                    const auto given =
                        PasswordArgument(in->password, password, file, context.inSession, error);
                    if (!given) {
                        return UsageError(error);
                    }
                    const auto text =
                        CardText(*given, kPasswordTrailerBytes, "the password", error, true);
                    if (!text) {
                        return UsageError(error);
                    }
                    // Code and password are copied into the function because it runs after
                    // ParseCommand has returned, when `in` is already back to its setup values.
                    return Ready("write-type-password",
                                 [c = *code, t = *text](Session& s, Output& o) {
                                     return RunWriteTypePassword(s, o, c, t);
                                 });
                };
            },
        },
        {
            .name = "clear",
            .summary =
                "Reset the card to type 0 and the default password (reads it first when this "
                "session has not); the data blocks, and so the last holder's record, are kept "
                "unless --wipe",
            .help = {{"clear [--wipe]",
                      "reset type and password (reads the card first if needed); the data\n"
                      "blocks are kept: --wipe also zeros them and the data length"}},
            .reader = ReaderUse::Library,
            .question = "Reset{card} to type 0 and the default password?",
            .setup = [](CLI::App& command) -> Build {
                auto wipe = CommandState<bool>(false);
                command.add_flag("--wipe", *wipe,
                                 "also write zeros over the data area and its length (for a "
                                 "card handed back: no record of its holder stays on it)");
                return [wipe](const ParseContext&) {
                    // The flag is copied for the same reason: read through `wipe` at run time, it
                    // would be false again.
                    return Ready(*wipe ? "clear --wipe" : "clear",
                                 [w = *wipe](Session& s, Output& o) { return RunClear(s, o, w); });
                };
            },
        },
    };
}

}  // namespace tq::tool
