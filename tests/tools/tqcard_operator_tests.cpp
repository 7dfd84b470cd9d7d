// tqcard as an operator at the counter meets it: newly issued and stuck
// cards, what a failure means, and the same JSON document for every command.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <cstring>

#include <tqcardreader.h>

#include "tqcard_fixture.h"
#include "tqsim/issued_card.h"

namespace tq::tool {
namespace {

// The header alone, as cards used to be issued: sector 2 holds no data
// length and no serial checksum.
sim::CardBytes HeaderOnlyCard() {
    sim::CardBytes card{};
    issuing::BlankCard(kSerial, card.data());
    std::uint8_t stored[issuing::kStoredHeaderBytes];
    EXPECT_TRUE(issuing::BuildStoredHeader(kLow, kHigh, stored));
    issuing::BuildHeaderTrailer(stored, 0, card.data() + 16 * trailer::HeaderLow);
    issuing::BuildHeaderTrailer(stored, 1, card.data() + 16 * trailer::HeaderHigh);
    return card;
}

// The first steps on a new card, one session.
const char* const kFirstSteps =
    "write-type-password 6 123456\n"
    "read\n"
    "person set --type 2 --text1 张三 --number 7\n"
    "read\n"
    "person get\n";

TEST_F(TqcardTest, ANewCardTakesATypeThenARecord) {
    sim::CardBytes card{};
    std::string error;
    ASSERT_TRUE(sim::MakeIssuedCard(kSerial, kLow, kHigh, std::nullopt, "", &card, &error));
    sim.InsertCard(card);
    const ToolRun run = Tqcard({"--json", "script", "-"}, kFirstSteps);
    ASSERT_EQ(run.exitCode, 0) << Explain(run);
    const auto docs = run.Json();
    ASSERT_EQ(docs.size(), 5U);
    EXPECT_EQ(docs[4]["record"]["text1"], "张三");
    EXPECT_EQ(docs[4]["record"]["number"], 7);
}

TEST_F(TqcardTest, IssueRepairsACardLeftStuck) {
    sim.InsertCard(HeaderOnlyCard());
    ASSERT_EQ(Tqcard({"write-type-password", "6", "123456"}).exitCode, 0);
    const ToolRun stuck = Tqcard({"--json", "read"});
    ASSERT_EQ(stuck.exitCode, 1) << Explain(stuck);
    EXPECT_EQ(stuck.Json().at(0)["status"], 3);

    const ToolRun issue =
        Tqcard({"issue", "--range", std::to_string(kLow) + "-" + std::to_string(kHigh)});
    ASSERT_EQ(issue.exitCode, 0) << Explain(issue);
    EXPECT_NE(issue.out.find("type 0"), std::string::npos) << Explain(issue);
    const ToolRun trailerType = Tqcard({"--json", "trailer-type"});
    EXPECT_EQ(trailerType.Json().at(0)["type"], 0);

    const ToolRun run = Tqcard({"--json", "script", "-"}, kFirstSteps);
    ASSERT_EQ(run.exitCode, 0) << Explain(run);
    EXPECT_EQ(run.Json().at(4)["record"]["text1"], "张三");
}

// The library calls a card it cannot read invalid whether or not one is
// there; the tool tells the two apart and keeps the library's status.
TEST_F(TqcardTest, AMissingCardIsToldFromARefusedOne) {
    sim::CardBytes refused{};
    issuing::BlankCard(kSerial, refused.data());  // never issued
    sim.InsertCard(refused);
    const ToolRun invalid = Tqcard({"--json", "read"});
    EXPECT_EQ(invalid.exitCode, 1);
    EXPECT_EQ(invalid.Json().at(0)["status"], 3);
    EXPECT_FALSE(invalid.Json().at(0).contains("card_present")) << invalid.out;
    EXPECT_EQ(invalid.err.find("no card on the reader"), std::string::npos) << Explain(invalid);
    // Its bytes say why, and what makes it readable; a script goes on with
    // the reader opened again.
    const ToolRun told = Tqcard({"script", "-", "--keep-going"}, "read\ncard-number\n");
    EXPECT_NE(told.err.find("note: the card holds no issued header (a blank card): `issue "
                            "--range LOW-HIGH` issues it"),
              std::string::npos)
        << Explain(told);
    EXPECT_NE(told.out.find("0305419896"), std::string::npos) << Explain(told);
    // A card issued for a range that does not hold its serial is told from its bytes too.
    sim::CardBytes outside = IssuedCard(kSerial, 'i');
    const sim::CardBytes other = IssuedCard(kHigh + 1, 'i');
    std::memcpy(outside.data(), other.data(), 16);
    sim.InsertCard(outside);
    const ToolRun range = Tqcard({"read"});
    EXPECT_EQ(range.exitCode, 1) << Explain(range);
    EXPECT_NE(range.err.find("note: from the card's bytes: "), std::string::npos) << Explain(range);
    EXPECT_EQ(range.err.find("no issued header"), std::string::npos) << Explain(range);

    sim.RemoveCard();
    const ToolRun missing = Tqcard({"read"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("status 3: 无效卡！ (invalid card): no card on the reader"),
              std::string::npos)
        << Explain(missing);
    const ToolRun json = Tqcard({"--json", "read"});
    EXPECT_EQ(json.Json().at(0)["status"], 3) << "the status stays the library's";
    EXPECT_EQ(json.Json().at(0)["card_present"], false);
}

// The setters promise that `write` stores an edit only when it will.
TEST_F(TqcardTest, SettersSayWhenAWriteWillRefuseTheImage) {
    struct Case {
        const char* name;
        std::string script;
        bool refused;
    };
    const Case cases[] = {
        {"type-0 card, type set", "read\ntype set 2\n", true},
        {"type-0 card, password set", "read\npassword set 111111\n", true},
        {"type-0 card, operator set", "read\noperator set clerk\n", true},
        {"card with a record", "person set --type 2 --text1 x\nread\ntype set 5\n", false},
        {"two values, both 0", "person set --type 6 --value1 0 --value2 0\nread\npassword set 1\n",
         false},
    };
    for (const Case& c : cases) {
        sim.InsertCard(IssuedCard());
        const ToolRun run = Tqcard({"script", "-"}, c.script);
        ASSERT_EQ(run.exitCode, 0) << c.name << "\n" << Explain(run);
        EXPECT_EQ(run.err.find("write-type-password") != std::string::npos, c.refused)
            << c.name << "\n"
            << Explain(run);
        EXPECT_EQ(run.out.find("`write` stores it") != std::string::npos, !c.refused)
            << c.name << "\n"
            << Explain(run);
    }
    // What the note says is what the write does.
    sim.InsertCard(IssuedCard());
    const ToolRun write = Tqcard({"--json", "script", "-"}, "read\ntype set 2\nwrite\n");
    EXPECT_EQ(write.exitCode, 1);
    EXPECT_EQ(write.Json().at(2)["status"], 6);
}

// The note about a stale card image comes only when an image may be held.
TEST_F(TqcardTest, TrailerWriteWarnsOfAStaleImageOnlyWhenOneWasRead) {
    const std::string note = "still holds the old type";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string script;
        bool noted;
    };
    const Case cases[] = {
        {"the only command", {"write-type-password", "2", "Abc123"}, "", false},
        {"first in a script", {"script", "-"}, "write-type-password 2 Abc123\n", false},
        {"after commands that read no image",
         {"script", "-"},
         "beep\ncard-number\ntrailer-type\nwrite-type-password 2 Abc123\n",
         false},
        {"after a read", {"script", "-"}, "read\nwrite-type-password 2 Abc123\n", true},
        {"after a getter that reads",
         {"script", "-"},
         "serial\nwrite-type-password 2 Abc123\n",
         true},
        {"after a read and a fresh open",
         {"script", "-"},
         "read\nopen\nwrite-type-password 2 Abc123\n",
         false},
    };
    for (const Case& c : cases) {
        sim.InsertCard(IssuedCard());
        const ToolRun run = Tqcard(c.args, c.script);
        ASSERT_EQ(run.exitCode, 0) << c.name << "\n" << Explain(run);
        EXPECT_EQ((run.out + run.err).find(note) != std::string::npos, c.noted) << c.name << "\n"
                                                                                << Explain(run);
    }
}

// A record that does not check out is never reported as "operation succeeded".
TEST_F(TqcardTest, AFailedRecordReadIsNotASuccess) {
    sim.InsertCard(IssuedCard(kSerial, 'C'));  // type 6, no data
    const ToolRun readable = Tqcard({"data1"});
    EXPECT_EQ(readable.exitCode, 1);
    EXPECT_EQ(readable.out.find("操作成功"), std::string::npos) << Explain(readable);
    EXPECT_NE(readable.err.find("its data area is empty"), std::string::npos) << Explain(readable);

    sim.InsertCard(IssuedCard(kSerial, 'a'));  // type 2, no record
    for (const char* command : {"data1", "person", "info"}) {
        std::vector<std::string> args = {"--json", command};
        if (std::string(command) == "person") {
            args.push_back("get");
        }
        const ToolRun run = Tqcard(args);
        EXPECT_EQ(run.exitCode, 1) << Explain(run);
        const auto doc = run.Json().at(0);
        EXPECT_EQ(doc["ok"], false);
        EXPECT_NE(doc["status"], 0) << doc.dump();
        EXPECT_NE(doc["message"], "操作成功！") << doc.dump();
    }

    // A cleared card: the record function succeeds, the record says 无效卡.
    sim.InsertCard(IssuedCard(kSerial, 'i'));
    const ToolRun cleared = Tqcard({"person", "get"});
    EXPECT_EQ(cleared.exitCode, 1) << Explain(cleared);
    EXPECT_EQ(cleared.out.find("操作成功"), std::string::npos) << Explain(cleared);
    EXPECT_NE(cleared.err.find("the card holds no person record: 无效卡"), std::string::npos)
        << Explain(cleared);
    const auto doc = Tqcard({"--json", "person", "get"}).Json().at(0);
    EXPECT_EQ(doc["ok"], false) << doc.dump();
    EXPECT_EQ(doc["message"], "无效卡") << doc.dump();
}

// Every JSON document, whatever happened, has the same keys, and a failure
// never comes with "operation succeeded".
TEST_F(TqcardTest, EveryJsonDocumentHasTheSameKeys) {
    const std::string cardFile = SaveCard();
    struct Case {
        std::vector<std::string> args;
        std::string input;
    };
    const std::string range = std::to_string(kLow) + "-" + std::to_string(kHigh);
    const Case cases[] = {
        {{"--json", "card-number"}, ""},
        {{"--json", "person", "get"}, ""},
        {{"--json", "type", "set", "3"}, ""},
        {{"--json", "beep", "x"}, ""},
        {{"--json", "frobnicate"}, ""},
        {{"--json", "person", "set", "--value1", "abc"}, ""},
        {{"--json", "dump", cardFile}, ""},
        {{"--json", "dump", dir + "/missing.bin"}, ""},
        {{"--json", "issue", "--range", range}, ""},
        {{"--json", "issue", "--range", "1-2"}, ""},
        {{"--json", "script", "-"}, "read\ntrailer-type\n"},
        {{"--json", "script", "-"}, "read\nbeep 1 2\n"},
        {{"--json", "script", "-", "--keep-going"}, "data1\nwrite\n"},
        {{"script", "-"}, "--json read\n--json beep 1 2\n"},
        {{"shell"}, "--json card-number\n--json person set --type 99\n"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Tqcard(c.args, c.input);
        const auto docs = run.Json();
        ASSERT_FALSE(docs.empty()) << Explain(run);
        for (const auto& doc : docs) {
            for (const char* key : {"command", "ok", "status", "message"}) {
                EXPECT_TRUE(doc.contains(key)) << key << " missing: " << doc.dump();
            }
            if (doc["ok"] == false) {
                EXPECT_FALSE(doc["status"] == 0 && doc["message"] == "操作成功！") << doc.dump();
            }
        }
    }
}

// A line's own --json holds for its usage error too.
TEST_F(TqcardTest, UsageErrorsOfASessionLineAreJsonWhenTheLineAsksForIt) {
    const ToolRun run = Tqcard({"shell"}, "--json card-number\n--json person set --type 99\n");
    const auto docs = run.Json();
    ASSERT_EQ(docs.size(), 2U) << Explain(run);
    EXPECT_EQ(docs[1]["command"], "person set");
    EXPECT_TRUE(docs[1]["status"].is_null());
    EXPECT_EQ(docs[1]["exit_code"], 2);
}

TEST_F(TqcardTest, UsageErrorsAreToldInTheToolsWords) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"person", "set", "--value1", "abc"}, "--value1: 'abc' is not a number"},
        {{"person", "set", "--number", "1.5"}, "--number: '1.5' is not a whole number"},
        {{"person", "set", "--number", "2147483648"},
         "--number: '2147483648' is out of the 32-bit range (-2147483648 to 2147483647)"},
        {{"person", "set", "--number", "-2147483649"}, "is out of the 32-bit range"},
        {{"wait", "--timeout", "100000"},
         "--timeout must be a number from 0 to 86400 (got '100000') (`tqcard wait --help`"},
        {{"beep", "1", "2"}, "`beep` does not take '2'"},
        {{"beep", "x"}, "the count must be a whole number from 0 to 255 (got 'x')"},
        {{"issue"}, "`issue` needs --range"},
        {{"person"}, "`person` needs get or set"},
        {{"--port", "999", "read"}, "'999' names no port: give a COM number from 1 to 256"},
        {{"frobnicate"}, "`tqcard --help` lists the commands"},
        {{"person", "set", "--type", "99"}, "--type takes 2 or 5 for a person record, 6-9"},
        {{"person", "set", "--type", "1"}, "--type takes 2 or 5 for a person record, 6-9"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Tqcard(c.args);
        EXPECT_EQ(run.exitCode, 2) << Explain(run);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << Explain(run);
        for (const char* raw :
             {"Could not convert", "not expected", "is required", "not in range", "A subcommand"}) {
            EXPECT_EQ(run.err.find(raw), std::string::npos) << raw << "\n" << Explain(run);
        }
    }
    // The help gives the range in the same words, not CLI11's type notation.
    const ToolRun help = Tqcard({"wait", "--help"});
    EXPECT_NE(help.out.find("--timeout S"), std::string::npos) << Explain(help);
    EXPECT_NE(help.out.find("from 0 to 86400"), std::string::npos) << Explain(help);
    EXPECT_EQ(help.out.find("FLOAT"), std::string::npos) << Explain(help);
    // A script names the line, and a session points to its own help.
    const ToolRun script = Tqcard({"script", "-"}, "read\nbeep 1 2\n");
    EXPECT_EQ(script.exitCode, 2);
    EXPECT_NE(script.err.find("stdin:2: usage error: `beep` does not take '2' (`beep --help`"),
              std::string::npos)
        << Explain(script);
}

TEST_F(TqcardTest, VersionOfTheTool) {
    const ToolRun run = Tqcard({"--version"});
    EXPECT_EQ(run.exitCode, 0);
#ifdef TQCARD_DEVELOPMENT_KEYS
    EXPECT_EQ(run.out, "tqcard " TQCARDREADER_VERSION_STRING
                       "\nbuilt with the development keys: not for production cards\n");
#else
    EXPECT_EQ(run.out, "tqcard " TQCARDREADER_VERSION_STRING "\n");
#endif
    EXPECT_EQ(Requests(), 0U);
}

// The shell as a person types at it, on a pseudo-terminal. Keys go in only
// once the shell has asked (Prompted): keys typed while the terminal is still
// cooked would be echoed by the terminal and again by the line editor.
class ShellOnATerminal {
  public:
    explicit ShellOnATerminal(const std::string& port) {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            setenv("TERM", "xterm", 1);
            execl(TQCARD_EXE, TQCARD_EXE, "--port", port.c_str(), "--no-color", "shell",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~ShellOnATerminal() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            if (!tq::testing::WaitForExit(pid_, kSeconds, &status)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (master_ >= 0) {
            close(master_);
        }
    }
    bool Started() const { return pid_ > 0; }
    void Type(const std::string& keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Reads until `text` shows up after what was read so far (at most
    // kSeconds); false, with what it waited for in Failure(), when it did not.
    bool WaitFor(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
        while (screen_.find(text, seen_) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !ReadFor(100)) {
                failure_ =
                    "no \"" + text + "\" on the screen within " + std::to_string(kSeconds) + " s";
                return false;
            }
        }
        seen_ = screen_.find(text, seen_) + text.size();
        return true;
    }
    // The prompt `text`, and then the line editor's own (raw) mode of the
    // terminal: its echo off, keys read one by one. The terminal tells no one
    // when its mode changes, so the mode is looked at between reads.
    bool Prompted(const std::string& text) {
        if (!WaitFor(text)) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
        for (;;) {
            termios mode{};
            if (tcgetattr(master_, &mode) == 0 && (mode.c_lflag & (ECHO | ICANON)) == 0) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline || !ReadFor(10)) {
                failure_ = "the terminal not in raw mode within " + std::to_string(kSeconds) +
                           " s of \"" + text + "\"";
                return false;
            }
        }
    }
    // What the last failed wait waited for, and the screen.
    std::string Failure() const { return failure_ + "; the screen:\n" + screen_; }
    const std::string& Screen() const { return screen_; }
    // Reads to the end of the output and returns the exit code, or -1 when
    // the shell did not end within 30 s.
    int WaitExit() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t n = read(master_, buffer, sizeof buffer);
                if (n <= 0) {  // the terminal's other end closed: the shell is gone
                    int status = 0;
                    waitpid(pid_, &status, 0);
                    pid_ = -1;
                    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                }
                screen_.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return -1;
    }
    int Quit() {
        Type("quit\r");
        int status = 0;
        if (!tq::testing::WaitForExit(pid_, kSeconds, &status)) {
            ADD_FAILURE() << "the shell did not end within " << kSeconds << " s of quit";
            return -1;  // the destructor ends it
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    static constexpr int kSeconds = 30;

    // Waits up to `ms` for output and adds it to the screen; false at its end.
    bool ReadFor(int ms) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, ms) > 0) {
            char buffer[4096];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            screen_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::string screen_;
    std::size_t seen_ = 0;
    std::string failure_;
};

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(TqcardTest, TheShellAsksBeforeAChangeAndForgetsPasswords) {
    sim.InsertCard(IssuedCard(kSerial, 'a'));
    ShellOnATerminal shell("5");
    ASSERT_TRUE(shell.Started());
    ASSERT_TRUE(shell.Prompted("tqcard> ")) << shell.Failure();

    // Declined: nothing reaches the card.
    shell.Type("clear\r");
    ASSERT_TRUE(shell.Prompted("[y/N] ")) << shell.Failure();
    shell.Type("n\r");
    ASSERT_TRUE(shell.WaitFor("not done")) << shell.Failure();
    ASSERT_TRUE(shell.Prompted("tqcard> ")) << shell.Failure();
    EXPECT_EQ(TypeLetter(), 'a');
    EXPECT_EQ(Requests(), 0U);

    // A line with a password runs but is not kept: two steps back in the
    // history is the clear, not the password line.
    shell.Type("password set 987654\r");
    ASSERT_TRUE(shell.Prompted("tqcard> ")) << shell.Failure();
    shell.Type("card-number\r");
    ASSERT_TRUE(shell.WaitFor("0305419896")) << shell.Failure();
    ASSERT_TRUE(shell.Prompted("tqcard> ")) << shell.Failure();
    shell.Type("\x1b[A\x1b[A\r");
    ASSERT_TRUE(shell.Prompted("[y/N] ")) << shell.Failure();
    shell.Type("y\r");
    ASSERT_TRUE(shell.WaitFor("card cleared")) << shell.Failure();
    ASSERT_TRUE(shell.Prompted("tqcard> ")) << shell.Failure();
    EXPECT_EQ(TypeLetter(), 'i');
    EXPECT_EQ(Count(shell.Screen(), "987654"), 1U) << "only as typed:\n" << shell.Screen();

    // --yes asks nothing; a mistake points to help.
    shell.Type("write-type-password 6 123456 --yes\r");
    ASSERT_TRUE(shell.WaitFor("type written")) << shell.Failure();
    ASSERT_TRUE(shell.Prompted("tqcard> ")) << shell.Failure();
    EXPECT_EQ(TypeLetter(), 'C');
    shell.Type("beep 1 2\r");
    ASSERT_TRUE(shell.WaitFor("`beep --help` lists its arguments")) << shell.Failure();
    ASSERT_TRUE(shell.Prompted("tqcard> ")) << shell.Failure();
    shell.Type("frobnicate\r");
    ASSERT_TRUE(shell.WaitFor("`help` lists the commands")) << shell.Failure();
    ASSERT_TRUE(shell.Prompted("tqcard> ")) << shell.Failure();
    EXPECT_EQ(shell.Screen().find("[y/N]", shell.Screen().find("123456 --yes")), std::string::npos);
    // Issuing (asked for, then confirmed) ends each line it prints.
    // The card is genuine already: issuing it anew takes --reissue.
    shell.Type("issue --range " + std::to_string(kLow) + "-" + std::to_string(kHigh) +
               " --reissue\r");
    ASSERT_TRUE(shell.Prompted("[y/N] ")) << shell.Failure();
    shell.Type("yes\r");
    ASSERT_TRUE(shell.WaitFor("outcome: card issued\r\n")) << shell.Failure();
    ASSERT_TRUE(shell.Prompted("tqcard> ")) << shell.Failure();
    EXPECT_EQ(TypeLetter(), 'i');
    EXPECT_EQ(shell.Quit(), 0);
}

// Ctrl-C at the prompt drops the line being typed and keeps the session with
// its card image; leaving with edits not written asks first.
TEST_F(TqcardTest, CtrlCAtThePromptKeepsTheSessionAndLeavingAsksForUnwrittenEdits) {
    sim.InsertCard(IssuedCard(kSerial, 'a'));
    ASSERT_EQ(Tqcard({"person", "set", "--text1", "x"}).exitCode, 0);  // data to write
    ShellOnATerminal shell("5");
    ASSERT_TRUE(shell.Started());
    ASSERT_TRUE(shell.WaitFor("tqcard> ")) << shell.Screen();
    shell.Type("read\r");
    ASSERT_TRUE(shell.WaitFor("card read into")) << shell.Screen();
    ASSERT_TRUE(shell.WaitFor("tqcard> ")) << shell.Screen();
    shell.Type("operator set edited\r");
    ASSERT_TRUE(shell.WaitFor("tqcard> ")) << shell.Screen();
    shell.Type("clear --y");
    shell.Type("\x03");  // the terminal's Ctrl-C: SIGINT to the shell
    ASSERT_TRUE(shell.WaitFor("^C")) << shell.Screen();
    ASSERT_TRUE(shell.WaitFor("tqcard> ")) << shell.Screen();
    EXPECT_EQ(TypeLetter(), 'a') << "the abandoned line did not run";
    shell.Type("operator\r");  // the session's image still holds the edit
    ASSERT_TRUE(shell.WaitFor("edited")) << shell.Screen();
    ASSERT_TRUE(shell.WaitFor("tqcard> ")) << shell.Screen();

    shell.Type("quit\r");
    ASSERT_TRUE(shell.WaitFor("drop them? [y/N]")) << shell.Screen();
    shell.Type("n\r");
    ASSERT_TRUE(shell.WaitFor("tqcard> ")) << shell.Screen();
    shell.Type("write --yes\r");
    ASSERT_TRUE(shell.WaitFor("card written")) << shell.Screen();
    ASSERT_TRUE(shell.WaitFor("tqcard> ")) << shell.Screen();
    EXPECT_EQ(shell.Quit(), 0) << shell.Screen();
    EXPECT_EQ(Count(shell.Screen(), "drop them? [y/N]"), 1U) << shell.Screen();
}

// A port given as a device path is shown as that path, not as the COM number
// the tool maps it to; the trace names the device behind the number.
TEST_F(TqcardTest, APortGivenAsAPathIsShownAsThePath) {
    const std::string path = sim.SlavePath();
    ShellOnATerminal shell(path);
    ASSERT_TRUE(shell.Started());
    ASSERT_TRUE(shell.WaitFor("tqcard shell on " + path + ":")) << shell.Screen();
    ASSERT_TRUE(shell.WaitFor("tqcard> ")) << shell.Screen();
    shell.Type("clear\r");
    ASSERT_TRUE(shell.WaitFor("Reset the card on " + path + " to type 0")) << shell.Screen();
    shell.Type("n\r");
    ASSERT_TRUE(shell.WaitFor("not done")) << shell.Screen();
    EXPECT_EQ(shell.Quit(), 0);
    EXPECT_EQ(shell.Screen().find("COM256"), std::string::npos) << shell.Screen();

    const std::string trace = dir + "/trace.log";
    const ToolRun run = Tqcard({"--port", path, "--trace", trace, "card-number"});
    ASSERT_EQ(run.exitCode, 0) << Explain(run);
    EXPECT_NE(ReadFile(trace).find("open COM5 at 115200 baud (" + path + ")"), std::string::npos)
        << ReadFile(trace);
}

// Ctrl-D means the end whenever it is typed: typed ahead while a command
// runs it ends the shell instead of sticking to the next line, and at a
// question it declines on a line of its own.
TEST_F(TqcardTest, CtrlDEndsTheShellAlsoWhenTypedAhead) {
    {
        ShellOnATerminal shell("5");
        ASSERT_TRUE(shell.Started());
        ASSERT_TRUE(shell.WaitFor("tqcard> ")) << shell.Screen();
        shell.Type("clear\r");
        ASSERT_TRUE(shell.WaitFor("[y/N] ")) << shell.Screen();
        shell.Type("\x04");
        ASSERT_TRUE(shell.WaitFor("\nnot done")) << shell.Screen();
        ASSERT_TRUE(shell.WaitFor("tqcard> ")) << shell.Screen();
        EXPECT_EQ(shell.Quit(), 0);
    }
    ShellOnATerminal shell("5");
    ASSERT_TRUE(shell.Started());
    ASSERT_TRUE(shell.WaitFor("tqcard> ")) << shell.Screen();
    shell.Type("beep 1\r");
    ASSERT_TRUE(shell.WaitFor("opening the reader")) << shell.Screen();
    shell.Type(
        "\x04"
        "beep 0\r");
    EXPECT_EQ(shell.WaitExit(), 0) << shell.Screen();
    EXPECT_EQ(shell.Screen().find("unknown command"), std::string::npos) << shell.Screen();
    EXPECT_EQ(sim.GetCounters().requests[0xE5], 4u) << "three beeps of the open and one";
}

// Scripts and piped input never ask.
TEST_F(TqcardTest, PipedSessionsNeverAsk) {
    sim.InsertCard(IssuedCard(kSerial, 'a'));
    const ToolRun shell = Tqcard({"shell"}, "clear\n");
    EXPECT_EQ(shell.exitCode, 0) << Explain(shell);
    EXPECT_EQ(shell.out.find("[y/N]"), std::string::npos);
    EXPECT_EQ(TypeLetter(), 'i');
}

}  // namespace
}  // namespace tq::tool
