// tqsim: a card reader/writer module with one 1K card on a pseudo-terminal,
// so the library, the host tool and host programs can run without hardware.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tqcardreader_version.h"
#include "tqsim/control_line.h"
#include "tqsim/issued_card.h"
#include "tqsim/simulator.h"
#include "tqsim_args.h"

namespace {

using tq::sim::Args;
using tq::sim::CardBytes;
using tq::sim::Fault;
using tq::sim::Simulator;

const char kControlHelp[] =
    "commands: remove | insert [FILE] | fault FAULT | faults | clear-faults | save FILE | status "
    "| clear | help | quit\n";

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
    std::string tightened;
    if (!tq::sim::SaveCardFile(args.outFile, card, &error, args.format, &tightened)) {
        std::fprintf(stderr, "tqsim: %s\n", error.c_str());
        return 1;
    }
    if (!tightened.empty()) {
        std::fprintf(stderr, "tqsim: %s\n", tightened.c_str());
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
    std::string tightened;
    if (card && s.target.Save(*card, s.format, error, &tightened)) {
        s.dirty = false;
        if (!tightened.empty()) {
            std::fprintf(stderr, "tqsim: %s\n", tightened.c_str());
        }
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
        } else if (std::string tightened;
                   tq::sim::SaveCardFile(rest, *card, &error, s.formatOption, &tightened)) {
            Say("ok: card saved to " + rest + (tightened.empty() ? "" : "; " + tightened));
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
    if (!tq::sim::ParseArgs(argc, argv, &args, &error)) {
        std::fprintf(stderr, "tqsim: %s\nTry 'tqsim --help'.\n", error.c_str());
        return 2;
    }
    if (args.help) {
        std::fputs(tq::sim::HelpText(), stdout);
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
