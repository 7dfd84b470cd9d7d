// tqsim: a card reader/writer module with one 1K card on a pseudo-terminal,
// so the library, the host tool and host programs can run without hardware.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tqcardreader_version.h"
#include "tqsim/control_line.h"
#include "tqsim/issued_card.h"
#include "tqsim/simulator.h"

namespace {

using tq::sim::CardBytes;
using tq::sim::Fault;
using tq::sim::Simulator;

const char kHelp[] = R"(Usage: tqsim [OPTIONS]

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
    noanswer         no answer; the request is not carried out
    late=MS          answer MS milliseconds late
    station=B        answer with station byte B
    badxor           corrupt the answer's XOR byte
    echo=B           echo command byte B instead (XOR made to fit)
    status=B         answer status B; unless B is 0xF0 nothing is done and
                     the data is zero
    truncate=N       send only the first N bytes of the answer
    extra=N          send N bytes 0x55 after the answer
    noise=N          send N bytes 0x55 before the answer
    pause=MS[@N]     stop MS milliseconds after answer byte N (default 4)
    chunk=K          (F2) the chunk of sector K and the rest of that write
                     are not written; acknowledged with status= (default
                     241) or, with noanswer, not at all
    count=N          only for the next N matching requests (chunk: N
                     whole-card writes); without it the fault stays
    remove-after=N   take the card away once N more requests (of COMMAND,
                     if given) have been answered; stands alone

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

const char kControlHelp[] =
    "commands: remove | insert [FILE] | fault FAULT | faults | clear-faults | save FILE | status "
    "| clear | help | quit\n";

struct Args {
    std::string cardFile;
    std::optional<tq::cardfile::Format> format;
    bool noCard = false;
    bool readOnly = false;
    bool showKeyA = false;
    std::string linkPath;
    std::string readyFile;
    std::uint32_t baud = 115200;
    bool strictBaud = false;
    std::uint32_t turnaroundMs = 2;
    std::uint8_t station = 1;
    std::uint8_t notReady = tq::sim::kStatusNoCard;
    std::vector<Fault> faults;
    bool trace = false;
    bool cooked = false;
    bool traceSecrets = false;
    int control = -1;  // -1: when stdin is a terminal
    bool help = false;
    bool version = false;
    // Offline card creation.
    std::optional<std::uint32_t> newCardSerial;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
    std::string outFile;
    std::optional<std::uint32_t> typeCode;
    std::string data1Fields;
    bool force = false;
};

bool ParseUnsigned(const std::string& text, std::uint32_t max, std::uint32_t* value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) {
        return false;
    }
    *value = static_cast<std::uint32_t>(v);
    return true;
}

// Fills *args; on a usage error returns false with the reason in *error.
bool ParseArgs(int argc, char** argv, Args* args, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inlineValue;
        if (arg.rfind("--", 0) == 0) {
            const std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg.resize(eq);
            }
        }
        auto value = [&](std::string* out) {
            if (inlineValue) {
                *out = *inlineValue;
                return true;
            }
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        auto number = [&](std::uint32_t max, std::uint32_t* out) {
            std::string text;
            if (!value(&text)) {
                return false;
            }
            if (!ParseUnsigned(text, max, out)) {
                *error = arg + ": '" + text + "' is not a number from 0 to " + std::to_string(max);
                return false;
            }
            return true;
        };
        auto flag = [&]() {
            if (inlineValue) {
                *error = arg + " takes no value";
                return false;
            }
            return true;
        };
        std::uint32_t n = 0;
        std::string text;
        if (arg == "-h" || arg == "--help") {
            args->help = true;
        } else if (arg == "--version") {
            args->version = true;
        } else if (arg == "--card") {
            if (!value(&args->cardFile)) {
                return false;
            }
        } else if (arg == "--format") {
            if (!value(&text)) {
                return false;
            }
            args->format = tq::cardfile::ParseFormatName(text);
            if (!args->format) {
                *error = "--format: '" + text + "' is not raw, eml or json";
                return false;
            }
        } else if (arg == "--no-card") {
            if (!flag()) {
                return false;
            }
            args->noCard = true;
        } else if (arg == "--read-only") {
            if (!flag()) {
                return false;
            }
            args->readOnly = true;
        } else if (arg == "--show-key-a") {
            if (!flag()) {
                return false;
            }
            args->showKeyA = true;
        } else if (arg == "--link") {
            if (!value(&args->linkPath)) {
                return false;
            }
        } else if (arg == "--ready-file") {
            if (!value(&args->readyFile)) {
                return false;
            }
        } else if (arg == "--baud") {
            if (!number(4000000, &args->baud)) {
                return false;
            }
        } else if (arg == "--strict-baud") {
            if (!flag()) {
                return false;
            }
            args->strictBaud = true;
        } else if (arg == "--turnaround") {
            if (!number(60000, &args->turnaroundMs)) {
                return false;
            }
        } else if (arg == "--station") {
            if (!number(255, &n)) {
                return false;
            }
            args->station = static_cast<std::uint8_t>(n);
        } else if (arg == "--not-ready") {
            if (!number(255, &n)) {
                return false;
            }
            args->notReady = static_cast<std::uint8_t>(n);
        } else if (arg == "--fault") {
            if (!value(&text)) {
                return false;
            }
            Fault fault;
            if (!tq::sim::ParseFault(text, &fault, error)) {
                return false;
            }
            args->faults.push_back(fault);
        } else if (arg == "--trace") {
            if (!flag()) {
                return false;
            }
            args->trace = true;
        } else if (arg == "--cooked") {
            if (!flag()) {
                return false;
            }
            args->cooked = true;
        } else if (arg == "--trace-secrets") {
            if (!flag()) {
                return false;
            }
            args->trace = true;
            args->traceSecrets = true;
        } else if (arg == "--print-path") {
            if (!flag()) {
                return false;
            }
        } else if (arg == "--new-card") {
            if (!number(0xFFFFFFFFu, &n)) {
                return false;
            }
            args->newCardSerial = n;
        } else if (arg == "--range") {
            if (!value(&text)) {
                return false;
            }
            const std::size_t dash = text.find('-');
            std::uint32_t low = 0;
            std::uint32_t high = 0;
            if (dash == std::string::npos ||
                !ParseUnsigned(text.substr(0, dash), 0xFFFFFFFFu, &low) ||
                !ParseUnsigned(text.substr(dash + 1), 0xFFFFFFFFu, &high)) {
                *error = "--range: '" + text + "' is not LOW-HIGH";
                return false;
            }
            if (low > high) {
                *error = "--range: the range is upside down (" + text + ")";
                return false;
            }
            args->range = std::make_pair(low, high);
        } else if (arg == "--out") {
            if (!value(&args->outFile)) {
                return false;
            }
        } else if (arg == "--type") {
            if (!number(255, &n)) {
                return false;
            }
            args->typeCode = n;
        } else if (arg == "--data1") {
            if (!value(&args->data1Fields)) {
                return false;
            }
        } else if (arg == "--force") {
            if (!flag()) {
                return false;
            }
            args->force = true;
        } else if (arg == "--control" || arg == "--no-control") {
            if (!flag()) {
                return false;
            }
            args->control = arg == "--control" ? 1 : 0;
        } else {
            *error = "unknown option '" + arg + "'";
            return false;
        }
    }
    const bool creating = args->newCardSerial.has_value();
    if (creating && (!args->range || args->outFile.empty())) {
        *error = "--new-card needs --range LOW-HIGH and --out FILE";
        return false;
    }
    if (!creating && (args->range || !args->outFile.empty() || args->typeCode ||
                      !args->data1Fields.empty() || args->force)) {
        *error = "--range, --out, --type, --data1 and --force go with --new-card";
        return false;
    }
    if (args->readOnly && args->cardFile.empty()) {
        *error = "--read-only needs --card FILE";
        return false;
    }
    return true;
}

// Offline commands make a card dump and exit without opening a pty.
std::optional<int> RunOfflineCommand(const Args& args) {
    if (!args.newCardSerial) {
        return std::nullopt;
    }
    std::string error;
    tq::sim::CardBytes card{};
    if (!tq::sim::MakeIssuedCard(*args.newCardSerial, args.range->first, args.range->second,
                                 args.typeCode, args.data1Fields, &card, &error)) {
        std::fprintf(stderr, "tqsim: %s\n", error.c_str());
        return 2;
    }
    if (!args.force && access(args.outFile.c_str(), F_OK) == 0) {
        std::fprintf(stderr, "tqsim: %s exists (--force replaces it)\n", args.outFile.c_str());
        return 1;
    }
    if (!tq::sim::SaveCardFile(args.outFile, card, &error, args.format)) {
        std::fprintf(stderr, "tqsim: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s: card %u, genuine for serials %u-%u\n", args.outFile.c_str(),
                static_cast<unsigned>(*args.newCardSerial),
                static_cast<unsigned>(args.range->first),
                static_cast<unsigned>(args.range->second));
    return 0;
}

int g_signalPipe[2] = {-1, -1};

void OnSignal(int signo) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    if (write(g_signalPipe[1], &byte, 1) < 0) {
        // The pipe is non-blocking; a full pipe already holds a wake-up.
    }
    errno = saved;
}

bool InstallSignals(std::string* error) {
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signo, &sa, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
    return true;
}

std::string SerialText(const CardBytes& card) {
    const std::uint32_t serial =
        static_cast<std::uint32_t>(card[0]) | static_cast<std::uint32_t>(card[1]) << 8 |
        static_cast<std::uint32_t>(card[2]) << 16 | static_cast<std::uint32_t>(card[3]) << 24;
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(serial));
    return text;
}

void Say(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The program's state around the simulator: where the card is written back.
struct Session {
    Simulator* sim = nullptr;
    std::string cardFile;  // write-back target; empty for a card without a file
    // Opened once, so that a link or directory swapped in later is not followed.
    tq::cardfile::SaveTarget target;
    tq::cardfile::Format format = tq::cardfile::Format::Raw;
    std::optional<tq::cardfile::Format> formatOption;  // --format, for 'insert' and 'save'
    bool readOnly = false;
    bool dirty = false;  // changes not yet written back to cardFile
    bool quit = false;
};

void MarkChanged(Session& s) {
    s.dirty = !s.cardFile.empty() && !s.readOnly;
}

void SaveBack(Session& s) {
    if (!s.dirty) {
        return;
    }
    std::string error;
    const std::optional<CardBytes> card = s.sim->Card();
    if (card && s.target.Save(*card, s.format, error)) {
        s.dirty = false;
    } else if (card) {
        std::fprintf(stderr, "tqsim: %s\n", error.c_str());
    }
}

void PrintStatus(const Session& s) {
    const Simulator& sim = *s.sim;
    const std::optional<CardBytes> card = sim.Card();
    std::string line = "card: ";
    if (!card) {
        line += "none";
    } else {
        line += std::string(sim.CardPresent() ? "on the reader" : "in hand (removed)") +
                ", serial " + SerialText(*card);
        if (!s.cardFile.empty()) {
            line += ", file " + s.cardFile + (s.readOnly ? " (read-only)" : "");
        }
    }
    Say(line);
    const std::vector<Fault> faults = sim.Faults();
    Say("faults: " + std::to_string(faults.size()));
    for (const Fault& f : faults) {
        Say("  " + tq::sim::FormatFault(f));
    }
    const tq::sim::Counters c = sim.GetCounters();
    std::uint32_t requests = 0;
    std::uint32_t answers = 0;
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
        requests += c.requests[i];
        answers += c.responses[i];
    }
    Say("requests: " + std::to_string(requests) + ", answered " + std::to_string(answers) +
        ", withheld " + std::to_string(c.unanswered) + ", other station " +
        std::to_string(c.otherStation) + ", bad frames " + std::to_string(c.badFrames) +
        ", skipped bytes " + std::to_string(c.discardedBytes));
}

void RunControl(Session& s, const std::string& rawLine) {
    std::string word;
    std::string rest;
    if (!tq::sim::SplitControlLine(rawLine, &word, &rest)) {
        return;
    }
    Simulator& sim = *s.sim;
    std::string error;
    if (word == "help") {
        std::fputs(kControlHelp, stdout);
        std::fflush(stdout);
    } else if (word == "quit" || word == "exit") {
        s.quit = true;
    } else if (word == "remove") {
        sim.RemoveCard();
        Say("ok: card taken off the reader");
    } else if (word == "insert") {
        if (rest.empty()) {
            if (sim.ReinsertCard()) {
                Say("ok: card back on the reader");
            } else {
                Say("error: there is no card to put back; use 'insert FILE'");
            }
            return;
        }
        CardBytes card{};
        if (!tq::sim::LoadCardFile(rest, &card, &error, s.formatOption)) {
            Say("error: " + error);
            return;
        }
        tq::cardfile::SaveTarget target;
        if (!s.readOnly && !target.Open(rest, error)) {
            Say("error: " + error);
            return;
        }
        SaveBack(s);  // the previous card's last changes go to its own file
        sim.InsertCard(card);
        s.cardFile = rest;
        s.target = std::move(target);
        s.format = tq::cardfile::ChooseFormat(rest, s.formatOption);
        s.dirty = false;
        Say("ok: card " + SerialText(card) + " from " + rest + " on the reader");
    } else if (word == "fault") {
        if (sim.AddFault(rest, &error)) {
            Fault fault;
            tq::sim::ParseFault(rest, &fault, nullptr);
            Say("ok: fault " + tq::sim::FormatFault(fault));
        } else {
            Say("error: " + error);
        }
    } else if (word == "faults") {
        for (const Fault& f : sim.Faults()) {
            Say(tq::sim::FormatFault(f));
        }
        Say("ok: " + std::to_string(sim.Faults().size()) + " faults");
    } else if (word == "clear-faults") {
        sim.ClearFaults();
        Say("ok: no faults");
    } else if (word == "save") {
        if (rest.empty()) {
            Say("error: save needs a FILE");
        } else if (const std::optional<CardBytes> card = sim.Card(); !card) {
            Say("error: there is no card to save");
        } else if (tq::sim::SaveCardFile(rest, *card, &error, s.formatOption)) {
            Say("ok: card saved to " + rest);
        } else {
            Say("error: " + error);
        }
    } else if (word == "status") {
        PrintStatus(s);
    } else if (word == "clear") {
        sim.ClearLog();
        Say("ok: counters reset");
    } else {
        Say("error: unknown command '" + word + "' (try 'help')");
    }
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    std::string error;
    if (!ParseArgs(argc, argv, &args, &error)) {
        std::fprintf(stderr, "tqsim: %s\nTry 'tqsim --help'.\n", error.c_str());
        return 2;
    }
    if (args.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (args.version) {
        std::puts("tqsim " TQCARDREADER_VERSION_STRING);
        return 0;
    }
    if (const std::optional<int> code = RunOfflineCommand(args)) {
        return *code;
    }

    const int cardEvents = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (cardEvents < 0 || !InstallSignals(&error)) {
        std::fprintf(stderr, "tqsim: %s\n",
                     error.empty() ? "cannot create an eventfd" : error.c_str());
        return 1;
    }

    tq::sim::Options options;
    options.station = args.station;
    options.baud = args.baud;
    options.strictBaud = args.strictBaud;
    options.turnaround = std::chrono::milliseconds(args.turnaroundMs);
    options.keyAReadsAsZero = !args.showKeyA;
    options.notReadyStatus = args.notReady;
    options.linkPath = args.linkPath;
    options.trace = args.trace;
    options.cookedSlave = args.cooked;
    options.traceSecrets = args.traceSecrets;
    options.onCardWritten = [cardEvents] {
        const std::uint64_t one = 1;
        if (write(cardEvents, &one, sizeof one) < 0) {
            // Only fails when the counter is about to overflow: a save is pending anyway.
        }
    };
    Simulator sim(options);
    Session session;
    session.sim = &sim;
    session.readOnly = args.readOnly;
    session.formatOption = args.format;

    std::string cardText = "none";
    if (!args.cardFile.empty()) {
        CardBytes card{};
        if (!tq::sim::LoadCardFile(args.cardFile, &card, &error, args.format)) {
            std::fprintf(stderr, "tqsim: %s\n", error.c_str());
            return 1;
        }
        if (!args.readOnly && !session.target.Open(args.cardFile, error)) {
            std::fprintf(stderr, "tqsim: %s\n", error.c_str());
            return 1;
        }
        sim.InsertCard(card);
        session.cardFile = args.cardFile;
        session.format = tq::cardfile::ChooseFormat(args.cardFile, args.format);
        cardText = SerialText(card) + " from " + args.cardFile +
                   (args.readOnly ? " (read-only)" : " (written back)");
        if (args.noCard) {
            sim.RemoveCard();
            cardText += ", in hand";
        }
    } else if (!args.noCard) {
        sim.InsertCard(tq::sim::BlankCard());
        cardText = "blank " + SerialText(tq::sim::BlankCard()) + " (not saved)";
    }
    for (const Fault& fault : args.faults) {
        sim.AddFault(fault);
    }
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "tqsim: %s\n", error.c_str());
        return 1;
    }
    Say(sim.SlavePath());
    // Written once and removed at exit, both through the directory opened here.
    tq::cardfile::SaveTarget readyFile;
    if (!args.readyFile.empty() && (!readyFile.Open(args.readyFile, error) ||
                                    !readyFile.Replace(sim.SlavePath() + "\n", 0644, error))) {
        std::fprintf(stderr, "tqsim: %s\n", error.c_str());
        sim.Stop();
        return 1;
    }
    const bool control = args.control == 1 || (args.control == -1 && isatty(STDIN_FILENO));
    std::fprintf(stderr,
                 "tqsim: module on %s%s%s, station %u, %u baud, turnaround %u ms\n"
                 "tqsim: card %s; %zu fault(s)\n"
                 "tqsim: Linux host: TQCARD_COM5=%s; Wine: --link $WINEPREFIX/dosdevices/com5\n"
                 "tqsim: %s\n",
                 sim.SlavePath().c_str(), args.linkPath.empty() ? "" : ", link ",
                 args.linkPath.c_str(), static_cast<unsigned>(args.station),
                 static_cast<unsigned>(args.baud), static_cast<unsigned>(args.turnaroundMs),
                 cardText.c_str(), args.faults.size(), sim.SlavePath().c_str(),
                 control ? "type 'help' for commands, Ctrl-C to stop" : "Ctrl-C to stop");

    std::string input;
    bool readStdin = control;
    while (!session.quit) {
        pollfd fds[3] = {{g_signalPipe[0], POLLIN, 0},
                         {cardEvents, POLLIN, 0},
                         {readStdin ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if (fds[1].revents != 0) {
            std::uint64_t count = 0;
            if (read(cardEvents, &count, sizeof count) > 0) {
                MarkChanged(session);
                SaveBack(session);
            }
        }
        if (fds[2].revents != 0) {
            char buffer[1024];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                readStdin = false;  // end of input: keep serving until a signal or quit
                if (!input.empty()) {
                    RunControl(session, input);
                    input.clear();
                }
                continue;
            }
            input.append(buffer, static_cast<std::size_t>(n));
            std::size_t newline = 0;
            while (!session.quit && (newline = input.find('\n')) != std::string::npos) {
                const std::string line = input.substr(0, newline);
                input.erase(0, newline + 1);
                RunControl(session, line);
            }
        }
    }

    sim.Stop();
    std::uint64_t count = 0;
    if (read(cardEvents, &count, sizeof count) > 0) {
        MarkChanged(session);
    }
    SaveBack(session);
    readyFile.Remove();
    std::fprintf(stderr, "tqsim: stopped\n");
    return session.dirty ? 1 : 0;  // the card could not be written back
}
