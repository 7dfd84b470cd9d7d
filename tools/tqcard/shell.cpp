#include "shell.h"

#include "secrets.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>

#ifdef TQ_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

namespace tq::tool {

LineReader::LineReader(std::istream& in, bool interactive) : in_(in), interactive_(interactive) {
#ifdef TQ_HAVE_LIBEDIT
    if (interactive_) {
        // The editor works in characters: it needs the terminal's locale for
        // Chinese texts to be edited as characters rather than bytes.
        std::setlocale(LC_CTYPE, "");
        using_history();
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
        char* line = readline(prompt.c_str());
        if (line == nullptr) {
            return std::nullopt;
        }
        std::string text(line);
        std::free(line);
        return text;
    }
#endif
    if (interactive_) {
        std::fputs(prompt.c_str(), stdout);
        std::fflush(stdout);
    }
    std::string line;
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
    if (interactive_ && !words.empty() && !CarriesSecret(words)) {
        add_history(line.c_str());
    }
#else
    (void)line;
    (void)words;
#endif
}

bool LineReader::Confirm(const std::string& question) {
    const std::optional<std::string> answer = Read(question + " [y/N] ");
    if (!answer) {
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

std::string ConfirmationFor(const std::string& commandName, unsigned port) {
    const std::string where = " the card on COM" + std::to_string(port);
    if (commandName == "clear") {
        return "Reset" + where + " to type 0 and the default password?";
    }
    if (commandName == "write") {
        return "Write the card image to" + where + ", replacing its data?";
    }
    if (commandName == "write-type-password") {
        return "Write a new type and password to" + where + "?";
    }
    if (commandName == "issue") {
        return "Issue" + where + " anew (type 0, default password, no data)?";
    }
    return "";
}

}  // namespace tq::tool
