/*
 * Reads the shell's lines through libedit on a terminal, or as plain lines where that is not built
 * in or the input is not interactive. Confirm gets its answer through Read as well, and a line
 * enters the history only by a separate call to Remember, so answers are not added. The completion
 * and signal callbacks receive no LineReader, so what they share with readline's caller lives in
 * file globals. TypeAhead covers the time when a command runs and readline is not in charge of the
 * terminal.
 */
#include "shell.h"

#include "command_table.h"
#include "secrets.h"
#include "suggest.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef TQ_HAVE_LIBEDIT
#include <editline/readline.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace tq::tool {

std::vector<std::string> ShellCompletions(const std::string& line, const std::string& prefix) {
    std::vector<std::string> before;
    std::string word;
    for (const char c : line) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) {
                before.push_back(word);
            }
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        before.push_back(word);
    }
    // File names replace the command table's words here rather than joining them, so this is asked
    // first.
    if (NextWordIsAFile(before)) {
        return FileNameCompletions(prefix);
    }
    std::vector<std::string> words = Completions(before, prefix);
    // The shell's own words are offered only as the first word. An empty prefix matches all three.
    if (before.empty()) {
        for (const char* own : {"help", "quit", "exit"}) {
            if (std::string(own).compare(0, prefix.size(), prefix) == 0) {
                words.push_back(own);
            }
        }
    }
    return words;
}

#ifdef TQ_HAVE_LIBEDIT
namespace {

// The type a signal handler may write to: the handler sets the flag and leaves the printing to the
// loop in Read.
volatile std::sig_atomic_t gPromptInterrupted = 0;

void OnPromptInterrupt(int) {
    gPromptInterrupted = 1;
}

// The matches of the word being completed, handed out one by one.
std::vector<std::string> gMatches;
std::size_t gNextMatch = 0;

// readline calls this with state 0 for the first match and then with other values until it gets
// nullptr.
char* NextMatch(const char*, int state) {
    if (state == 0) {
        gNextMatch = 0;
    }
    if (gNextMatch >= gMatches.size()) {
        return nullptr;
    }
    // readline releases each match with free(), so it must get a malloc'd copy and not a pointer
    // into gMatches.
    return strdup(gMatches[gNextMatch++].c_str());
}

char** CompleteWord(const char* text, int start, int) {
    rl_attempted_completion_over = 1;  // file names only where a file goes: ShellCompletions
    // `start` is where the word begins in the edited line, so only the text before it goes in as
    // `line`. gMatches must be filled before rl_completion_matches starts calling NextMatch.
    gMatches = ShellCompletions(std::string(rl_line_buffer, static_cast<std::size_t>(start)), text);
    if (gMatches.empty()) {
        return nullptr;
    }
    // A folder is completed into, not past.
    rl_completion_append_character =
        gMatches.size() == 1 && gMatches.front().back() == '/' ? '\0' : ' ';
    return rl_completion_matches(text, NextMatch);
}

}  // namespace
#endif

LineReader::LineReader(std::istream& in, bool interactive) : in_(in), interactive_(interactive) {
#ifdef TQ_HAVE_LIBEDIT
    if (interactive_) {
        // The editor works in characters: it needs the terminal's locale for
        // Chinese texts to be edited as characters rather than bytes.
        std::setlocale(LC_CTYPE, "");
        using_history();
        rl_attempted_completion_function = CompleteWord;
    }
#endif
}

LineReader::~LineReader() {
#ifdef TQ_HAVE_LIBEDIT
    if (interactive_) {
        clear_history();
    }
#endif
}

std::optional<std::string> LineReader::Read(const std::string& prompt) {
#ifdef TQ_HAVE_LIBEDIT
    if (interactive_) {
        // Ctrl-C at the prompt abandons the line being typed and keeps the
        // session, as shells do: the handler has no SA_RESTART, so the
        // editor's read returns and the prompt starts afresh.
        struct sigaction action {};
        struct sigaction previous {};
        action.sa_handler = OnPromptInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previous);
        char* line = nullptr;
        for (;;) {
            gPromptInterrupted = 0;
            line = readline(prompt.c_str());
            // readline returns null both at the end of input and when Ctrl-C broke its read; the
            // flag tells them apart. It is cleared before each prompt, so an earlier Ctrl-C cannot
            // turn a later Ctrl-D into another round.
            if (line != nullptr || gPromptInterrupted == 0) {
                break;
            }
            std::fputs("^C\n", stdout);
            std::fflush(stdout);
        }
        // Put back on both ways out, before the line is looked at, so that Ctrl-C during a command
        // meets the handling that was in place before the prompt.
        sigaction(SIGINT, &previous, nullptr);
        if (line == nullptr) {
            return std::nullopt;
        }
        std::string text(line);
        std::free(line);
        if (gPromptInterrupted != 0) {
            return std::string();  // typed before a Ctrl-C that the editor took as a line end
        }
        return text;
    }
#endif
    if (interactive_) {
        std::fputs(prompt.c_str(), stdout);
        std::fflush(stdout);
    }
    std::string line;
    // A last line without a line end is still returned; getline fails only when it could extract
    // nothing.
    if (!std::getline(in_, line)) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

void LineReader::Remember(const std::string& line, const std::vector<std::string>& words) {
#ifdef TQ_HAVE_LIBEDIT
    // The split words are needed because the secret is judged by position. A line without words,
    // such as a blank one, is not kept.
    if (interactive_ && !words.empty() && !CarriesSecret(words)) {
        add_history(line.c_str());
    }
#else
    (void)line;
    (void)words;
#endif
}

LineReader::TypeAhead::TypeAhead(bool active) {
#ifdef TQ_HAVE_LIBEDIT
    // saved_ is a plain byte array, so the settings are copied in and out with memcpy; this check
    // keeps the copy within its 64 bytes.
    static_assert(sizeof(termios) <= sizeof saved_);
    termios mode{};
    if (active && tcgetattr(STDIN_FILENO, &mode) == 0) {
        std::memcpy(saved_, &mode, sizeof mode);
        mode.c_lflag &= ~static_cast<tcflag_t>(ICANON);  // echo and Ctrl-C stay
        // Without ICANON these two rule reads: one waits until at least one byte is there, with no
        // timeout.
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
        // Stays false when the settings could not be read or changed, and the destructor then
        // leaves the terminal alone.
        restore_ = tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
    }
#else
    (void)active;
#endif
}

LineReader::TypeAhead::~TypeAhead() {
#ifdef TQ_HAVE_LIBEDIT
    if (restore_) {
        termios mode{};
        std::memcpy(&mode, saved_, sizeof mode);
        tcsetattr(STDIN_FILENO, TCSANOW, &mode);
    }
#endif
}

// Anything but a clear yes is a no, the end of input and an empty line included. Blanks are
// dropped and capitals lowered first, so " Y " becomes "y" ('Y' is 89, and 89 - 65 + 97 = 121,
// 'y').
bool LineReader::Confirm(const std::string& question) {
    const std::optional<std::string> answer = Read(question + " [y/N] ");
    if (!answer) {
        if (interactive_) {
            std::fputc('\n', stdout);  // Ctrl-D ends no line of its own
        }
        return false;
    }
    std::string word;
    for (const char c : *answer) {
        if (c != ' ' && c != '\t') {
            word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
    }
    return word == "y" || word == "yes";
}

std::string ConfirmationFor(const std::string& commandName, const std::string& port) {
    // Only the first word is looked up, so "password set" finds the entry of "password"; without a
    // blank, find gives npos and substr keeps the whole name.
    const CommandEntry* entry = FindCommand(commandName.substr(0, commandName.find(' ')));
    if (entry == nullptr || *entry->question == '\0') {
        return "";
    }
    std::string question = entry->question;
    const std::string mark = "{card}";
    if (const std::size_t at = question.find(mark); at != std::string::npos) {
        // The inserted text brings its own leading blank, so the mark stands right after a word:
        // "Write{card}?" with port P becomes "Write the card on P?".
        question.replace(at, mark.size(), " the card on " + port);
    }
    return question;
}

}  // namespace tq::tool
