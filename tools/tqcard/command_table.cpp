#include "command_table.h"

#include <cstdio>
#include "suggest.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <tqcardreader.h>
#include <CLI/CLI.hpp>

#include "errors.h"
#include "global_options.h"
#include "port_name.h"
#include "secrets.h"

namespace tq::tool {
namespace {

// The first word that is not a global option, or "".
std::string FindCommandWord(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (const std::size_t span = GlobalOptionWords(args, i); span > 0) {
            i += span - 1;
            continue;
        }
        if (!arg.empty() && arg[0] == '-') {
            continue;
        }
        return arg;
    }
    return "";
}

// Whether the last parse gave `app` or a subcommand of it an argument.
bool AnyGiven(const CLI::App& app) {
    for (const CLI::Option* option : app.get_options()) {
        if (option->count() > 0) {
            return true;
        }
    }
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (AnyGiven(*sub)) {
            return true;
        }
    }
    return false;
}

// The top of the command line, which can forget a parse whole.
class TopApp : public CLI::App {
  public:
    using CLI::App::App;

    // Forgets the last parse, with the order of the options it was given,
    // which clear() keeps in every app of the tree (and would grow by every
    // line of a session).
    void Forget() {
        clear();
        ForgetOrder(*this);
    }

  private:
    // Through the members themselves: listing the subcommands copies them.
    static void ForgetOrder(CLI::App& app) {
        (app.*(&TopApp::parse_order_)).clear();
        for (const CLI::App_p& sub : app.*(&TopApp::subcommands_)) {
            ForgetOrder(*sub);
        }
    }
};

// The states of the setup being run, kept by CommandState.
thread_local std::vector<std::function<std::function<void()>()>>* settingUp = nullptr;

// Runs a command's setup, and returns its build with what restores the
// states it made to how it left them.
std::pair<Build, std::vector<std::function<void()>>> SetUp(const CommandEntry& entry,
                                                           CLI::App& command) {
    std::vector<std::function<std::function<void()>()>> kept;
    settingUp = &kept;
    struct Done {
        ~Done() { settingUp = nullptr; }
    } const done;
    Build build = entry.setup(command);
    std::vector<std::function<void()>> restores;
    for (const auto& keep : kept) {
        restores.push_back(keep());
    }
    return {std::move(build), std::move(restores)};
}

// The tool's command line with every command of the table; `builds[i]`
// and `restores[i]` belong to `commands[i]`, and the global options parse
// into `g`.
struct CommandLine {
    GlobalOptions g;
    TopApp app{"tqcard: the card reader's command-line tool", "tqcard"};
    std::vector<CLI::App*> commands;
    std::vector<Build> builds;
    std::vector<std::vector<std::function<void()>>> restores;

    // After a parse: every command it gave an argument to gets its states
    // back as its setup left them, so that the next parse starts from the
    // table's state and nothing else. Only a given argument writes what a
    // setup bound.
    void RenewEntered() {
        for (std::size_t i = 0; i < commands.size(); ++i) {
            if (commands[i]->parsed() && AnyGiven(*commands[i])) {
                for (const auto& restore : restores[i]) {
                    restore();
                }
            }
        }
        app.Forget();
    }
};

std::unique_ptr<CommandLine> MakeCommandLine() {
    auto line = std::make_unique<CommandLine>();
    line->app.fallthrough();
    line->app.require_subcommand(1);
    AddGlobalOptions(line->app, line->g);
    for (const CommandEntry& entry : CommandTable()) {
        CLI::App* command = line->app.add_subcommand(entry.name, entry.summary);
        line->commands.push_back(command);
        auto [build, restores] = SetUp(entry, *command);
        line->builds.push_back(std::move(build));
        line->restores.push_back(std::move(restores));
    }
    return line;
}

// ParseCommand's command line, built once: building all of it took most of
// a script line's parse.
CommandLine& SharedCommandLine() {
    static const std::unique_ptr<CommandLine> line = MakeCommandLine();
    return *line;
}

// A command of the library's context connects it before its work.
std::function<int(Session&, Output&)> Connected(std::function<int(Session&, Output&)> run) {
    return [run = std::move(run)](Session& session, Output& out) {
        if (const int rc = session.Connect(out); rc >= 0) {
            return rc;
        }
        return run(session, out);
    };
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            return lines;
        }
        start = end + 1;
    }
}

// "  usage<pad>text", or the usage on lines of its own when it leaves no
// two spaces before `column`; further text lines start at the column.
std::string HelpLines(const HelpItem& item, std::size_t column) {
    const std::vector<std::string> usage = Lines(item.usage);
    const std::vector<std::string> text = Lines(item.text);
    const std::string indent(2 + column, ' ');
    std::string out;
    std::size_t next = 0;
    if (usage.size() == 1 && usage[0].size() + 2 <= column) {
        out = "  " + usage[0] + std::string(column - usage[0].size(), ' ') + text[0] + "\n";
        next = 1;
    } else {
        for (const std::string& line : usage) {
            out += "  " + line + "\n";
        }
    }
    for (; next < text.size(); ++next) {
        out += indent + text[next] + "\n";
    }
    return out;
}

struct SectionText {
    HelpSection section;
    const char* title;
    std::size_t column;
};

constexpr SectionText kSections[] = {
    {HelpSection::Reader,
     "the reader (each command opens it, with three beeps, unless a session already did):", 28},
    {HelpSection::Field, "finding the reader, waiting for cards:", 28},
    {HelpSection::Files,
     "card files (the files the simulator keeps with `tqsim --card FILE`: raw 1024 bytes, .eml\n"
     "64 lines of hex, or .json; --format raw|eml|json overrides the extension):",
     28},
    {HelpSection::Sessions, "sessions (one card image for a sequence of commands):", 30},
};

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void detail::KeepAsSetUp(std::function<std::function<void()>()> keep) {
    if (settingUp != nullptr) {
        settingUp->push_back(std::move(keep));
    }
}

const std::vector<CommandEntry>& CommandTable() {
    static const std::vector<CommandEntry> table = [] {
        std::vector<CommandEntry> all;
        for (auto* area :
             {ReaderCommands, CardImageCommands, TrailerCommands, RecordCommands, InfoCommands,
              IssuingCommands, FieldCommandEntries, FileCommands, SessionCommands}) {
            for (CommandEntry& entry : area()) {
                all.push_back(std::move(entry));
            }
        }
        return all;
    }();
    return table;
}

const CommandEntry* FindCommand(const std::string& word) {
    for (const CommandEntry& entry : CommandTable()) {
        if (entry.name == word) {
            return &entry;
        }
    }
    return nullptr;
}

ParseResult Ready(std::string name, std::function<int(Session&, Output&)> run) {
    ParseResult result;
    result.outcome = ParseOutcome::Run;
    result.command.name = std::move(name);
    result.command.run = std::move(run);
    return result;
}

ParseResult UsageError(const std::string& text) {
    ParseResult result;
    result.outcome = ParseOutcome::Done;
    result.exitCode = kExitUsage;
    result.text = text;
    return result;
}

CommandEntry LibraryCommand(std::string name, std::string summary, HelpItem help,
                            int (*run)(Session&, Output&), const char* question) {
    return {
        .name = name,
        .summary = std::move(summary),
        .help = {std::move(help)},
        .reader = ReaderUse::Library,
        .question = question,
        .setup = [name, run](CLI::App&) -> Build {
            return [name, run](const ParseContext&) { return Ready(name, run); };
        },
    };
}

CommandEntry WithoutImage(CommandEntry entry) {
    entry.image = ImageUse::None;
    return entry;
}

void AddGlobalOptions(CLI::App& app, GlobalOptions& g) {
    for (const GlobalOption& option : GlobalOptionTable()) {
        if (option.add != nullptr) {
            option.add(app, g, option);
        }
    }
}

std::string HelpText() {
    std::string text =
        "tqcard: issue, read and edit cards through the card reader, and inspect card files.\n"
        "\n"
        "usage: tqcard " +
        GlobalOptionsUsage(80, 14) + " COMMAND [ARGS]\n\n";
    for (const SectionText& section : kSections) {
        text += std::string(section.title) + "\n";
        for (const CommandEntry& entry : CommandTable()) {
            if (entry.section != section.section) {
                continue;
            }
            for (const HelpItem& item : entry.help) {
                text += HelpLines(item, section.column);
            }
        }
        text += "\n";
    }
    return text +
           "--version prints the version; --yes answers the shell's questions before a change "
           "of the card.\n"
           "exit codes: 0 success, 1 the library or the reader reported a failure, 2 bad "
           "arguments,\n"
           "3 `wait` timed out.\n"
           "`tqcard COMMAND --help` shows the options of a command.";
}

std::vector<std::string> Completions(const std::vector<std::string>& before,
                                     const std::string& prefix) {
    const std::unique_ptr<CommandLine> line = MakeCommandLine();
    // Down the words typed so far, as far as they name commands.
    const CLI::App* at = &line->app;
    for (std::size_t i = 0; i < before.size(); ++i) {
        const std::string& word = before[i];
        if (const std::size_t span = GlobalOptionWords(before, i); span > 0) {
            i += span - 1;
            continue;
        }
        if (StartsWith(word, "-")) {
            continue;
        }
        for (const CLI::App* sub : at->get_subcommands([](const CLI::App*) { return true; })) {
            if (sub->get_name() == word) {
                at = sub;
                break;
            }
        }
    }
    std::vector<std::string> words;
    auto offer = [&](const std::string& word) {
        if (StartsWith(word, prefix) &&
            std::find(words.begin(), words.end(), word) == words.end()) {
            words.push_back(word);
        }
    };
    if (StartsWith(prefix, "-")) {
        for (const CLI::App* app : {at, static_cast<const CLI::App*>(&line->app)}) {
            for (const CLI::Option* option : app->get_options()) {
                for (const std::string& name : option->get_lnames()) {
                    offer("--" + name);
                }
            }
        }
        for (const GlobalOption& option : GlobalOptionTable()) {
            offer(std::string(option.name));
        }
        return words;
    }
    for (const CLI::App* sub : at->get_subcommands([](const CLI::App*) { return true; })) {
        offer(sub->get_name());
    }
    return words;
}

WordKind KindOfWord(const std::string& command, const std::string& word) {
    if (const GlobalOption* option = FindGlobalOption(word)) {
        return option->value.empty() || word.find('=') != std::string::npos
                   ? WordKind::Flag
                   : WordKind::OptionWithValue;
    }
    // Each command with its get and set, looked up by the command's name;
    // from a line of its own that is never parsed, so built once.
    static const std::unique_ptr<CommandLine> line = MakeCommandLine();
    static const auto appsOf = [] {
        std::map<std::string, std::vector<const CLI::App*>, std::less<>> apps;
        for (const CLI::App* sub :
             line->app.get_subcommands([](const CLI::App*) { return true; })) {
            std::vector<const CLI::App*>& list = apps[sub->get_name()];
            list.push_back(sub);
            for (const CLI::App* inner :
                 sub->get_subcommands([](const CLI::App*) { return true; })) {
                list.push_back(inner);
            }
        }
        return apps;
    }();
    const auto found = appsOf.find(command);
    if (found == appsOf.end()) {
        return WordKind::Other;
    }
    const std::string name = word.substr(0, word.find('='));
    for (const CLI::App* app : found->second) {
        if (const CLI::Option* option = app->get_option_no_throw(name)) {
            return option->get_expected_min() > 0 && name.size() == word.size()
                       ? WordKind::OptionWithValue
                       : WordKind::Flag;
        }
    }
    return WordKind::Other;
}

ParseResult ParseCommand(const std::vector<std::string>& args, const GlobalOptions& defaults,
                         bool inSession) {
    const std::string word = FindCommandWord(args);
    bool helpAsked = false;
    for (const std::string& arg : args) {
        helpAsked = helpAsked || arg == "--help" || arg == "-h";
        if (arg == "--version") {
            ParseResult result;
            result.text = "tqcard " TQCARDREADER_VERSION_STRING;
#ifdef TQCARD_DEVELOPMENT_KEYS
            // Cards made by this build can be read and forged by anyone.
            result.text += "\nbuilt with the development keys: not for production cards";
#endif
            return result;
        }
    }
    if (word.empty()) {
        ParseResult result = helpAsked ? ParseResult{} : UsageError("no command given");
        if (helpAsked) {
            result.text = HelpText();
        }
        return result;
    }
    const CommandEntry* entry = FindCommand(word);
    if (entry == nullptr) {
        static const std::vector<std::string> names = [] {
            std::vector<std::string> all;
            for (const CommandEntry& known : CommandTable()) {
                all.push_back(known.name);
            }
            return all;
        }();
        const std::string meant = NearestWord(word, names);
        std::string shown;  // a control byte in the word is shown, not sent to the terminal
        for (const char c : word) {
            const auto byte = static_cast<unsigned char>(c);
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += byte < 0x20 || byte == 0x7F ? std::string(escaped) : std::string(1, c);
        }
        return UsageError(
            "unknown command '" + shown + "'" +
            (meant.empty() ? "" : ": did you mean '" + meant + "'?") +
            (inSession ? " (`help` lists the commands)" : " (`tqcard --help` lists the commands)"));
    }
    // A session cannot start another one.
    if (inSession && entry->section == HelpSection::Sessions) {
        return UsageError("'" + word + "' cannot run inside a script or the shell");
    }

    static std::mutex parsing;
    const std::lock_guard<std::mutex> lock(parsing);
    CommandLine* const line = &SharedCommandLine();
    // However this parse ends, the commands it entered start afresh.
    struct RenewAfter {
        CommandLine& line;
        ~RenewAfter() { line.RenewEntered(); }
    } const renew{*line};
    GlobalOptions& g = line->g;
    g = defaults;
    CLI::App& app = line->app;
    try {
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        ParseResult result;
        result.text = app.help();
        return result;
    } catch (const CLI::CallForAllHelp&) {
        ParseResult result;
        result.text = app.help();
        return result;
    } catch (const CLI::ParseError& e) {
        std::string text = RetellParseError(e, app, CommandPath(args), inSession);
        if (SecretLooksLikeOption(args)) {
            text += "; a password that starts with '-' goes after `--`";
        }
        return UsageError(text);
    }
    if (inSession) {
        if (const std::string changed = SessionOptionsChanged(g, defaults); !changed.empty()) {
            return UsageError(changed);
        }
    }
    g.style.color = defaults.style.color && !g.noColor;

    const ParseContext context{inSession};
    for (std::size_t i = 0; i < line->commands.size(); ++i) {
        if (!line->commands[i]->parsed()) {
            continue;
        }
        ParseResult result = line->builds[i](context);
        if (result.outcome == ParseOutcome::Done) {
            return result;
        }
        result.command.options = g;
        const CommandEntry& parsed = CommandTable()[i];
        // A command that does not reach the reader loads no card image.
        result.command.image = parsed.reader == ReaderUse::None ? ImageUse::None : parsed.image;
        if (result.outcome == ParseOutcome::Run && parsed.reader == ReaderUse::Library) {
            result.command.run = Connected(std::move(result.command.run));
        }
        return result;
    }
    return UsageError("no command given");  // not reached: the parse requires one
}

}  // namespace tq::tool
