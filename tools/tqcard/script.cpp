/*
 * Runs many commands in one process against a single Session, so a later command finds the state
 * an earlier one left. A script is parsed in full before anything runs, and one bad line stops it
 * all; the shell parses and runs line by line and carries on after an error. Both cut a line into
 * words with SplitLine, hand them to ParseCommand and run the result through RunInSession. Next to
 * the raw line they keep a masked copy, and that copy is what gets echoed and reported.
 */
#include "script.h"

#include <fstream>
#include <iostream>

#include "errors.h"
#include "secrets.h"
#include "shell.h"
#include "signals.h"
#include "terminal.h"

namespace tq::tool {
namespace {

// A line that passed parsing and waits for its turn. The number counts blank and comment lines
// too, so it matches what an editor shows; the text is the masked form.
struct ScriptLine {
    int number = 0;
    std::string text;
    Command command;
};

// getline leaves the \r of a CRLF line in place, where it would become part of the last word.
std::string StripCarriageReturn(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// Runs one parsed command of a session, with its own output; `echo` shows
// the command before its output (not at an interactive prompt, which did).
int RunInSession(Session& session, const Command& command, int line, const std::string& text,
                 bool echo) {
    // A fresh Output for each command, so with JSON every command yields its own document.
    Output out(command.name, command.options.style);
    if (out.Json()) {
        // The shell passes 0, as its lines have no number worth reporting, and the key is then
        // left out.
        if (line > 0) {
            out.Doc()["line"] = line;
        }
        out.Doc()["input"] = text;
    } else if (echo) {
        const bool color = command.options.style.color;
        PrintLine(stdout,
                  std::string(color ? "\033[1m" : "") + "> " + text + (color ? "\033[0m" : ""));
    }
    const int exitCode = command.run(session, out);
    // Set whatever the exit code was, since a command that failed may have got as far as loading
    // the image.
    if (command.image == ImageUse::MayLoad) {
        session.imageMayBeHeld = true;
    }
    return exitCode;
}

void ReportUsage(const GlobalOptions& options, const std::string& where, const std::string& text,
                 const std::string& error) {
    // The text is split again because the caller may have come here for the very reason that
    // splitting failed. Then there are no words: the command path is empty and only the global
    // --json counts.
    std::string splitError;
    const auto words = SplitLine(text, splitError);
    // A line's own --json asks for JSON too, also when the line is refused.
    bool json = options.style.json;
    for (const std::string& word : words.value_or(std::vector<std::string>{})) {
        json = json || word == "--json";
    }
    if (json) {
        nlohmann::json doc = UsageDocument(words ? CommandPath(*words) : "", error);
        doc["input"] = text;
        // The input may hold bytes that are not valid UTF-8, on which dump would throw by default;
        // they are replaced instead. The indent of -1 keeps the document on one line.
        PrintLine(stdout, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    PrintLine(stderr, where + ": usage error: " + error);
}

// Whether the shell may end now: edits of the card image that were not
// written are lost with it, so an interactive shell asks first.
bool LeaveShell(const Session& session, LineReader& reader, bool interactive) {
    if (!session.pendingEdits) {
        return true;
    }
    // Nobody is there to answer, so the loss is reported and the shell ends. This also means that
    // the end of piped input can never send RunShell round its loop again.
    if (!interactive) {
        PrintLine(stderr, "shell: the card image's edits were not written to the card: dropped");
        return true;
    }
    const std::optional<std::string> answer = reader.Read(
        "The card image holds edits not written to the card (`write` writes them). Leave and "
        "drop them? [y/N] ");
    // The end of input again (a second Ctrl-D, a closed terminal) leaves.
    return !answer || *answer == "y" || *answer == "yes" || *answer == "Y";
}

}  // namespace

// Splits at blanks and tabs, with quotes and # comments. On failure it returns nothing and sets
// error; otherwise error is not touched. A blank line or a pure comment gives an empty list, which
// is not an error.
std::optional<std::vector<std::string>> SplitLine(const std::string& line, std::string& error) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word because a word can be empty: `a "" b` gives three words, the middle one
    // with no characters.
    bool inWord = false;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            if (inWord) {
                words.push_back(word);
                word.clear();
                inWord = false;
            }
            ++i;
        } else if (c == '#' && !inWord) {
            break;
        } else if (c == '"' || c == '\'') {
            // A quote does not end the word it stands in, so ab"c d"e is the single word abc de.
            // For the same reason a # within a word, as in a#b, is an ordinary character.
            inWord = true;
            const std::size_t start = i++;
            bool closed = false;
            while (i < line.size()) {
                if (line[i] == c) {
                    closed = true;
                    ++i;
                    break;
                }
                // A backslash is special only inside double quotes and only before a quote or
                // another backslash: "a\"b" gives a"b, while "C:\x" keeps its backslash. Skipping
                // it here lets the line below append the escaped character, which therefore cannot
                // close the quote.
                if (c == '"' && line[i] == '\\' && i + 1 < line.size() &&
                    (line[i + 1] == '"' || line[i + 1] == '\\')) {
                    ++i;
                }
                word += line[i++];
            }
            if (!closed) {
                // start counts from 0 and the message from 1: in `ab "c` the quote is at index 3
                // and is reported as column 4.
                error = "unterminated quote starting at column " + std::to_string(start + 1);
                return std::nullopt;
            }
        } else {
            inWord = true;
            word += c;
            ++i;
        }
    }
    if (inWord) {
        words.push_back(word);
    }
    return words;
}

// Works in two phases, parsing and running, so that a typing error near the end cannot leave a
// card half processed. The result is kExitUsage if any line was refused, even with keepGoing.
int RunScript(std::istream& in, const std::string& name, bool keepGoing,
              const GlobalOptions& options) {
    std::vector<ScriptLine> lines;
    bool bad = false;
    std::string raw;
    for (int number = 1; std::getline(in, raw); ++number) {
        const std::string text = MaskedInput(StripCarriageReturn(raw));  // as shown
        std::string error;
        const auto words = SplitLine(StripCarriageReturn(raw), error);
        const std::string where = name + ":" + std::to_string(number);
        if (!words) {
            ReportUsage(options, where, text, error);
            // Parsing goes on after a bad line, so one run reports all of them.
            bad = true;
            continue;
        }
        if (words->empty()) {
            continue;
        }
        ParseResult parsed = ParseCommand(*words, options, true);
        // The outcome is also something other than Run when help was asked for; its exit code is
        // then not kExitUsage, and a script refuses it with a message of its own.
        if (parsed.outcome != ParseOutcome::Run) {
            ReportUsage(options, where, text,
                        parsed.exitCode == kExitUsage ? MaskSecrets(parsed.text, *words)
                                                      : "help is not a command of a script");
            bad = true;
            continue;
        }
        lines.push_back({number, text, parsed.command});
    }
    if (bad) {
        PrintLine(stderr, name + ": nothing was run, the card is untouched");
        return kExitUsage;
    }
    // Created only once every line has been accepted, and shared by all commands of the script.
    Session session(options.connection);
    session.oneShot = false;
    int exitCode = kExitOk;
    for (const ScriptLine& line : lines) {
        const int rc = RunInSession(session, line.command, line.number, line.text, true);
        // Looked at before the command's own result, so an interruption ends the script even with
        // keepGoing and decides the exit code.
        if (StopForHeldSignal()) {
            PrintLine(stderr, name + ":" + std::to_string(line.number) +
                                  ": the remaining commands were not run");
            return kExitInterrupted;
        }
        if (rc != kExitOk) {
            // Later successes do not clear it and a later failure replaces it: with keepGoing, the
            // results 0, 3, 0 return 3.
            exitCode = rc;
            if (!keepGoing) {
                PrintLine(stderr, name + ":" + std::to_string(line.number) +
                                      ": stopped (--keep-going runs the remaining commands)");
                break;
            }
        }
    }
    return exitCode;
}

int RunScriptFile(const std::string& path, bool keepGoing, const GlobalOptions& options) {
    // A dash means standard input; a file of that name can still be reached as ./-.
    if (path == "-") {
        return RunScript(std::cin, "stdin", keepGoing, options);
    }
    std::ifstream file(path);
    if (!file) {
        PrintLine(stderr, "tqcard script: usage error: cannot open script '" + path + "'");
        return kExitUsage;
    }
    return RunScript(file, path, keepGoing, options);
}

int RunShell(std::istream& in, const GlobalOptions& options) {
    // Decided by the process's standard input, not by the stream passed in.
    const bool interactive = IsTerminal(stdin);
    Session session(options.connection);
    session.oneShot = false;
    if (interactive) {
        PrintLine(stdout, "tqcard shell on " + PortLabel(options.connection) +
                              ": one card image for all commands. `help` lists them, `quit` "
                              "leaves.");
    }
    LineReader reader(in, interactive);
    int exitCode = kExitOk;
    for (;;) {
        const std::optional<std::string> line = reader.Read("tqcard> ");
        if (!line) {
            if (interactive) {
                // The cursor still stands behind the prompt at the end of input; the newline gives
                // the next output a line of its own.
                std::fputc('\n', stdout);
            }
            if (LeaveShell(session, reader, interactive)) {
                break;
            }
            continue;
        }
        const std::string raw = StripCarriageReturn(*line);
        // Ctrl-D typed ahead while a command ran reaches the line editor as
        // a byte before the next line: it meant the end, as at the prompt.
        if (interactive && !raw.empty() && raw.front() == '\x04') {
            break;
        }
        const std::string text = MaskedInput(raw);  // as shown
        std::string error;
        const auto words = SplitLine(raw, error);
        if (!words) {
            ReportUsage(options, "shell", text, error + " (`help` lists the commands)");
            continue;
        }
        reader.Remember(raw, *words);
        if (words->empty()) {
            continue;
        }
        const std::string& first = words->front();
        if ((first == "quit" || first == "exit") && LeaveShell(session, reader, interactive)) {
            break;
        }
        // Reached when the user chose to stay. Without it the word would go on to ParseCommand as
        // if it were a card command.
        if (first == "quit" || first == "exit") {
            continue;
        }
        if (first == "help" || first == "?") {
            PrintLine(stdout,
                      "In the shell, type the commands without `tqcard`; options such as "
                      "--json go on each line. `COMMAND --help` shows one command's options; "
                      "clear, write, write-type-password and issue ask first unless given "
                      "--yes.\n");
            PrintLine(stdout, HelpText());
            continue;
        }
        const ParseResult parsed = ParseCommand(*words, options, true);
        if (parsed.outcome == ParseOutcome::Done) {
            // Done covers both a refused line and a request for help such as `COMMAND --help`; the
            // exit code tells them apart, and help goes to stdout as plain text.
            if (parsed.exitCode == kExitUsage) {
                // The hint is added only if the message does not mention help already.
                const bool pointed = parsed.text.find("help") != std::string::npos;
                ReportUsage(options, "shell", text,
                            MaskSecrets(parsed.text, *words) +
                                (pointed ? "" : " (`help` lists the commands)"));
            } else {
                PrintLine(stdout, parsed.text);
            }
            continue;
        }
        const std::string question =
            ConfirmationFor(parsed.command.name, PortLabel(options.connection));
        // Confirm stands last so that the question appears only when it is needed. An empty
        // question means that the command needs none, and piped input is run without asking.
        if (interactive && !question.empty() && !parsed.command.options.yes &&
            !reader.Confirm(question)) {
            PrintLine(stdout, "not done: the card is untouched (--yes skips the question)");
            continue;
        }
        // Held in a named variable so that it lives until the command has finished; an unnamed
        // result would be destroyed before the command starts.
        const LineReader::TypeAhead typedAhead = reader.KeepTypeAhead();
        // Each command that runs overwrites the code, so the shell returns that of the last one.
        // Lines refused before this point leave it as it was. Piped input is echoed, because no
        // typed line is on the screen.
        exitCode = RunInSession(session, parsed.command, 0, text, !interactive);
        if (StopForHeldSignal()) {
            return kExitInterrupted;
        }
    }
    return exitCode;
}

}  // namespace tq::tool
