/*
 * Holds the table of global options and the functions that read it: some find an option in a list
 * of words, others build the usage text or compare a line with its session. Parsing goes through
 * each row's add function, which binds the option to a GlobalOptions object or, for the trace, to
 * the environment. The connection options also carry a comparison, and its presence alone marks an
 * option as fixed for a session. A new row therefore reaches the lookups and messages here without
 * further code.
 */
#include "global_options.h"

#include <CLI/CLI.hpp>

#include "commands.h"
#include "port_name.h"

namespace tq::tool {
namespace {

// The callback runs during the parse and holds `g` by reference, so `g` must outlive the parser's
// use. Number, device and the chosen mark are set together, and only once the text has resolved; a
// bad port throws and leaves them as they were.
void AddPort(CLI::App& app, GlobalOptions& g, const GlobalOption& self) {
    app.add_option_function<std::string>(
           std::string(self.name),
           [&g](const std::string& text) {
               std::string error;
               const std::optional<PortChoice> choice = ResolvePort(text, error);
               if (!choice) {
                   throw CLI::ValidationError("--port", error);
               }
               g.connection.port = choice->number;
               g.connection.device = choice->device;
               g.connection.chosen = true;
           },
           std::string(self.help))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // a later --port wins
}

// The path goes into the process environment and not into GlobalOptions, so it stays in force
// after this line's options are gone.
void AddTrace(CLI::App& app, GlobalOptions&, const GlobalOption& self) {
    app.add_option_function<std::string>(
        std::string(self.name),
        [](const std::string& path) { SetEnvironment("TQCARD_TRACE", path); },
        std::string(self.help));
}

void AddBaud(CLI::App& app, GlobalOptions& g, const GlobalOption& self) {
    app.add_option(std::string(self.name), g.connection.baud, std::string(self.help))
        ->check(CLI::Range(1U, 4000000U));
}

// The member is a template argument, so each instance is a plain function that fits the table's
// pointer. It reaches direct members of GlobalOptions only; flags inside `style` need functions of
// their own.
template <auto Member>
void AddFlag(CLI::App& app, GlobalOptions& g, const GlobalOption& self) {
    app.add_flag(std::string(self.name), g.*Member, std::string(self.help));
}

template <auto Member>
bool SameConnection(const GlobalOptions& line, const GlobalOptions& session) {
    return line.connection.*Member == session.connection.*Member;
}

void AddJson(CLI::App& app, GlobalOptions& g, const GlobalOption& self) {
    app.add_flag(std::string(self.name), g.style.json, std::string(self.help));
}

void AddShowPassword(CLI::App& app, GlobalOptions& g, const GlobalOption& self) {
    app.add_flag(std::string(self.name), g.style.showPassword, std::string(self.help));
}

// Row order is the order of the usage line and of the names in the session error. An empty value
// name marks a flag. The add pointer is null for --version, so code that walks the table must test
// it before calling.
constexpr GlobalOption kTable[] = {
    {"--port", "N|COMn|PATH", false,
     "the reader's port: a COM number (1-256), COM<N>, or on Linux a device path "
     "(default: $TQCARD_PORT, else 1); on Linux COM<N> is the device in $TQCARD_COM<N>, "
     "else /dev/ttyS<N-1>",
     AddPort, SameConnection<&ConnectionOptions::port>},
    {"--baud", "N", false, "baud rate (default 115200)", AddBaud,
     SameConnection<&ConnectionOptions::baud>},
    {"--trace", "FILE", false,
     "append the library's wire trace to FILE (- for stderr): sets TQCARD_TRACE", AddTrace},
    {"--json", "", false, "print one JSON object per command", AddJson},
    {"--show-password", "", false, "show the card password instead of ******", AddShowPassword},
    {"--no-color", "", false, "no colour, even on a terminal", AddFlag<&GlobalOptions::noColor>},
    {"--yes", "", false, "do not ask before changing the card (only the interactive shell asks)",
     AddFlag<&GlobalOptions::yes>},
    {"--version", "", false, "print the version", nullptr},
};

}  // namespace

std::span<const GlobalOption> GlobalOptionTable() {
    return kTable;
}

// Names must match in full. "--port=3" is cut to "--port" and found, while "--json=1" gives null
// because a flag takes no value. The pointer leads into the static table and stays valid.
const GlobalOption* FindGlobalOption(std::string_view word) {
    const std::string_view name = word.substr(0, word.find('='));
    for (const GlobalOption& option : kTable) {
        if (option.name == name && (name.size() == word.size() || !option.value.empty())) {
            return &option;
        }
    }
    return nullptr;
}

std::size_t GlobalOptionWords(const std::vector<std::string>& words, std::size_t at) {
    const GlobalOption* option = at < words.size() ? FindGlobalOption(words[at]) : nullptr;
    if (option == nullptr) {
        return 0;
    }
    // For "--port 3" the answer is 2 and for "--port=3" it is 1. A "--port" that ends the line
    // also gives 1, so a caller stepping by this count does not pass the end.
    const bool valueFollows = !option->value.empty() && words[at].find('=') == std::string::npos;
    return valueFollows && at + 1 < words.size() ? 2 : 1;
}

// Collects every session-wide option, not just the changed one, so the message states the whole
// rule: "--port and --baud hold for the whole session". The names are gathered even after a
// difference is found.
std::string SessionOptionsChanged(const GlobalOptions& line, const GlobalOptions& session) {
    std::vector<std::string_view> held;
    bool kept = true;
    for (const GlobalOption& option : kTable) {
        if (option.keptInSession != nullptr) {
            held.push_back(option.name);
            kept = kept && option.keptInSession(line, session);
        }
    }
    if (kept) {
        return "";
    }
    // "--port and --baud", "--a, --b and --c"
    std::string names;
    for (std::size_t i = 0; i < held.size(); ++i) {
        names += i == 0 ? "" : i + 1 == held.size() ? " and " : ", ";
        names += held[i];
    }
    return names + (held.size() == 1 ? " holds" : " hold") + " for the whole session: give " +
           (held.size() == 1 ? "it" : "them") + " before 'script' or 'shell'";
}

std::string GlobalOptionsUsage(std::size_t width, std::size_t indent) {
    std::string text;
    std::size_t column = 0;
    for (const GlobalOption& option : kTable) {
        std::string item = "[" + std::string(option.name);
        if (!option.value.empty()) {
            item += " " + std::string(option.value);
        }
        item += "]";
        // The 1 is the space before the item. "[--port N|COMn|PATH]" has 20 characters and
        // "[--baud N]" has 10, so they share a line at width 31 and break at 30. The indent is not
        // counted in the width. An item wider than a line is put on its own, unbroken.
        if (column > 0 && column + 1 + item.size() > width) {
            text += "\n" + std::string(indent, ' ');
            column = 0;
        } else if (column > 0) {
            text += ' ';
            ++column;
        }
        text += item;
        column += item.size();
    }
    return text;
}

}  // namespace tq::tool
