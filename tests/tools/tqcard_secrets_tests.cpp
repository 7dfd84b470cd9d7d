// What tqcard lets out and what it lets in: passwords in echoes, JSON and
// errors, card texts that try to drive the terminal, and the card files it
// reads and writes (modes, planted symlinks, files that are not cards).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "card/issuing.h"
#include "card/layout.h"
#include "global_options.h"
#include "program_run.h"
#include "secrets.h"
#include "tqsim/simulator.h"

namespace tq::tool {
namespace {

// SetUp passes this serial to BlankCard and builds both bounds for IssueCardImage from it, 10
// below and 10 above, so changing the value moves the bounds with it.
constexpr std::uint32_t kSerial = 305419896;

using testing::ReadTextFile;
using testing::WriteTextFile;

// Adds helper methods but no fields, so Tqcard can assign a plain ProgramRun to the base part and
// the whole object is filled. A field added here would be left at its default by that assignment.
struct ToolRun : testing::ProgramRun {
    // Joins both streams so that one search for a password covers stdout and stderr together.
    std::string All() const { return out + err; }
    std::string Explain() const {
        return "exit " + std::to_string(exitCode) + "\nstdout:\n" + out + "stderr:\n" + err;
    }
};

// Keeps the permission bits plus setuid, setgid and sticky, and drops the file type. stat follows
// symlinks, so for a link this reports the target's mode. If stat fails, the test is marked failed
// and the zeroed struct makes the result 0.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Each test gets its own running simulator with an issued card in it and its own scratch
// directory. The tool runs as a separate program and finds the simulator through TQCARD_COM5,
// which pairs with the "--port 5" that Tqcard puts on each command line. The card stays in the
// simulator between runs, so a later run can read back what an earlier one wrote.
class TqcardSecretsTest : public ::testing::Test {
  protected:
    sim::Simulator sim{FastOptions()};
    std::string dir;

    // Static because the initializer of sim calls it while the fixture is still being constructed.
    static sim::Options FastOptions() {
        sim::Options options;
        options.baud = 0;
        return options;
    }

    // The simulator has to be started before its slave path is published in the environment. An
    // ASSERT that fails here skips the test body, but TearDown still runs, possibly with dir still
    // empty.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        setenv("TQCARD_COM5", sim.SlavePath().c_str(), 1);
        // mkdtemp overwrites the six X characters in place, so this must be a writable array, and
        // dir can only be set from it after the call.
        char pattern[] = "/tmp/tqcard-secrets-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        sim::CardBytes card{};
        issuing::BlankCard(kSerial, card.data());
        ASSERT_TRUE(issuing::IssueCardImage(card.data(), kSerial - 10, kSerial + 10));
        sim.InsertCard(card);
    }
    void TearDown() override {
        sim.Stop();
        unsetenv("TQCARD_COM5");
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    std::string Path(const std::string& name) const { return dir + "/" + name; }

    // tqcard --port 5 ARGS, with `input` on stdin, under `mask` as umask.
    ToolRun Tqcard(const std::vector<std::string>& args, const std::string& input = "",
                   mode_t mask = 022) {
        // The port always comes first, so tests that pass --port themselves hand the tool that
        // option twice.
        std::vector<std::string> argv = {TQCARD_EXE, "--port", "5"};
        argv.insert(argv.end(), args.begin(), args.end());
        ToolRun run;
        static_cast<testing::ProgramRun&>(run) = testing::RunProgram(argv, input, dir, mask);
        return run;
    }

    std::string SaveCard(const std::string& name) {
        const std::string path = Path(name);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The path is returned even if saving failed.
        EXPECT_TRUE(sim.SaveCard(path));
        return path;
    }
};

// Calls the masking functions directly, without starting the tool. A quoted password with a space
// becomes one mask, "2 pw1 extra" gets two because surplus words are hidden as well, and an
// unclosed quote does not prevent masking. The path after --password-file and the word after
// "operator set" stay readable. In the last check the lone "a" is masked twice, while the same
// letter inside "argument" and "was" is kept.
TEST(SecretWords, ArePasswordsWhereverTheLineHasThem) {
    struct Case {
        std::string line;
        std::string shown;
    } cases[] = {
        {"password set pw1", "password set ******"},
        {"--json password --port 5 set \"p w\"", "--json password --port 5 set ******"},
        {"password get", "password get"},
        {"password set --password-file /tmp/pw", "password set --password-file /tmp/pw"},
        {"write-type-password --password-file f 2", "write-type-password --password-file f 2"},
        {"write-type-password 2 pw1 extra", "write-type-password 2 ****** ******"},
        {"person set --type 2 --password pw1 --text1 set",
         "person set --type 2 --password ****** --text1 set"},
        {"person set --password=pw1", "person set --password=******"},
        {"operator set pw1", "operator set pw1"},
        {"password set \"unclosed", "password set ******"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MaskedInput(c.line), c.shown) << c.line;
    }
    // Errors lose the password, not the words it happens to be part of.
    EXPECT_EQ(MaskSecrets("the argument 'a' was not expected: a", {"password", "set", "a"}),
              "the argument '******' was not expected: ******");
}

TEST_F(TqcardSecretsTest, PasswordsAreMaskedInEchoesJsonAndErrors) {
    const std::string secret = "S3cretPw9";
    // At 16 characters this is refused with exit code 2, while the 9 characters of secret are
    // accepted. Refusals matter here because an error message is tempted to quote the offending
    // word.
    const std::string tooLong = "MyVeryLongSecret";
    const std::string file = Path("password.txt");
    WriteTextFile(file, secret + "\n");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::string hidden;
    };
    // Gives the password in three spellings: a bare word, joined to --password with an equals
    // sign, and in single quotes.
    const std::string script = "read\npassword set " + secret +
                               "\nperson set --type 2 --text1 x --password=" + secret +
                               "\nwrite-type-password 2 '" + secret + "'\n";
    // The same kind of bad input ends differently by mode: a script exits with 2, but the shell
    // reports an unbalanced quote and still exits with 0.
    const Case cases[] = {
        {"script echo", {"script", "-"}, script, 0, secret},
        {"script json", {"--json", "script", "-"}, script, 0, secret},
        {"shell echo", {"shell"}, script, 0, secret},
        {"shell json", {"--json", "shell"}, script, 0, secret},
        {"script: too long",
         {"--json", "script", "-"},
         "password set " + tooLong + "\n",
         2,
         tooLong},
        {"script: too many",
         {"--json", "script", "-"},
         "write-type-password 2 " + tooLong + " x\n",
         2,
         tooLong},
        {"shell: unbalanced quote",
         {"--json", "shell"},
         "password set \"" + tooLong + "\n",
         0,
         tooLong},
        {"argument: too long", {"password", "set", tooLong}, "", 2, tooLong},
        {"argument json", {"--json", "write-type-password", "2", tooLong}, "", 2, tooLong},
        {"argument: extra word", {"password", "set", tooLong, "x"}, "", 2, tooLong},
        {"person set: too long", {"person", "set", "--password", tooLong}, "", 2, tooLong},
        {"from a file",
         {"--json", "write-type-password", "2", "--password-file", file},
         "",
         0,
         secret},
        {"from stdin",
         {"write-type-password", "2", "--password-file", "-"},
         secret + "\n",
         0,
         secret},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun run = Tqcard(c.args, c.input);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Explain();
        EXPECT_EQ(run.All().find(c.hidden), std::string::npos) << run.Explain();
        // A session shows each line, with the password masked.
        const bool session = std::find(c.args.begin(), c.args.end(), "script") != c.args.end() ||
                             c.args.back() == "shell";
        // Only script and shell runs whose input held the password must show a mask. The "from
        // stdin" row also has the password in its input, but as file content and not as an echoed
        // line, so it is exempt.
        if (session && c.input.find(c.hidden) != std::string::npos) {
            EXPECT_NE(run.All().find("******"), std::string::npos) << run.Explain();
        }
    }
    // What was read from the file and stdin reached the card all the same.
    const ToolRun read = Tqcard({"--show-password", "trailer-password"});
    ASSERT_EQ(read.exitCode, 0) << read.Explain();
    // The closing quote directly after the password also shows that the newline ending the file or
    // stdin text was not stored as part of it.
    EXPECT_NE(read.out.find("\"" + secret + "\""), std::string::npos) << read.Explain();

    // A password given both as a word and through a file is refused rather than one source
    // silently winning.
    const ToolRun both = Tqcard({"write-type-password", "2", "x", "--password-file", file});
    EXPECT_EQ(both.exitCode, 2) << both.Explain();
    // Here stdin already carries the script itself, so a line in it cannot also take its password
    // from stdin.
    const ToolRun inScript =
        Tqcard({"script", "-"}, "write-type-password 2 --password-file -\n", 022);
    EXPECT_EQ(inScript.exitCode, 2) << inScript.Explain();
}

// Every command that takes a password, with every global option before its
// command word and after its arguments, as arguments, in --json, in a script
// and in the shell, and past `--`: the password is in no output, and what
// was refused says so with the mask in its place.
TEST_F(TqcardSecretsTest, NoGlobalOptionInAnyPlaceLetsAPasswordOut) {
    // Searches look for this part without the dash, so a leak of either spelling is caught.
    const std::string core = "Qz7secret";  // what must not be seen
    // The leading dash makes the parser see an option unless "--" comes before it, which is why
    // this word appears in both the accepted and the refused lines.
    const std::string dash = "-" + core;
    const std::string trace = Path("trace.log");
    struct Global {
        std::vector<std::string> words;
    };
    // Every option of the global table, a value in both of its forms. The
    // values are ones a session takes (--port and --baud must match it); an
    // option that takes a value not given here fails the test.
    const std::map<std::string_view, std::string> values = {
        {"--port", "5"}, {"--baud", "115200"}, {"--trace", trace}};
    std::vector<Global> globals;
    // Driven by the tool's own table, so a newly added option is covered without editing this
    // test. A flag gives one entry; an option with a value gives two, such as "--port 5" as two
    // words and "--port=5" as one.
    for (const GlobalOption& option : GlobalOptionTable()) {
        const std::string name(option.name);
        if (option.add == nullptr) {
            continue;  // answered before any parse (--version)
        }
        if (option.value.empty()) {
            globals.push_back({{name}});
            continue;
        }
        const auto value = values.find(option.name);
        if (value == values.end()) {
            ADD_FAILURE() << name << " takes a value: give it one in `values`";
            continue;
        }
        globals.push_back({{name, value->second}});
        globals.push_back({{name + "=" + value->second}});
    }
    // Lines that the parse accepts, and lines that it refuses.
    const std::vector<std::vector<std::string>> good = {
        {"password", "set", core},
        {"write-type-password", "2", core},
        {"write-type-password", "2", "--", dash},
        {"person", "set", "--type", "2", "--password", core},
        {"person", "set", "--type", "2", "--password=" + core},
    };
    const std::vector<std::vector<std::string>> bad = {
        {"password", "set", "extra", core},
        {"password", "set", dash},
        {"write-type-password", "2", dash},
        {"write-type-password", "2", "--", dash, "extra"},
        {"write-type-password", "2", core, "extra"},
        {"person", "set", "--type", "2", "--password", core, "extra"},
    };
    // Builds one command line with the global option in front or behind. With --json behind,
    // "write-type-password 2 -- -Qz7secret" becomes "write-type-password 2 --json -- -Qz7secret".
    // Without a "--" in the line, find returns the end and the option simply goes last.
    auto place = [](const std::vector<std::string>& line, const Global& global, bool before) {
        std::vector<std::string> words;
        if (before) {
            words = global.words;
            words.insert(words.end(), line.begin(), line.end());
            return words;
        }
        // After the arguments, but before a `--` that would make it one of them.
        const auto dashes = std::find(line.begin(), line.end(), "--");
        words.assign(line.begin(), dashes);
        words.insert(words.end(), global.words.begin(), global.words.end());
        words.insert(words.end(), dashes, line.end());
        return words;
    };
    // Puts each word in single quotes and each line on its own row. Nothing is escaped, so the
    // words must not contain a single quote themselves.
    auto scriptOf = [](const std::vector<std::vector<std::string>>& lines) {
        std::string text;
        for (const auto& line : lines) {
            for (const std::string& word : line) {
                text += "'" + word + "' ";
            }
            text += "\n";
        }
        return text;
    };
    // Looks at the trace file as well as the output, after each run, whether or not that run was
    // given --trace.
    auto check = [&](const ToolRun& run, const std::string& what) {
        EXPECT_EQ(run.All().find(core), std::string::npos) << what << "\n" << run.Explain();
        EXPECT_EQ(ReadTextFile(trace).find(core), std::string::npos) << what;
    };
    // Created up front so that check has a file to read even before a run has traced anything.
    WriteTextFile(trace, "");
    ASSERT_EQ(chmod(trace.c_str(), 0600), 0);
    std::vector<std::vector<std::string>> goodLines;
    std::vector<std::vector<std::string>> badLines;
    // Each entry yields 10 accepted lines (5 forms in 2 places) and 12 refused ones (6 forms in 2
    // places).
    for (const Global& global : globals) {
        for (const bool before : {true, false}) {
            for (const auto& line : good) {
                goodLines.push_back(place(line, global, before));
            }
            for (const auto& line : bad) {
                badLines.push_back(place(line, global, before));
            }
        }
    }
    // Starts the tool twice per refused line, plain and with --json in front, which makes 24 runs
    // for each entry in globals. This is the part that grows as options are added.
    for (const auto& words : badLines) {
        for (const bool json : {false, true}) {
            std::vector<std::string> args = words;
            if (json) {
                args.insert(args.begin(), "--json");
            }
            const ToolRun run = Tqcard(args);
            // The label is masked too, so the failure text does not itself spell out the password.
            const std::string what = MaskedLine(args);
            EXPECT_EQ(run.exitCode, 2) << what << "\n" << run.Explain();
            // For the person lines only the exit code and the absence of the password are checked;
            // the error need not contain a mask.
            if (std::find(words.begin(), words.end(), "person") == words.end()) {
                EXPECT_NE(run.err.find("******"), std::string::npos) << what << run.Explain();
            }
            check(run, what);
        }
    }
    // Accepted lines as arguments, in JSON (no card: they fail at once).
    sim.RemoveCard();
    for (const auto& line : good) {
        for (const bool before : {true, false}) {
            const ToolRun run = Tqcard(place(line, {{"--json"}}, before));
            // Exit code 1 rather than 2 shows that the line got through the parser and failed only
            // because the card is missing.
            EXPECT_EQ(run.exitCode, 1) << MaskedLine(line) << run.Explain();
            check(run, MaskedLine(line));
        }
    }
    // A script with a refused line runs nothing and reports each line.
    const ToolRun refused = Tqcard({"--json", "script", "-"}, scriptOf(badLines));
    EXPECT_EQ(refused.exitCode, 2) << refused.Explain();
    check(refused, "refused script");
    // The shell gets accepted and refused lines mixed. The script run below gets only the accepted
    // ones, since a single refused line would stop it from running anything.
    auto all = goodLines;
    all.insert(all.end(), badLines.begin(), badLines.end());
    // Each line carries its own --json where the table puts it; the shell
    // is also asked for JSON as a whole.
    const ToolRun ran = Tqcard({"script", "--keep-going", "-"}, scriptOf(goodLines));
    EXPECT_EQ(ran.exitCode, 1) << ran.Explain();  // no card
    // The prompt is followed directly by "password" only for lines with the global option behind;
    // with it in front, the option would come between them.
    EXPECT_NE(ran.out.find("> password set ******"), std::string::npos) << ran.Explain();
    check(ran, "script");
    const ToolRun typed = Tqcard({"--json", "shell"}, scriptOf(all));
    EXPECT_NE(typed.All().find("******"), std::string::npos) << typed.Explain();
    check(typed, "shell");
    // The card has to be back before the write below, which must succeed for the read-back to mean
    // anything.
    ASSERT_TRUE(sim.ReinsertCard());
    // The dashed password past `--` reached the card whole.
    const ToolRun read = Tqcard({"script", "-"}, "write-type-password 2 -- " + dash + "\n");
    ASSERT_EQ(read.exitCode, 0) << read.Explain();
    const ToolRun shown = Tqcard({"--show-password", "trailer-password"});
    EXPECT_NE(shown.out.find("\"" + dash + "\""), std::string::npos) << shown.Explain();
}

TEST_F(TqcardSecretsTest, CardTextsAreEscapedForTheTerminalButNotInJson) {
    // Mixes real control bytes (ESC, BEL, DEL) with a literal backslash followed by x41. The
    // literal one checks that card text which merely looks like an escape can be told apart from
    // an escaped byte.
    const std::string hostile = "\x1b]52;c;eA==\x07\x1b[2J\\x41\x7f";
    WriteTextFile(Path("person.txt"), "person set --type 2 --text4 \"" + hostile + "\"\n");
    const ToolRun set = Tqcard({"script", Path("person.txt")});
    ASSERT_EQ(set.exitCode, 0) << set.Explain();

    const ToolRun get = Tqcard({"person", "get"});
    ASSERT_EQ(get.exitCode, 0) << get.Explain();
    EXPECT_EQ(get.out.find('\x1b'), std::string::npos) << get.out;
    EXPECT_EQ(get.out.find('\x07'), std::string::npos) << get.out;
    EXPECT_EQ(get.out.find('\x7f'), std::string::npos) << get.out;
    // Control bytes appear as \x and two uppercase hex digits, so ESC is shown as \x1B and DEL as
    // \x7F. A backslash from the card is doubled, so the literal \x41 comes out as \\x41.
    EXPECT_NE(get.out.find("\"\\x1B]52;c;eA==\\x07\\x1B[2J\\\\x41\\x7F\""), std::string::npos)
        << get.out;

    const ToolRun json = Tqcard({"--json", "person", "get"});
    ASSERT_EQ(json.exitCode, 0) << json.Explain();
    // Parsing undoes the JSON escaping, so equality here means a program reading the output gets
    // the card text back unchanged.
    EXPECT_EQ(nlohmann::json::parse(json.out)["record"]["text4"], hostile);

    // The operator in a card file's map, too.
    const ToolRun op = Tqcard({"script", "-"}, "read\noperator set \"\x1b[31mred\"\nwrite\n");
    ASSERT_EQ(op.exitCode, 0) << op.Explain();
    // The file is saved from the simulator only after the script's "write" has put the operator on
    // the card, so the dump contains the hostile text.
    const ToolRun dump = Tqcard({"dump", SaveCard("card.bin")});
    ASSERT_EQ(dump.exitCode, 0) << dump.Explain();
    EXPECT_EQ(dump.out.find('\x1b'), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("\"\\x1B[31mred\""), std::string::npos) << dump.out;
}

TEST_F(TqcardSecretsTest, SavedCardFilesArePrivateAndPlantedLinksAreNotFollowed) {
    const std::string card = SaveCard("card.bin");
    ASSERT_EQ(chmod(card.c_str(), 0600), 0);
    // A umask of 022 would turn a default 0666 creation into 0644, so a mode of 0600 afterwards
    // cannot come from the umask.
    const ToolRun write = Tqcard({"data1-write", "--dump", card, "--text1", "x"}, "", 022);
    ASSERT_EQ(write.exitCode, 0) << write.Explain();
    EXPECT_EQ(ModeOf(card), 0600u) << "an existing file keeps its mode";

    const ToolRun copy = Tqcard({"dump", card, "--out", Path("copy.eml")}, "", 022);
    ASSERT_EQ(copy.exitCode, 0) << copy.Explain();
    EXPECT_EQ(ModeOf(Path("copy.eml")), 0600u) << "a new card file is private";

    const std::string victim = Path("victim.txt");
    WriteTextFile(victim, "keep me");
    // Plants a link under the card's name plus ".tmp", pointing at a file that must survive. The
    // next write has to succeed and still leave the target's content alone.
    ASSERT_EQ(symlink(victim.c_str(), (card + ".tmp").c_str()), 0);
    const ToolRun again = Tqcard({"data1-write", "--dump", card, "--text1", "y"});
    ASSERT_EQ(again.exitCode, 0) << again.Explain();
    EXPECT_EQ(ReadTextFile(victim), "keep me");

    // This time the link is the output name itself. The tool must refuse with exit code 1, not
    // replace the target's content.
    ASSERT_EQ(symlink(victim.c_str(), Path("link.bin").c_str()), 0);
    const ToolRun toLink = Tqcard({"dump", card, "--out", Path("link.bin")});
    EXPECT_EQ(toLink.exitCode, 1) << toLink.Explain();
    EXPECT_EQ(ReadTextFile(victim), "keep me");
}

TEST_F(TqcardSecretsTest, WrongFilesExitTwoAndTheTextFormsRoundTrip) {
    const std::string card = SaveCard("card.bin");
    const std::string raw = ReadTextFile(card);
    // Converts raw to eml, eml to json and json back to raw, and compares only at the end, so a
    // loss in any step shows up there. The .eml and .json outputs take their format from the name,
    // while back.dat needs --out-format.
    ASSERT_EQ(Tqcard({"dump", card, "--out", Path("card.eml")}).exitCode, 0);
    ASSERT_EQ(Tqcard({"dump", Path("card.eml"), "--out", Path("card.json")}).exitCode, 0);
    ASSERT_EQ(Tqcard({"dump", Path("card.json"), "--out-format", "raw", "--out", Path("back.dat")})
                  .exitCode,
              0);
    EXPECT_EQ(ReadTextFile(Path("back.dat")), raw);
    const ToolRun info = Tqcard({"--json", "info", "--dump", Path("card.json")});
    EXPECT_EQ(info.exitCode, 0) << info.Explain();

    std::string eml = ReadTextFile(Path("card.eml"));
    eml[5 * 33 + 7] = 'q';  // line 6
    WriteTextFile(Path("bad.eml"), eml);
    const int fd = open(Path("huge.bin").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Extends the empty file to 2 GiB without writing any data. The LL suffix is needed because 1
    // << 31 does not fit in a 32-bit int.
    ASSERT_EQ(ftruncate(fd, 1LL << 31), 0);
    close(fd);
    struct Case {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"dump", "/dev/zero"}, "not a regular file"},
        {{"info", "--dump", "/dev/zero"}, "not a regular file"},
        {{"dump", Path("huge.bin")}, "1024 bytes at most"},
        {{"data1-write", "--dump", Path("huge.bin")}, "1024 bytes at most"},
        {{"dump", Path("bad.eml")}, "line 6"},
        {{"dump", "--format", "eml", card}, "line 1"},
        {{"dump", "--format", "xml", card}, "raw, eml or json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const ToolRun run = Tqcard(c.args);
        EXPECT_EQ(run.exitCode, 2) << run.Explain();
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.Explain();
    }
}

}  // namespace
}  // namespace tq::tool
