// The card image: the session's copy of the card, read, edited by the
// setters and written back.

#include <memory>

#include <CLI/CLI.hpp>

#include "card_read.h"
#include "command_support.h"
#include "command_table.h"
#include "errors.h"
#include "field_commands.h"
#include "signals.h"
#include "terminal.h"
#include "text_codec.h"
#include "text_format.h"

namespace tq::tool {
namespace {

// The card image setters promise that `write` stores the edit, but a write
// refuses an image without data (status 6): a fresh or type-0 card, whose read
// loads no data area. After a successful set: what `write` will do with it.
std::string WhatWriteDoes(Output& out) {
    // Called by the setters after a successful set. The returned phrase goes in brackets into the
    // setter's own result line, while the advice goes out as a separate note.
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
    // In a script or shell session the same status gets no hint from here, since the image there
    // outlives the command and a read can still come first.
    if (result == TQ_STATUS_NO_DATA && session.oneShot) {
        out.Note(
            "the card image lives in this process only: read, edit and write the card in "
            "one `tqcard script` or `tqcard shell` session");
    }
}

// Replaces the session's image with the card's content. When the library calls the card invalid,
// two further steps find out why: CardAnswers separates a missing card from a refused one, and for
// the latter RefusalFromTheBytes looks at the raw bytes.
int RunRead(Session& session, Output& out) {
    if (session.pendingEdits) {
        out.Note("reading the card dropped edits that were not written");
    }
    short result = 0;
    {
        // The inner scope ends the progress line before any result is printed.
        ProgressLine progress("reading the card");
        result = ReadCardImage();
    }
    // Cleared whatever the result, to match the note above: after a failed read the edits count as
    // dropped too.
    session.pendingEdits = false;
    if (result == 0) {
        out.Line("card read into the session's card image");
        NoteIfSerialZero(out);
    }
    // The library calls a missing card invalid too (as Report tells); a card
    // that answers but is refused may show why in its bytes.
    const LibStatus status = QueryStatus();
    // Works on the status fetched right after the read, because the checks below use the reader
    // again and the messages must still tell of the read itself.
    if (result != 0 && status.code == TQ_STATUS_INVALID_CARD) {
        out.Status(status.code, status.message);
        if (!CardAnswers()) {
            if (out.Json()) {
                out.Doc()["card_present"] = false;
            }
            return out.Fail("reading the card: " + Describe(status) + ": no card on the reader");
        }
        // This closes the session to read over the tool's own link, so it comes last, after
        // everything needed from the library has been fetched. An empty answer means that the
        // bytes gave no reason, and then no note is made.
        if (const std::string why = RefusalFromTheBytes(session); !why.empty()) {
            out.Note(why);
        }
        return out.Fail("reading the card: " + Describe(status));
    }
    return Report(out, result, "reading the card");
}

int RunSerial(Session&, Output& out) {
    unsigned int serial = 0;
    const short result = TQGetSerial(&serial);
    if (result == 0) {
        // The last argument is the form for people: serial 258 shows as "258 (0x00000102)".
        out.Field("serial", serial, "serial", Format("%u (0x%08X)", serial, serial));
    }
    return Report(out, result, "reading the serial");
}

int RunTypeGet(Session&, Output& out) {
    unsigned char type = 0;
    const short result = TQGetCardType(&type);
    return ReportType(out, result, type, "type", "reading the card type");
}

int RunTypeSet(Session& session, Output& out, std::uint8_t code) {
    const short result = TQSetCardType(code);
    if (result == 0) {
        // Set only once the library has taken the edit. RunRead and RunBackup look at this flag to
        // warn that unwritten edits are lost.
        session.pendingEdits = true;
        out.Field("type", code, "card image type",
                  TypeText(code) + " (" + WhatWriteDoes(out) + ")");
    }
    HintNoImage(session, out, result);
    return Report(out, result, "setting the card type");
}

int RunPasswordGet(Session&, Output& out) {
    char password[TQ_PASSWORD_SIZE] = {};
    const short result = TQGetPassword(password);
    if (result == 0) {
        // Goes through PasswordField, not out.Field, because the password is masked unless
        // --show-password is given.
        PasswordField(out, "password", FieldText(password, sizeof password));
    }
    return Report(out, result, "reading the password");
}

// A text setter of the card image: `field` names it in the output.
int RunTextSet(Session& session, Output& out, short(TQ_API* set)(const char*),
               const std::string& gbk, const std::string& field) {
    // The setter gets a C string and so would stop at a zero byte; CardText has already refused
    // texts that hold one, so nothing is cut off.
    const short result = set(gbk.c_str());
    if (result == 0) {
        session.pendingEdits = true;
        // Names the field but not its new value, since this function also sets the password.
        out.Line(field + " set in the card image (" + WhatWriteDoes(out) + ")");
    }
    HintNoImage(session, out, result);
    return Report(out, result, "setting the " + field);
}

int RunOperatorGet(Session&, Output& out) {
    char text[TQ_OPERATOR_SIZE] = {};
    const short result = TQGetPublishOperator(text);
    if (result == 0) {
        const std::string_view gbk = FieldText(text, sizeof text);
        // The GBK bytes from the card are converted to UTF-8 for the field's value; the quoted
        // form is the text shown to people.
        out.Field("operator", GbkToUtf8(gbk), "publishing operator", Quoted(gbk));
    }
    return Report(out, result, "reading the publishing operator");
}

int RunWrite(Session& session, Output& out) {
    short result = 0;
    {
        ProgressLine progress("writing the card");
        // Signals are held for the length of this block, so that an interrupt does not end the
        // process with the card half written.
        const HoldSignals hold;
        result = TQWriteCard();
    }
    if (result == 0) {
        // A failed write leaves the flag set, so a later read still warns that edits are being
        // dropped.
        session.pendingEdits = false;
        out.Line("card written; the next command reads it anew");
    } else if (WriteMayHaveBegun(QueryStatus().code)) {
        // Once the write may have begun, the card can hold old blocks, new ones or a mix, so the
        // user is sent to read it again instead of being told that nothing changed.
        NoteUnknownWrite(out, "tqcard info");
    } else if (result == TQ_STATUS_NO_DATA) {
        out.Note(
            "a write needs a card image with data: read the card first; a fresh or type-0 "
            "card has no data to write, so give it a type and password with "
            "`write-type-password`, or a type with its record with `person set`");
    }
    // In a one-shot call without data this adds a second note to the one above: that one says what
    // a write needs, this one that the image ends with the process.
    HintNoImage(session, out, result);
    return Report(out, result, "writing the card");
}

int RunCardNumber(Session&, Output& out) {
    char number[TQ_CARD_NUMBER_SIZE] = {};
    const short result = TQReadCardNo(number);
    if (result == 0) {
        // Kept as a string, since a number would lose the leading zeros: serial 258 has the card
        // number 0000000258.
        out.Field("card_number", std::string(FieldText(number, kCardNumberDigits)), "card number");
    }
    return Report(out, result, "reading the card number");
}

// The value given to `set` and the set command, for the parse.
struct GetSet {
    // CLI11 writes here during the parse, so it has no meaning until then, and stays empty for
    // `get`.
    std::string value;
    // Owned by the parent command, not by this struct; its parsed() is how the builders tell `set`
    // from `get`.
    CLI::App* set = nullptr;
};

// A command with `get` (the default) and `set VALUE` of the card image.
std::shared_ptr<GetSet> AddGetSet(CLI::App& command, const char* valueName) {
    // The state lives on the heap because add_option keeps a reference to `value`, and both the
    // parse and the builder come after this function has returned.
    auto in = CommandState<GetSet>();
    const std::string name = command.get_name();
    // Zero subcommands are allowed so that the bare command, such as `type`, works as `get`.
    command.require_subcommand(0, 1);
    // The result is not kept: the builders only ask whether `set` was parsed, so `get` and no
    // subcommand take the same path.
    command.add_subcommand("get", "Show the " + name);
    in->set =
        command.add_subcommand("set", "Set the " + name + " in the card image (`write` stores it)");
    in->set->add_option(valueName, in->value, valueName)->required();
    return in;
}

}  // namespace

// Each command passes two stages. Its setup declares the arguments and returns a builder; the
// builder runs after the parse, checks the values, and returns either a usage error or a function
// to run with the session. A bad argument is thus refused before any of the Run functions above is
// called.
std::vector<CommandEntry> CardImageCommands() {
    return {
        LibraryCommand("read", "Read the whole card into the session's card image",
                       {"read", "read the whole card into the session's card image"}, RunRead),
        LibraryCommand("serial", "The card's serial number (reads the card if needed)",
                       {"serial", "the card's serial number (reads the card if needed)"},
                       RunSerial),
        {
            .name = "type",
            .summary = "The card type of the card image",
            .help = {{"type [get|set CODE]",
                      "the card type; set edits the card image (CODE: number or letter)"}},
            .reader = ReaderUse::Library,
            .setup = [](CLI::App& command) -> Build {
                auto in = AddGetSet(command, "CODE");
                return [in](const ParseContext&) {
                    if (!in->set->parsed()) {
                        return Ready("type get", RunTypeGet);
                    }
                    std::string error;
                    const auto code = ParseTypeCode(in->value, TypeUse::ImageWrite, error);
                    if (!code) {
                        return UsageError(error);
                    }
                    // The checked code is copied into the function, which runs after the builder
                    // and its local variables are gone.
                    return Ready("type set", [c = *code](Session& s, Output& o) {
                        return RunTypeSet(s, o, c);
                    });
                };
            },
        },
        {
            .name = "password",
            .summary = "The card password of the card image (max. 10 bytes)",
            .help = {{"password [get|set TEXT]",
                      "the card password (shown as ****** unless --show-password);\n"
                      "set --password-file FILE reads it from FILE (- for stdin)"}},
            .reader = ReaderUse::Library,
            .setup = [](CLI::App& command) -> Build {
                auto in = AddGetSet(command, "TEXT");
                CLI::Option* text = in->set->get_option("TEXT");
                // Undoes the `required` from AddGetSet, as the password may come from a file
                // instead; PasswordArgument then settles which source counts and reports an error
                // if it gets none it can use.
                text->required(false);
                auto file = CommandState<std::string>();
                CLI::Option* fileOption = AddPasswordFileOption(in->set, *file);
                return [in, text, fileOption](const ParseContext& context) {
                    if (!in->set->parsed()) {
                        return Ready("password get", RunPasswordGet);
                    }
                    std::string error;
                    const auto given =
                        PasswordArgument(in->value, text, fileOption, context.inSession, error);
                    if (!given) {
                        return UsageError(error);
                    }
                    // The last argument marks the text as secret, so an error about its length or
                    // characters does not repeat the password.
                    const auto gbk =
                        CardText(*given, kPasswordImageBytes, "the password", error, true);
                    if (!gbk) {
                        return UsageError(error);
                    }
                    return Ready("password set", [t = *gbk](Session& s, Output& o) {
                        return RunTextSet(s, o, TQSetPassword, t, "password");
                    });
                };
            },
        },
        {
            .name = "operator",
            .summary = "The publishing operator of the card image (max. 11 bytes)",
            .help = {{"operator [get|set TEXT]", "the publishing operator"}},
            .reader = ReaderUse::Library,
            .setup = [](CLI::App& command) -> Build {
                auto in = AddGetSet(command, "TEXT");
                return [in](const ParseContext&) {
                    if (!in->set->parsed()) {
                        return Ready("operator get", RunOperatorGet);
                    }
                    std::string error;
                    // Not marked as secret, so a refused operator is quoted in the error, unlike a
                    // password.
                    const auto gbk = CardText(in->value, kOperatorBytes, "the operator", error);
                    if (!gbk) {
                        return UsageError(error);
                    }
                    return Ready("operator set", [t = *gbk](Session& s, Output& o) {
                        return RunTextSet(s, o, TQSetPublishOperator, t, "publishing operator");
                    });
                };
            },
        },
        LibraryCommand("write", "Write the card image back to the card (about 2 s)",
                       {"write", "write the card image back to the card"}, RunWrite,
                       "Write the card image to{card}, replacing its data?"),
        WithoutImage(LibraryCommand("card-number", "The card number: the serial as ten digits",
                                    {"card-number", "the card number, ten digits"}, RunCardNumber)),
    };
}

}  // namespace tq::tool
