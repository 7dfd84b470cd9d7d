#pragma once
// The interactive shell's console: line editing and history where the
// platform has a line editor (libedit on Linux; the Windows console edits
// lines itself), confirmation of commands that change the card, and a
// history that never keeps a line carrying a password.

#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace tq::tool {

class LineReader {
  public:
    // Interactive: prompts, editing and history on the terminal; otherwise
    // plain lines from `in`, without prompts.
    LineReader(std::istream& in, bool interactive);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its line end; nullopt at the end of input.
    std::optional<std::string> Read(const std::string& prompt);
    // Adds a line to the history unless it carries a secret (CarriesSecret).
    void Remember(const std::string& line, const std::vector<std::string>& words);
    // Asks a yes/no question; only "y" or "yes" answers yes.
    bool Confirm(const std::string& question);

    // While the returned guard lives (a command runs), keys typed ahead are
    // kept as typed: a terminal in line mode takes Ctrl-D for itself, and the
    // line editor would never see it.
    class TypeAhead {
      public:
        explicit TypeAhead(bool active);
        ~TypeAhead();
        TypeAhead(const TypeAhead&) = delete;
        TypeAhead& operator=(const TypeAhead&) = delete;

      private:
        bool restore_ = false;
        unsigned char saved_[64] = {};  // the terminal's settings, restored after
    };
    TypeAhead KeepTypeAhead() const { return TypeAhead(interactive_); }

  private:
    std::istream& in_;
    bool interactive_;
};

// The words that complete `prefix` at the prompt after `line` (the text
// before the word): the table's commands, subcommands and options, and the
// shell's own words.
std::vector<std::string> ShellCompletions(const std::string& line, const std::string& prefix);

// The question to ask before a command that changes the card when typed at
// the shell's prompt, or "" for a command that needs none.
std::string ConfirmationFor(const std::string& commandName, const std::string& port);

}  // namespace tq::tool
