// The sector trailers: type and password read and written straight, and the
// clear that resets both.

#include <algorithm>
#include <cstring>
#include <memory>

#include <CLI/CLI.hpp>

#include "command_support.h"
#include "command_table.h"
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

int RunTrailerPassword(Session&, Output& out) {
    char password[TQ_PASSWORD_SIZE] = {};
    const short result = TQReadCardPassword(password);
    if (result == 0) {
        PasswordField(out, "password", FieldText(password, sizeof password));
    }
    return Report(out, result, "reading the password from the trailers");
}

int RunWriteTypePassword(const Session& session, Output& out, std::uint8_t code,
                         const std::string& gbk) {
    char password[TQ_PASSWORD_SIZE] = {};
    std::memcpy(password, gbk.data(), std::min(gbk.size(), sizeof password));
    const short result = TQWriteCardTypeAndPassword(code, password);
    if (result == 0) {
        out.Field("type", code, "type written", TypeText(code));
    }
    if (result == 0 && session.imageMayBeHeld) {
        out.Note(
            "a card image read earlier in this session still holds the old type and "
            "password: read the card again before editing it");
    }
    return Report(out, result, "writing type and password");
}

int RunClear(Session& session, Output& out) {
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

struct TypePasswordArgs {
    std::string type;
    std::string password;
    std::string passwordFile;
};

}  // namespace

std::vector<CommandEntry> TrailerCommands() {
    return {
        LibraryCommand("trailer-type", "The card type, read straight from its trailer",
                       {"trailer-type", "the type, read straight from its trailer"},
                       RunTrailerType),
        LibraryCommand("trailer-password", "The password, read straight from its trailers",
                       {"trailer-password", "the password, read straight from its trailers"},
                       RunTrailerPassword),
        {
            .name = "write-type-password",
            .summary = "Write type and password straight into their trailers",
            .help = {{"write-type-password TYPE PASSWORD|--password-file FILE",
                      "write type and password straight into their trailers"}},
            .reader = ReaderUse::Library,
            .question = "Write a new type and password to{card}?",
            .setup = [](CLI::App& command) -> Build {
                auto in = std::make_shared<TypePasswordArgs>();
                command.add_option("TYPE", in->type, "type code or letter")->required();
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
                    return Ready("write-type-password",
                                 [c = *code, t = *text](Session& s, Output& o) {
                                     return RunWriteTypePassword(s, o, c, t);
                                 });
                };
            },
        },
        LibraryCommand(
            "clear",
            "Reset the card to type 0 and the default password (reads it first when this session "
            "has not)",
            {"clear", "reset type and password (reads the card first if needed)"}, RunClear,
            "Reset{card} to type 0 and the default password?"),
    };
}

}  // namespace tq::tool
