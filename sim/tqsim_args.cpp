/*
 * Turns the command line into an Args record and supplies the help text. Parsing runs in three
 * stages: a scan rewrites argv as plain option and value words and stops at the first argument it
 * doesn't accept; CLI11 parses those words, and each option's callback stores its value straight
 * into the caller's Args; last come the rules that span several options. The stages must run in
 * that order, because the last one reads what the callbacks stored. A failure in any stage ends
 * parsing with a single message.
 */
#include "tqsim_args.h"

#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <CLI/CLI.hpp>

namespace tq::sim {
namespace {

// Written by hand rather than by CLI11's formatter: its layout and wording
// are what the man page and the scripts that read it know.
const char kHelpBeforeFaultItems[] = R"(Usage: tqsim [OPTIONS]

Plays a card reader/writer module on a new pseudo-terminal (pty), holding one
1K card (1024 bytes, 64 blocks of 16). A host program opens the pty as its
serial port. The pty's path (/dev/pts/N) is printed on stdout as the first
line; messages and the trace go to stderr.

Card
  --card FILE        put the card from FILE on the reader: a raw dump of
                     exactly 1024 bytes in block order, 64 lines of 32 hex
                     digits (.eml) or a JSON document of the blocks (.json).
                     After every command that writes the card, FILE is
                     replaced with the new contents in the same form
                     (temporary file, then rename), and at exit. A new file
                     is private (0600); an existing one keeps its mode; a
                     symlink is refused unless --read-only (give the file).
  --format FORMAT    raw, eml or json for --card, --out and 'save' (default:
                     by the file's extension, raw for any other)
  --read-only        never write the card back to FILE
  --no-card          start with the reader empty (with --card, the card is in
                     hand and 'insert' puts it on). Without --card or
                     --no-card a blank card is on the reader (serial
                     0x4D3C2B1A, keys FF..FF, transport access bits), not saved.
  --show-key-a       reads give the trailers' key A as stored; by default key
                     A reads back as six zero bytes, as on a real card (the
                     card and its file keep the real key either way)

New cards (written to a file; no pty is opened)
  --new-card SERIAL  make a genuine card of the deployment this program was
                     built with: block 0 holds SERIAL, the encrypted
                     serial-range header goes into trailers 3 and 7
  --range LOW-HIGH   the serials the header accepts (must hold SERIAL to read)
  --out FILE         where the 1024-byte dump goes (refused if it exists)
  --force            replace an existing FILE
  --type CODE        a card type code with a letter (default: 0, a fresh card)
  --data1 FIELDS     store a data-1 record in the data area: FIELDS is a
                     comma-separated list of text1=..,text2=.., .. text8=..,
                     byte=N, head=N (the head value); needs a type other than 0
                     (default 1 when --data1 is given)
  Example: tqsim --new-card 20240001 --range 20240000-20249999 --out card.bin

Module
  --station N        station byte the module answers to (default 1)
  --baud N           wire pacing, 10 bits a byte (default 115200; 0 = none).
                     A whole-card read takes about 1.07 s at 9600 baud.
  --strict-baud      hear nothing the host sends while it has set its port to
                     another rate than --baud, as on a real line
  --turnaround MS    time between a request and its answer (default 2)
  --not-ready N      status byte of card commands while no card is on the
                     reader (default 243 = 0xF3); probe (E0) and beep (E5)
                     still succeed
  --fault FAULT      make the module misbehave; may be given more than once
                     (see FAULTS)

Port and scripts
  --link PATH        also make PATH a symlink to the pty, for instance a Wine
                     COM port; an existing symlink is replaced, anything else
                     refused. Removed at exit.
  --cooked           leave the pty in its default (cooked) mode, as a fresh
                     serial device is, instead of making it raw: the host
                     must configure the line itself
  --print-path       print the pty path on stdout and flush (always done; the
                     flag is accepted for scripts that spell it out)
  --ready-file PATH  once the pty is ready, write its path into PATH (with a
                     temporary file and a rename); removed at exit
  --trace            trace every frame on stderr: time, direction, decoded
                     command and status, hex bytes; key A, key B and the
                     password bytes of trailers are shown as **
  --trace-secrets    trace those bytes too
  --control          read control commands from stdin even when it is not a
                     terminal (by default only a terminal is read)
  --no-control       never read stdin
  -h, --help         this text
  --version          the version of tqsim

tqsim stops on Ctrl-C, SIGTERM, SIGHUP or 'quit': it removes the link and the
ready file and writes the card back.

Control commands (one per line on stdin)
  remove             take the card off the reader
  insert [FILE]      put the card back on, or the card from FILE (changes
                     are then written back to FILE)
  fault FAULT        add a fault
  faults             list the active faults
  clear-faults       remove all faults
  save FILE          write the card to FILE
  status             card, faults and counters
  clear              reset the counters
  help               this list
  quit               stop tqsim

Faults
  FAULT is [COMMAND:]ITEM[:ITEM...]. COMMAND is a command byte in hex (E3) or
  'any' (the default). Numbers are decimal or 0x-hex.
)";

// After the fault items, which FaultItemsHelp() lists from the parser's table.
const char kHelpAfterFaultItems[] = R"(
Examples
  Linux host; the library's COM port N is the device named by TQCARD_COM<N>:
    tqsim --card card.bin               # prints, say, /dev/pts/7
    TQCARD_COM5=/dev/pts/7 ./my-host    # the host opens COM5

  The same from a script:
    tqsim --card card.bin --ready-file /tmp/tqsim.ready &
    while [ ! -s /tmp/tqsim.ready ]; do sleep 0.1; done
    TQCARD_COM5=$(cat /tmp/tqsim.ready) ./my-host; kill %1

  Windows host under Wine; a COM port is a symlink in the prefix
  (WINEPREFIX defaults to ~/.wine):
    tqsim --card card.bin --link "$WINEPREFIX/dosdevices/com5"
    wine my-host.exe                    # the host opens COM5

  Faults:
    tqsim --fault E3:status=243:count=3   # three failed block reads
    tqsim --fault ED:late=200             # whole-card read answered too late
    tqsim --fault F2:chunk=5:status=241   # card write fails at sector 5
    tqsim --fault any:noanswer:count=1    # the first request goes unanswered
    tqsim --fault remove-after=10         # card taken away after 10 requests
)";

// Accepts a whole number from 0 to `max` inclusive and writes `*value` only on success. Base 0
// lets the prefix choose the base, so "0x10" gives 16 while "010" gives 8.
bool ParseUnsigned(const std::string& text, std::uint32_t max, std::uint32_t* value) {
    // strtoull would read an empty string as 0 with nothing left over, and it accepts signs:
    // "-18446744073709551615" would wrap round to 1 and pass the range test.
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    // strtoull sets errno on overflow but doesn't clear it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    char* end = nullptr;
    // The wider type keeps the range test honest: "4294967296" is compared with `max` as it
    // stands, before the cast that would cut it to 0.
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // Text left after the digits, as in "12x", leaves `end` short of the terminator. Text with no
    // digits leaves `end` at its start, which fails the same test.
    if (errno != 0 || *end != '\0' || v > max) {
        return false;
    }
    *value = static_cast<std::uint32_t>(v);
    return true;
}

// Splits at the first dash, so "20240000-20249999" gives that pair. "-5" fails on its empty low
// part, and "1-2-3" fails because the high part "2-3" isn't a number. The order of the two bounds
// isn't tested here; the check on --range does that.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ParseRange(const std::string& text) {
    const std::size_t dash = text.find('-');
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    // The test for a missing dash must come first: with npos both substr calls would return the
    // whole text, and "5" would pass as the range 5-5.
    if (dash == std::string::npos || !ParseUnsigned(text.substr(0, dash), 0xFFFFFFFFu, &low) ||
        !ParseUnsigned(text.substr(dash + 1), 0xFFFFFFFFu, &high)) {
        return std::nullopt;
    }
    return std::make_pair(low, high);
}

// A check whose message CLI11 puts after the option's name ("--baud: ...").
CLI::Validator Check(std::function<std::string(const std::string&)> why) {
    // CLI11 takes an empty string as a pass and anything else as the error text. `why` is captured
    // by value because the validator outlives this call.
    return CLI::Validator([why](std::string& text) { return why(text); }, "");
}

// Only tests the text; the parsed number is dropped, and AddNumber's callback parses it again.
CLI::Validator NumberUpTo(std::uint32_t max) {
    return Check([max](const std::string& text) {
        std::uint32_t value = 0;
        return ParseUnsigned(text, max, &value)
                   ? std::string()
                   : "'" + text + "' is not a number from 0 to " + std::to_string(max);
    });
}

// Every value option takes the next argument whatever it looks like, as the
// hand-written parser did; a later one wins, and each is checked (and, with
// trigger_on_parse, carried out) where it stands, so the first bad argument
// is the one reported.
CLI::Option* AddText(CLI::App& app, const char* name, std::function<void(const std::string&)> set) {
    return app.add_option_function<std::string>(name, std::move(set))->trigger_on_parse();
}

// `max` goes to both the check and the callback, so the two agree on what is valid. CLI11 runs the
// check before the callback, and `set` therefore sees only numbers in range.
CLI::Option* AddNumber(CLI::App& app, const char* name, std::uint32_t max,
                       std::function<void(std::uint32_t)> set) {
    return AddText(app, name,
                   [max, set](const std::string& text) {
                       std::uint32_t value = 0;
                       ParseUnsigned(text, max, &value);  // the check has passed
                       set(value);
                   })
        ->check(NumberUpTo(max));
}

// An option made here expects no value, which is how the scan in ParseArgs tells flags from
// options made by AddText or AddNumber.
CLI::Option* AddFlag(CLI::App& app, const char* name, std::function<void()> set) {
    return app.add_flag_callback(name, std::move(set))->trigger_on_parse();
}

// CLI11's words for a missing value in ours; the other errors are our checks'.
std::string Retell(const CLI::ParseError& error) {
    // Errors from our own checks pass through unchanged, already in their final wording.
    const std::string text = error.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) == nullptr) {
        return text;
    }
    // Keeps the option's name, which stands before the first colon, so a mismatch on --card
    // becomes "--card needs a value". This arises when a value option is the last argument and the
    // scan has passed on its name alone.
    return text.substr(0, text.find(':')) + " needs a value";
}

}  // namespace

// The text is joined once, on the first call, and kept in a static string, so the returned pointer
// stays valid and the caller must not free it.
const char* HelpText() {
    static const std::string help =
        std::string(kHelpBeforeFaultItems) + FaultItemsHelp() + kHelpAfterFaultItems;
    return help.c_str();
}

// Returns false with `*error` set on the first mistake. The callbacks write as they go, so `*args`
// may then be partly filled. Fields of options not given keep the values the caller put there.
// --help and --version only set a field, and the later rules still apply to the rest of the line.
bool ParseArgs(int argc, char** argv, Args* args, std::string* error) {
    CLI::App app{"", "tqsim"};
    // CLI11 starts with its own -h,--help; it must be removed before the same names are added
    // below, or adding them would throw.
    app.set_help_flag();  // the help text is HelpText(), printed by the caller
    // Options copy these defaults when they are created, so this must come before the first option
    // is added.
    app.option_defaults()->take_last();

    AddFlag(app, "-h,--help", [args] { args->help = true; });
    AddFlag(app, "--version", [args] { args->version = true; });

    AddText(app, "--card", [args](const std::string& v) { args->cardFile = v; });
    // The name is parsed twice: the check rejects an unknown one, so the callback stores only a
    // recognised format.
    AddText(app, "--format", [args](const std::string& v) {
        args->format = cardfile::ParseFormatName(v);
    })->check(Check([](const std::string& v) {
        return cardfile::ParseFormatName(v) ? std::string() : "'" + v + "' is not raw, eml or json";
    }));
    AddFlag(app, "--no-card", [args] { args->noCard = true; });
    AddFlag(app, "--read-only", [args] { args->readOnly = true; });
    AddFlag(app, "--show-key-a", [args] { args->showKeyA = true; });

    AddText(app, "--link", [args](const std::string& v) { args->linkPath = v; });
    AddText(app, "--ready-file", [args](const std::string& v) { args->readyFile = v; });
    AddNumber(app, "--baud", 4000000, [args](std::uint32_t v) { args->baud = v; });
    AddFlag(app, "--strict-baud", [args] { args->strictBaud = true; });
    AddNumber(app, "--turnaround", 60000, [args](std::uint32_t v) { args->turnaroundMs = v; });
    // The limit of 255 is what makes the cast to one byte lossless, here and for --not-ready.
    AddNumber(app, "--station", 255,
              [args](std::uint32_t v) { args->station = static_cast<std::uint8_t>(v); });
    AddNumber(app, "--not-ready", 255,
              [args](std::uint32_t v) { args->notReady = static_cast<std::uint8_t>(v); });
    // The callback runs once for each --fault, so two of them add two entries in the order given,
    // although other options keep just their last value.
    AddText(app, "--fault", [args](const std::string& v) {
        Fault fault;
        std::string why;
        if (!ParseFault(v, &fault, &why)) {
            // Thrown inside app.parse, so it reaches the catch below like any failed check, and
            // nothing is added to the list.
            throw CLI::ValidationError(why);  // already names the fault
        }
        args->faults.push_back(fault);
    });
    AddFlag(app, "--trace", [args] { args->trace = true; });
    AddFlag(app, "--cooked", [args] { args->cooked = true; });
    AddFlag(app, "--trace-secrets", [args] {
        args->trace = true;
        args->traceSecrets = true;
    });
    AddFlag(app, "--print-path", [] {});  // the path is always printed
    // --control and --no-control write the same field in command-line order, so the later one
    // wins.
    AddFlag(app, "--control", [args] { args->control = 1; });
    AddFlag(app, "--no-control", [args] { args->control = 0; });

    AddNumber(app, "--new-card", 0xFFFFFFFFu, [args](std::uint32_t v) { args->newCardSerial = v; });
    AddText(app, "--range", [args](const std::string& v) {
        args->range = ParseRange(v);
    })->check(Check([](const std::string& v) {
        // Equal bounds pass, so 5-5 is a range of one serial, while 9-5 is refused.
        const auto range = ParseRange(v);
        if (!range) {
            return "'" + v + "' is not LOW-HIGH";
        }
        return range->first > range->second ? "the range is upside down (" + v + ")"
                                            : std::string();
    }));
    AddText(app, "--out", [args](const std::string& v) { args->outFile = v; });
    AddNumber(app, "--type", 255, [args](std::uint32_t v) { args->typeCode = v; });
    AddText(app, "--data1", [args](const std::string& v) { args->data1Fields = v; });
    AddFlag(app, "--force", [args] { args->force = true; });

    // The words CLI11 is given: tqsim's arguments as they always read. A
    // value is the next argument whatever it looks like, and "--opt=" an
    // empty value; everything that is not an option of tqsim (a lone "--",
    // "-hx", a word) is refused where it stands, and a flag refuses "=...",
    // where CLI11 would take the end of the options, combined short flags,
    // extra arguments and "--flag=true". `stop` is the first such argument:
    // only what comes before it is parsed, so that it is reported after any
    // mistake before it, as every mistake is reported in the order given.
    std::vector<std::string> words;
    std::string stop;
    for (int i = 1; i < argc && stop.empty(); ++i) {
        const std::string arg = argv[i];
        // Only arguments starting with "--" are split at "=", and at the first one:
        // "--data1=text1=x" gives the value "text1=x". For "-h=1" the name stays whole and is
        // refused as unknown.
        const std::size_t eq = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
        const std::string name = arg.substr(0, eq);
        const bool optionLike = name.size() >= 2 && name[0] == '-' && name != "--";
        const CLI::Option* option = optionLike ? app.get_option_no_throw(name) : nullptr;
        if (option == nullptr) {
            stop = "unknown option '" + name + "'";
        } else if (option->get_items_expected_min() == 0) {
            if (eq != std::string::npos) {
                stop = name + " takes no value";
            } else {
                words.push_back(name);
            }
        } else if (eq != std::string::npos) {
            words.push_back(name);
            // The value becomes a word of its own, so "--baud=9600" and "--baud 9600" reach CLI11
            // alike.
            words.push_back(arg.substr(eq + 1));
        } else {
            words.push_back(name);
            if (i + 1 < argc) {
                // Advancing `i` keeps the value from being scanned as an option: "--card --trace"
                // names a file "--trace".
                words.push_back(argv[++i]);
            }
        }
    }
    std::reverse(words.begin(), words.end());  // CLI11 takes them last first
    try {
        app.parse(words);
    } catch (const CLI::ParseError& e) {
        *error = Retell(e);
        return false;
    }
    // Reached only when everything before the refused argument parsed well: "--baud x foo" reports
    // the baud rate, "foo --baud x" reports foo.
    if (!stop.empty()) {
        *error = stop;
        return false;
    }

    const bool creating = args->newCardSerial.has_value();
    if (creating && (!args->range || args->outFile.empty())) {
        *error = "--new-card needs --range LOW-HIGH and --out FILE";
        return false;
    }
    if (creating && *args->newCardSerial == 0) {
        // The library keeps serial 0 for "no card image": every edit of such
        // a card would fail.
        *error =
            "--new-card 0: serial 0 is what the library keeps for \"no card image\", so "
            "a card of serial 0 could never be edited; give a serial from 1";
        return false;
    }
    // The reverse of the rule above: options that describe a new card are refused without
    // --new-card. An empty file name counts as not given.
    if (!creating && (args->range || !args->outFile.empty() || args->typeCode ||
                      !args->data1Fields.empty() || args->force)) {
        *error = "--range, --out, --type, --data1 and --force go with --new-card";
        return false;
    }
    // Tested after parsing, so --read-only may stand before or after --card.
    if (args->readOnly && args->cardFile.empty()) {
        *error = "--read-only needs --card FILE";
        return false;
    }
    return true;
}

}  // namespace tq::sim
