/*
 * Times the exports from outside the process: it starts a simulator whose pty is linked as a Wine
 * COM port, hands tqhost.exe a whole session of commands and reads back one result line per
 * command. Lines are matched to calls purely by position, so the line count is checked before
 * anything is recorded. Wall times from both sessions gather in maps keyed by export name and are
 * summarised at the end in the caller's order. The prefix has to exist before a simulator places
 * its link there, which is why an empty host run comes first.
 */
#include "exports_windows.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "host_runner.h"

namespace tq::bench {
namespace {

using testing::Card;
using testing::HostLine;
using testing::RunHostCommand;
using testing::ShellQuote;
using testing::WinePrefix;
namespace ex = exchanges;

// Two uppercase digits per byte without separators: the bytes 0x0A 0xFF become "0AFF". Zero bytes
// are kept, and a size of 0 gives an empty string.
std::string Hex(const void* data, std::size_t size) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02X", static_cast<const unsigned char*>(data)[i]);
        out += two;
    }
    return out;
}

// Runs tqhost.exe under Wine; `diagnostics` receives what Wine and the
// host wrote on stderr.
std::vector<HostLine> RunHost(const std::string& build, const std::vector<std::string>& commands,
                              std::string* diagnostics = nullptr) {
    // Must be a writable array: mkstemp replaces the X's in place, and the array then holds the
    // real file name.
    char errors[] = "/tmp/exports_bench-wine-XXXXXX";
    const int errorsFd = mkstemp(errors);
    if (errorsFd < 0) {
        throw Failure{"cannot create a temporary file"};
    }
    // Just the name is needed from here on, since the shell opens the file again through the 2>
    // redirection.
    close(errorsFd);
    std::string command =
        ShellQuote(TQ_WINE_RUNNER) + " " + ShellQuote(build + "/tests/host/tqhost.exe");
    // Quoting each command separately keeps its spaces inside one argument, so "beep 1" reaches
    // the host as a single command.
    for (const std::string& c : commands) {
        command += " " + ShellQuote(c);
    }
    command += " 2>" + ShellQuote(errors);
    std::vector<HostLine> lines;
    int status = 0;
    if (!RunHostCommand(command, &lines, &status)) {
        // The throw skips the unlink at the end, so the temporary file is removed here as well.
        unlink(errors);
        throw Failure{"cannot run " + command};
    }
    if (diagnostics != nullptr) {
        diagnostics->clear();
        // Read after the command has ended. If the file cannot be opened, the diagnostics stay
        // empty and the host's lines are still returned.
        if (FILE* in = std::fopen(errors, "r"); in != nullptr) {
            char buffer[4096];
            while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
                *diagnostics += buffer;
            }
            std::fclose(in);
        }
    }
    unlink(errors);
    return lines;
}

// The name is also the key under which times are pooled, so calls that share a name must list the
// same exchanges.
struct HostCall {
    std::string command;  // a tqhost command
    const char* name;     // the export it times
    std::vector<Exchange> exchanges;
};

}  // namespace

std::vector<Row> RunWindows(const std::string& build, int reps, const Card& personCard,
                            const Card& data1Card, const std::vector<std::string>& nativeOrder) {
    const std::uint32_t baud = 115200;
    // A port of our own: the host tests share the Wine prefix and use 10-209.
    const int port = 220 + getpid() % 36;
    // The port lies between 220 and 255: process id 1000 gives 220 + 28 = 248, and the command
    // "open 248 115200".
    const std::string open = "open " + std::to_string(port) + " " + std::to_string(baud);
    // Set before the first host run so that the child processes inherit it.
    setenv("TQ_WINEPREFIX", WinePrefix().c_str(), 1);
    RunHost(build, {});  // creates the prefix on first use

    const CardStruct person = Person();
    // sizeof counts the terminating zero too, so the 11 bytes become 22 digits.
    const std::string password = Hex(kPassword, sizeof kPassword);
    // The order matters. Each getter follows an open of its own and is given a whole-card read as
    // its floor; the write, setstruct and clear commands each follow a readcard. Repetitions share
    // one inserted card, so the last command has to undo the clear before the list starts over.
    const std::vector<HostCall> personSession = {
        {open, "TQOpen", ex::Open()},
        {"beep 1", "TQBeep(1)", ex::Beep(1)},
        {"readcard", "TQReadCard", ex::WholeCardRead()},
        {open, "TQOpen", ex::Open()},
        {"serial", "TQGetSerial", ex::WholeCardRead()},
        {open, "TQOpen", ex::Open()},
        {"type", "TQGetCardType", ex::WholeCardRead()},
        {open, "TQOpen", ex::Open()},
        {"password", "TQGetPassword", ex::WholeCardRead()},
        {open, "TQOpen", ex::Open()},
        {"operator", "TQGetPublishOperator", ex::WholeCardRead()},
        {open, "TQOpen", ex::Open()},
        {"personinfo", "TQGetCardPersonInfo", ex::WholeCardRead()},
        {"readcard", "TQReadCard", ex::WholeCardRead()},
        {"write", "TQWriteCard", ex::WriteCard()},
        {"cardno", "TQReadCardNo", ex::ReadSerial()},
        {"readtype", "TQReadCardType", ex::ReadBlocks(1)},
        {"readpassword", "TQReadCardPassword", ex::ReadBlocks(2)},
        {"readcard", "TQReadCard", ex::WholeCardRead()},
        {"setstruct " + Hex(&person, sizeof person), "TQSetCardStruct", ex::WriteCard()},
        {"readcard", "TQReadCard", ex::WholeCardRead()},
        {"clear", "TQClearCard", ex::WriteBlocks(2)},
        // Puts back the type and password that the clear replaced.
        {"writetypepw 2 " + password, "TQWriteCardTypeAndPassword", ex::WriteBlocks(2)},
    };
    // A session of its own because it needs the other card. Its two opens add to the six of the
    // person session, so TQOpen gets eight samples per repetition.
    const std::vector<HostCall> data1Session = {
        {open, "TQOpen", ex::Open()},
        {"head", "TQGetCardHead", ex::WholeCardRead()},
        {open, "TQOpen", ex::Open()},
        {"data1", "TQGetCardData1", ex::WholeCardRead()},
    };

    std::map<std::string, Samples> samples;
    std::map<std::string, std::vector<Exchange>> floors;
    auto session = [&](const std::vector<HostCall>& calls, const Card& card) {
        tq::sim::Options options = SimOptions(baud);
        options.linkPath = WinePrefix() + "/dosdevices/com" + std::to_string(port);
        tq::sim::Simulator sim(options);
        std::string error;
        if (!sim.Start(&error)) {
            throw Failure{"simulator: " + error};
        }
        sim.InsertCard(card);
        std::vector<std::string> commands;
        // All repetitions go to one host process: 23 person calls and 10 repetitions make 230
        // commands.
        for (int rep = 0; rep < reps; ++rep) {
            for (const HostCall& call : calls) {
                commands.push_back(call.command);
            }
        }
        std::string diagnostics;
        const auto lines = RunHost(build, commands, &diagnostics);
        sim.Stop();
        // A missing line would shift the later times onto the wrong exports, so a wrong count
        // discards the session before any sample is stored.
        if (lines.size() != commands.size()) {
            throw Failure{"tqhost.exe printed " + std::to_string(lines.size()) + " lines for " +
                          std::to_string(commands.size()) + " calls; its stderr:\n" + diagnostics};
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const HostCall& call = calls[i % calls.size()];
            // TQOpen reports success as 1, the others as 0. The std::string makes this compare
            // text, not pointers.
            const int expected = call.name == std::string("TQOpen") ? 1 : 0;
            // Cuts the command to 12 characters, which keeps the long hex arguments out of the
            // message.
            Expect(std::string("tqhost.exe ") + call.command.substr(0, 12), lines[i].rc, expected);
            floors[call.name] = call.exchanges;
            samples[call.name].wall.push_back(lines[i].ms);
        }
    };
    // A Wine that does not start at all (another user of the prefix may be
    // setting it up) gets a second chance; a host that ran is never retried.
    auto attempt = [&](const std::vector<HostCall>& calls, const Card& card) {
        try {
            session(calls, card);
        } catch (const Failure& failure) {
            // rfind from position 0 is a prefix test on the message built in the session, so the
            // two wordings must change together.
            if (failure.what.rfind("tqhost.exe printed 0 lines", 0) != 0) {
                throw;
            }
            std::fprintf(stderr, "%s\nrunning the session again\n", failure.what.c_str());
            // Cannot count samples twice, as the failed run stored none. A second failure goes on
            // to the caller.
            session(calls, card);
        }
    };
    attempt(personSession, personCard);
    attempt(data1Session, data1Card);

    // In the order of the native tables.
    std::vector<Row> rows;
    for (const std::string& name : nativeOrder) {
        // Uses find because operator[] would insert an empty entry. Names that were not timed here
        // are left out.
        if (samples.find(name) != samples.end()) {
            rows.push_back(samples[name].Summarise(name, floors[name], baud));
        }
    }
    return rows;
}

}  // namespace tq::bench
