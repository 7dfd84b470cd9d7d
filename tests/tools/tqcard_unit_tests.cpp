// The tool's argument checks, text conversion and card-file reading, without
// a reader.

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "card/issuing.h"
#include "card/layout.h"
#include "card/record_format.h"
#include "card_dump.h"
#include "command_table.h"
#include "commands.h"
#include "crypto/checksum.h"
#include "global_options.h"
#include "script.h"
#include "shell.h"
#include "suggest.h"
#include "text_codec.h"

namespace tq::tool {
namespace {

// Each refusal is matched by a fragment of its message, so the test tells a well-formed but
// reversed range ("upside down") from text that is no range at all, whose message names the
// LOW-HIGH form.
TEST(SerialRange, AcceptsAndRefuses) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t low, high;
        const char* errorPart;
    };
    // The bounds are inclusive and may be equal, as in 7-7, and may be given in decimal or hex.
    // 4294967295 is the largest 32-bit value; one more must be refused as malformed, not wrapped
    // round to 0, and a space inside the text is refused too.
    const Case cases[] = {
        {"100-200", true, 100, 200, ""},
        {"7-7", true, 7, 7, ""},
        {"0-4294967295", true, 0, 4294967295U, ""},
        {"0x10-0x20", true, 16, 32, ""},
        {"200-100", false, 0, 0, "upside down"},
        {"0-4294967296", false, 0, 0, "LOW-HIGH"},
        {"100", false, 0, 0, "LOW-HIGH"},
        {"-5", false, 0, 0, "LOW-HIGH"},
        {"1-2-3", false, 0, 0, "LOW-HIGH"},
        {"1 -2", false, 0, 0, "LOW-HIGH"},
        {"", false, 0, 0, "LOW-HIGH"},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto range = ParseSerialRange(c.text, error);
        // An assertion, not an expectation: with a wrong result the test has to stop here, before
        // an empty optional is dereferenced below.
        ASSERT_EQ(range.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(range->first, c.low) << c.text;
            EXPECT_EQ(range->second, c.high) << c.text;
        } else {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.text << ": " << error;
        }
    }
}

TEST(TypeCode, FollowsTheLibrarysLetterTablePerUse) {
    struct Case {
        const char* text;
        TypeUse use;
        int code;  // -1: refused
    };
    // The same text can pass for one use and fail for another: 0 and 15 are accepted for an image
    // write but refused for a trailer write, and 11 is refused for an image write but accepted for
    // display. Letters and numbers lead to the same code, as "a" and "2" both give 2.
    const Case cases[] = {
        {"2", TypeUse::ImageWrite, 2},      {"a", TypeUse::ImageWrite, 2},
        {"0x6B", TypeUse::ImageWrite, 107},  // letter D
        {"0", TypeUse::ImageWrite, 0},       // a cleared card can be written back
        {"15", TypeUse::ImageWrite, 15},     // written as "h", the lost-card letter
        {"11", TypeUse::ImageWrite, -1},     // "S" is only ever read
        {"3", TypeUse::ImageWrite, -1},      // no letter at all
        {"256", TypeUse::ImageWrite, -1},   {"Z", TypeUse::ImageWrite, -1},
        {"", TypeUse::ImageWrite, -1},      {"0", TypeUse::TrailerWrite, -1},
        {"15", TypeUse::TrailerWrite, -1},  {"110", TypeUse::TrailerWrite, 110},
        {"S", TypeUse::Display, 11},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto code = ParseTypeCode(c.text, c.use, error);
        // A refusal has to leave a reason as well as an empty result, so both are checked.
        if (c.code < 0) {
            EXPECT_FALSE(code.has_value()) << c.text;
            EXPECT_FALSE(error.empty()) << c.text;
        } else {
            ASSERT_TRUE(code.has_value()) << c.text << ": " << error;
            EXPECT_EQ(*code, c.code) << c.text;
        }
    }
}

TEST(CardTextTest, CountsGbkBytesNotCharacters) {
    std::string error;
    // Two Chinese characters are four GBK bytes (six in UTF-8).
    const auto fits = CardText("张三", 4, "name", error);
    ASSERT_TRUE(fits.has_value()) << error;
    EXPECT_EQ(*fits, "\xD5\xC5\xC8\xFD");
    // One byte short of the four needed. The call also fills the message that the next check
    // reads, so the two lines must stay in this order.
    EXPECT_FALSE(CardText("张三", 3, "name", error).has_value());
    EXPECT_NE(error.find("4 bytes in GBK"), std::string::npos) << error;
    // The limit itself is allowed: ten ASCII digits take ten bytes and fit, and the eleventh makes
    // the text too long.
    EXPECT_TRUE(CardText("0123456789", 10, "password", error).has_value());
    EXPECT_FALSE(CardText("01234567890", 10, "password", error).has_value());
    // Not representable in GBK, and not UTF-8 at all.
    EXPECT_FALSE(CardText("\xF0\x9F\x98\x80", 30, "text", error).has_value());
    // As with the four-byte character before it, the limit of 30 is far above the input's length,
    // so the refusal can only come from the conversion.
    EXPECT_FALSE(CardText("\xFF\xFE", 30, "text", error).has_value());
}

TEST(GbkText, ConvertsBothWaysAndEscapesWhatIsNotGbk) {
    // The literal is split because a hex escape takes in every hex digit that follows: joined,
    // \xB1 and 01 would be read as one escape. The "c" after \xFF below is kept apart for the same
    // reason.
    EXPECT_EQ(GbkToUtf8("\xB7\xA2\xBF\xA8\xD4\xB1"
                        "01"),
              "发卡员01");
    EXPECT_EQ(GbkToUtf8("ab\xFF"
                        "c"),
              "ab\\xFFc");
    EXPECT_EQ(GbkToUtf8("x\xD5"), "x\\xD5");  // a lead byte cut off at the field's end
    const auto back = Utf8ToGbk("北京市 海淀区");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(GbkToUtf8(*back), "北京市 海淀区");
    // The length 7 covers the embedded zero and the letters behind it, so the result shows that
    // the text ends at the first zero byte and not at the field's end.
    EXPECT_EQ(FieldText("abc\0def", 7), "abc");
    EXPECT_EQ(FieldText("abcdefg", 7), "abcdefg");  // a full field has no terminator
}

TEST(ScriptLine, SplitsLikeAShell) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    // Quotes of either kind join words and are dropped, and a backslash keeps a quote inside
    // double quotes. A # opens a comment only where a word would start, so a#b stays whole. A pair
    // of empty quotes still yields a word, which lets a line pass an empty argument.
    const Case cases[] = {
        {"  read  ", {"read"}},
        {"person set --text4 \"北京市 海淀区\" --text1 'a b'",
         {"person", "set", "--text4", "北京市 海淀区", "--text1", "a b"}},
        {"operator set \"say \\\"hi\\\"\"", {"operator", "set", "say \"hi\""}},
        {"# only a comment", {}},
        {"read # trailing comment", {"read"}},
        {"password set a#b", {"password", "set", "a#b"}},
        {"operator set \"\"", {"operator", "set", ""}},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto words = SplitLine(c.line, error);
        ASSERT_TRUE(words.has_value()) << c.line << ": " << error;
        EXPECT_EQ(*words, c.words) << c.line;
    }
    std::string error;
    // A quote left open refuses the whole line; no partial list of words is returned.
    EXPECT_FALSE(SplitLine("operator set \"open", error).has_value());
    EXPECT_NE(error.find("unterminated"), std::string::npos);
}

TEST(ParseCommandTest, RefusesNestedSessionsAndSessionWideOptionChanges) {
    GlobalOptions defaults;
    // Port 5 plays the connection the session was started with. The last argument of ParseCommand
    // says that the line belongs to such a session, which is what makes the next two commands
    // usage errors.
    defaults.connection.port = 5;
    EXPECT_EQ(ParseCommand({"shell"}, defaults, true).exitCode, kExitUsage);
    EXPECT_EQ(ParseCommand({"script", "x.txt"}, defaults, true).exitCode, kExitUsage);
    // The connection holds for the session: a line may repeat it, not change it.
    const struct {
        // The connection options count wherever they stand, before or after the command, and in
        // the --baud=9600 form too. One changed value is enough to refuse a line, even when the
        // other repeats the session's. The baud rate of the defaults is untouched here, so 115200
        // is a repeat.
        std::vector<std::string> line;
        bool refused;
    } connection[] = {
        {{"--port", "6", "read"}, true},
        {{"read", "--baud", "9600"}, true},
        {{"--baud=9600", "--port", "5", "read"}, true},
        {{"--port", "5", "read"}, false},
        {{"--baud", "115200", "read"}, false},
    };
    for (const auto& c : connection) {
        const ParseResult r = ParseCommand(c.line, defaults, true);
        SCOPED_TRACE(c.line.front() + " " + c.line.back());
        if (c.refused) {
            EXPECT_EQ(r.exitCode, kExitUsage);
            EXPECT_EQ(r.text,
                      "--port and --baud hold for the whole session: give them before 'script' "
                      "or 'shell'");
        } else {
            EXPECT_EQ(r.outcome, ParseOutcome::Run) << r.text;
        }
    }
    // An option that does not concern the connection may still differ from line to line within a
    // session.
    const ParseResult same = ParseCommand({"--port", "5", "--json", "read"}, defaults, true);
    ASSERT_EQ(same.outcome, ParseOutcome::Run) << same.text;
    EXPECT_TRUE(same.command.options.style.json);
    // Global options may follow the command.
    const ParseResult after = ParseCommand({"serial", "--json", "--port", "9"}, defaults, false);
    ASSERT_EQ(after.outcome, ParseOutcome::Run) << after.text;
    EXPECT_EQ(after.command.options.connection.port, 9U);
    EXPECT_TRUE(after.command.options.style.json);
}

// The command line is built once per process: what one line gave (a global
// flag, a command's flag or option) must be gone on the next.
TEST(ParseCommandTest, NothingOfOneLineCarriesIntoTheNext) {
    // Port 3 is neither the 7 of the first line nor left at its initial value, so the check below
    // can tell a return to the caller's defaults from a reset to the built-in ones.
    GlobalOptions defaults;
    defaults.connection.port = 3;
    const ParseResult given = ParseCommand({"--json", "--show-password", "--yes", "--no-color",
                                            "--baud", "9600", "--port", "7", "serial"},
                                           defaults, false);
    ASSERT_EQ(given.outcome, ParseOutcome::Run) << given.text;
    // Shows that the first line really switched something on; without it, the checks for a clean
    // second line could pass although nothing had been set.
    ASSERT_TRUE(given.command.options.style.json);
    const ParseResult plain = ParseCommand({"serial"}, defaults, false);
    ASSERT_EQ(plain.outcome, ParseOutcome::Run) << plain.text;
    const GlobalOptions& o = plain.command.options;
    EXPECT_FALSE(o.style.json);
    EXPECT_FALSE(o.style.showPassword);
    EXPECT_FALSE(o.yes);
    EXPECT_EQ(o.style.color, defaults.style.color);
    EXPECT_EQ(o.connection.baud, defaults.connection.baud);
    EXPECT_EQ(o.connection.port, 3U);

    // A command's own flag.
    ASSERT_TRUE(ParseCommand({"script", "x.txt", "--keep-going"}, defaults, false).keepGoing);
    EXPECT_FALSE(ParseCommand({"script", "x.txt"}, defaults, false).keepGoing);

    // A command's own option: the file of line 1 is not looked for on line 2.
    const std::filesystem::path card =
        std::filesystem::temp_directory_path() / ("tqcard-carry-" + std::to_string(getpid()));
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the parser looks at it.
    std::ofstream(card, std::ios::binary) << std::string(1024, '\0');
    const ParseResult withFile = ParseCommand({"info", "--dump", card.string()}, defaults, true);
    // Removed between the two parses on purpose: if the path of the first line were carried over,
    // the second line would name a file that is gone.
    std::filesystem::remove(card);
    ASSERT_EQ(withFile.outcome, ParseOutcome::Run) << withFile.text;
    const ParseResult without = ParseCommand({"info"}, defaults, true);
    EXPECT_EQ(without.outcome, ParseOutcome::Run) << without.text;
}

// Every command answers the same lines the same way however often, and
// whatever was parsed before: help, a bare word, an unknown option, words
// it does not take.
TEST(ParseCommandTest, AnswersDoNotDependOnTheLinesBefore) {
    const GlobalOptions defaults;
    std::vector<std::vector<std::string>> lines;
    // The lines come from the table itself, so a new command is covered without a change here.
    // Many of them are meant to fail: a refusal must be as repeatable as a success.
    for (const CommandEntry& entry : CommandTable()) {
        lines.push_back({entry.name, "--help"});
        lines.push_back({entry.name});
        lines.push_back({entry.name, "--no-such-option", "1"});
        lines.push_back({entry.name, "get", "set", "extra"});
        lines.push_back({"--json", entry.name, "--number", "x"});
    }
    // Folds outcome, exit code, command name, JSON flag and text into one string, so that a single
    // comparison covers them and a failure prints both answers in full.
    const auto answer = [&](const std::vector<std::string>& line) {
        const ParseResult r = ParseCommand(line, defaults, true);
        return std::to_string(static_cast<int>(r.outcome)) + " " + std::to_string(r.exitCode) +
               " " + r.command.name + " " + std::to_string(r.command.options.style.json) + " " +
               r.text;
    };
    std::vector<std::string> first;
    for (const auto& line : lines) {
        first.push_back(answer(line));
    }
    // Backwards, so that each line follows others than it did.
    for (std::size_t i = lines.size(); i-- > 0;) {
        // The lines that are a bare command have one word only, so the second is looked up only
        // when it is there.
        SCOPED_TRACE(lines[i][0] + " " + (lines[i].size() > 1 ? lines[i][1] : ""));
        EXPECT_EQ(answer(lines[i]), first[i]);
    }
}

// --- The command table ------------------------------------------------------

// Every entry of the table parses as a command word and answers
// `COMMAND --help` with its own summary.
// The word search, the masking of secrets and the shell's completion take
// from the table whether an option's value follows it: the parser must agree.
TEST(GlobalOptionTableTest, EachRowSaysWhetherTheParserTakesAValue) {
    // The parser gets the global options and no commands, so what is found below comes from
    // AddGlobalOptions alone.
    CLI::App app;
    GlobalOptions g;
    AddGlobalOptions(app, g);
    for (const GlobalOption& row : GlobalOptionTable()) {
        if (row.add == nullptr) {
            continue;  // answered before any parse (--version)
        }
        // The lookup that returns null is used so that a row unknown to the parser fails with its
        // name instead of an exception.
        const CLI::Option* option = app.get_option_no_throw(std::string(row.name));
        ASSERT_NE(option, nullptr) << row.name;
        // An option that expects at least one value must have a value text in its row, and a plain
        // flag, which expects none, must have an empty one. A mismatch would make a reader of the
        // table take the word after a flag for its value, or a value for the next word.
        EXPECT_EQ(option->get_expected_min() > 0, !row.value.empty()) << row.name;
    }
}

// A stale-image hint is kept for a session whose commands may have loaded
// the card image; the commands that never load one are marked in the table.
TEST(CommandTableTest, OnlyTheCommandsThatLoadNoImageSaySo) {
    const GlobalOptions defaults;
    // The dump case needs a card file that exists while its line is parsed, so the file stays
    // until the loop is through. The process id in the name keeps test runs side by side from
    // sharing it.
    const std::string card =
        (std::filesystem::temp_directory_path() / ("tqcard-image-use-" + std::to_string(getpid())))
            .string();
    std::ofstream(card, std::ios::binary) << std::string(1024, '\0');
    // A command with subcommands is listed with one of them, since its bare word would not be a
    // line to run. Note that dump, which works on a file, is marked None, while info without a
    // file may load the image.
    const struct {
        std::vector<std::string> line;
        ImageUse image;
    } cases[] = {
        {{"open"}, ImageUse::None},
        {{"beep"}, ImageUse::None},
        {{"card-number"}, ImageUse::None},
        {{"trailer-type"}, ImageUse::None},
        {{"trailer-password"}, ImageUse::None},
        {{"write-type-password", "2", "Abc123"}, ImageUse::None},
        {{"ports"}, ImageUse::None},
        {{"scan"}, ImageUse::None},
        {{"wait"}, ImageUse::None},
        {{"dump", card}, ImageUse::None},
        {{"read"}, ImageUse::MayLoad},
        {{"serial"}, ImageUse::MayLoad},
        {{"type", "get"}, ImageUse::MayLoad},
        {{"person", "get"}, ImageUse::MayLoad},
        {{"info"}, ImageUse::MayLoad},
        {{"backup", "card.bin"}, ImageUse::MayLoad},
        {{"clear"}, ImageUse::MayLoad},
    };
    for (const auto& c : cases) {
        const ParseResult r = ParseCommand(c.line, defaults, true);
        EXPECT_EQ(r.outcome, ParseOutcome::Run) << c.line.front() << ": " << r.text;
        EXPECT_EQ(r.command.image, c.image) << c.line.front();
    }
    std::filesystem::remove(card);
}

TEST(CommandTableTest, EveryCommandParsesAndHasItsHelp) {
    const GlobalOptions defaults;
    for (const CommandEntry& entry : CommandTable()) {
        SCOPED_TRACE(entry.name);
        EXPECT_FALSE(entry.help.empty());
        // Help counts as done, not as a command to run, and ends with the success code.
        const ParseResult help = ParseCommand({entry.name, "--help"}, defaults, false);
        EXPECT_EQ(help.outcome, ParseOutcome::Done);
        EXPECT_EQ(help.exitCode, kExitOk);
        // Only the first 40 characters are looked for, so a help text that breaks a longer summary
        // after them still matches; a shorter summary is compared whole.
        EXPECT_NE(help.text.find(entry.summary.substr(0, 40)), std::string::npos) << help.text;
    }
    // A word the table does not hold is refused before any parse.
    EXPECT_EQ(ParseCommand({"persons"}, defaults, false).exitCode, kExitUsage);
}

TEST(SuggestTest, AMistypedCommandIsNamedOnlyWhenOneIsClose) {
    // A fixed list keeps these cases independent of the commands the tool has. The two trailer
    // words share a beginning, which the prefix cases below need.
    const std::vector<std::string> words = {"beep",   "read",         "write",           "wait",
                                            "person", "trailer-type", "trailer-password"};
    // Two routes lead to a suggestion: a small slip, such as a letter dropped, doubled or swapped,
    // or a beginning that fits one word only. "trailer-p" is seven letters short of its word and
    // so is found by the second route. An empty result means no suggestion, which is also the
    // answer to an empty word.
    const struct {
        const char* typed;
        const char* meant;
    } cases[] = {
        {"beeep", "beep"},   {"raed", "read"},
        {"persn", "person"}, {"trailer-p", "trailer-password"},  // the only word it begins
        {"trailer-", ""},                                        // begins two
        {"wrte", "write"},   {"wat", "wait"},
        {"rite", "write"},   {"frobnicate", ""},
        {"xyz", ""},         {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NearestWord(c.typed, words), c.meant) << c.typed;
    }
    // The tool's own refusal carries it.
    const GlobalOptions defaults;
    // Checked through the parser once outside and once inside a session, so that the hint appears
    // for a close word and stays away for one that resembles nothing.
    EXPECT_NE(ParseCommand({"beeep"}, defaults, false).text.find("did you mean 'beep'?"),
              std::string::npos);
    EXPECT_EQ(ParseCommand({"frobnicate"}, defaults, true).text.find("did you mean"),
              std::string::npos);
}

TEST(SuggestTest, FileNamesAreCompletedWhereACommandTakesAFile) {
    namespace fs = std::filesystem;
    // mkdtemp writes the name it made over the six X's, so the pattern must be an array that can
    // be changed and not a pointer to a literal.
    char pattern[] = "/tmp/tqcard-complete-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::ofstream(dir + "/card.bin") << "x";
    std::ofstream(dir + "/card.eml") << "x";
    std::ofstream(dir + "/.hidden") << "x";
    fs::create_directory(dir + "/cards");
    using Words = std::vector<std::string>;
    // The results come in name order and carry the folder that was typed, so they can replace the
    // word as it stands. A folder ends in a slash, ready for the next part of the path.
    EXPECT_EQ(FileNameCompletions(dir + "/card"),
              (Words{dir + "/card.bin", dir + "/card.eml", dir + "/cards/"}));
    // A dot brings up the hidden file but not the entries for the folder itself and its parent.
    EXPECT_EQ(FileNameCompletions(dir + "/."), (Words{dir + "/.hidden"}));
    EXPECT_EQ(FileNameCompletions(dir + "/none"), Words{});
    // A folder that cannot be read gives no completions rather than an error, since this runs
    // while the user is still typing.
    EXPECT_EQ(FileNameCompletions("/no/such/folder/x"), Words{});

    // The words before the cursor decide. Options and their values are stepped over to find the
    // command; a file argument already given is not offered again; and an option that takes a
    // value counts only if that value is a file, so --text1 does not.
    const struct {
        Words before;
        bool file;
    } places[] = {
        {{"dump"}, true},
        {{"backup"}, true},
        {{"script"}, true},
        {{"--port", "5", "dump"}, true},
        {{"dump", "a.bin"}, false},
        {{"dump", "a.bin", "--out"}, true},
        {{"info", "--dump"}, true},
        {{"--trace"}, true},
        {{"read"}, false},
        {{"person", "set", "--text1"}, false},
        {{}, false},
    };
    for (const auto& p : places) {
        EXPECT_EQ(NextWordIsAFile(p.before), p.file) << ::testing::PrintToString(p.before);
    }
    // The shell offers them there, and commands elsewhere.
    EXPECT_EQ(ShellCompletions("dump ", dir + "/card.b"), (Words{dir + "/card.bin"}));
    EXPECT_EQ(ShellCompletions("", "dum"), (Words{"dump"}));
    fs::remove_all(dir);
}

TEST(CommandTableTest, ShellCompletesFromTheTable) {
    using Words = std::vector<std::string>;
    // The expected order is part of the check: trailer-type comes before trailer-password, so the
    // list is not sorted by name. A complete option such as --out is still offered beside the
    // longer --out-format, and a global option with its value does not hide the command position
    // behind it.
    const struct {
        std::string line;
        std::string prefix;
        Words expected;
    } cases[] = {
        {"", "per", {"person"}},
        {"", "trailer-", {"trailer-type", "trailer-password"}},
        {"", "q", {"quit"}},
        {"person ", "", {"get", "set"}},
        {"type ", "s", {"set"}},
        {"--port 3 ", "rea", {"read"}},
        {"person set --text1 x ",
         "--text",
         {"--text1", "--text2", "--text3", "--text4", "--text5", "--text6", "--text7"}},
        {"", "--js", {"--json"}},
        {"dump card.bin ", "--out", {"--out", "--out-format"}},
        {"beep ", "x", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShellCompletions(c.line, c.prefix), c.expected) << c.line << "|" << c.prefix;
    }
}

TEST(CommandTableTest, ShellAsksBeforeTheCommandsThatChangeTheCard) {
    // The port is part of the question, so the user sees which reader is about to be written to.
    // An empty answer means that the shell does not ask.
    EXPECT_EQ(ConfirmationFor("write", "COM4"),
              "Write the card image to the card on COM4, replacing its data?");
    EXPECT_EQ(ConfirmationFor("clear", "/dev/ttyUSB0"),
              "Reset the card on /dev/ttyUSB0 to type 0 and the default password?");
    EXPECT_NE(ConfirmationFor("write-type-password", "COM1"), "");
    EXPECT_NE(ConfirmationFor("issue", "COM1"), "");
    // A command with a subcommand is looked up as one string with a space between, as in "type
    // set".
    for (const char* quiet : {"read", "type set", "dump", "backup"}) {
        EXPECT_EQ(ConfirmationFor(quiet, "COM1"), "") << quiet;
    }
}

// --- Card files -------------------------------------------------------------

constexpr std::uint32_t kSerial = 0x01020304;

// Gives the other tests a card whose serial lies inside its issued range; by default the range
// reaches ten to either side of the serial. The check inside is an expectation because a gtest
// assertion cannot be used in a function that returns a value.
CardBytes IssuedCard(std::uint32_t serial = kSerial, std::uint32_t low = kSerial - 10,
                     std::uint32_t high = kSerial + 10) {
    CardBytes card{};
    issuing::BlankCard(serial, card.data());
    EXPECT_TRUE(issuing::IssueCardImage(card.data(), low, high));
    return card;
}

// Sixteen times the block number is the block's offset in the card. Only the letter changes, so
// the keys and the password half in the same trailer stay as they were.
void SetLetter(CardBytes& card, char letter) {
    card[16 * trailer::TypeAndPassword + kTrailerGeneralByte] = static_cast<std::uint8_t>(letter);
}

TEST(DumpAnalysisTest, ReadsTheLibrarysFields) {
    CardBytes card = IssuedCard();
    SetLetter(card, 'a');
    // Each byte holds its position plus one, so a value found on the card tells which data byte
    // landed there.
    std::uint8_t data[33];
    for (int i = 0; i < 33; ++i) {
        data[i] = static_cast<std::uint8_t>(i + 1);
    }
    ASSERT_TRUE(PutDataArea(card, data, sizeof data));
    // Key B fields of a blank card are FF: the texts bring their zero padding.
    std::memcpy(card.data() + 16 * trailer::OperatorLow + kTrailerKeyB, "\xB7\xA2\xBF\xA8\0\0", 6);
    std::memset(card.data() + 16 * trailer::OperatorHigh + kTrailerKeyB, 0, 6);
    // Six characters fill key B of one trailer and the password goes on in the next. The zero
    // behind "78" ends it there, so the last byte of that field, which is not copied, plays no
    // part.
    std::memcpy(card.data() + 16 * trailer::TypeAndPassword + kTrailerKeyB, "123456", 6);
    std::memcpy(card.data() + 16 * trailer::PasswordHigh + kTrailerKeyB, "78\0\0\0", 5);

    const DumpAnalysis a = AnalyseDump(card);
    EXPECT_EQ(a.serial, kSerial);
    EXPECT_TRUE(a.headerChecksumOk);
    EXPECT_EQ(a.serialLow, kSerial - 10);
    EXPECT_EQ(a.serialHigh, kSerial + 10);
    EXPECT_EQ(a.typeCode, 2);
    EXPECT_EQ(a.password, "12345678");
    EXPECT_EQ(GbkToUtf8(a.operatorText), "发卡");
    EXPECT_EQ(a.dataLength, 33);
    // 33 bytes fill blocks 1 and 2 and spill into block 4: block 3 is a trailer.
    EXPECT_EQ(a.carryingBlocks, 3);
    // Data byte 32, the last one, has the value 33 and opens block 4. The note below counts from
    // zero, so blocks 1, 2 and 4 are data blocks 0, 1 and 2.
    EXPECT_EQ(card[16 * 4], 33);
    EXPECT_EQ(a.blocks[4].note, "data block 2: data bytes 32-32");
    EXPECT_TRUE(a.readable) << a.readVerdict;

    // The password is masked in the hex of its trailers unless asked for.
    const std::string masked = BlockHex(card.data() + 16 * 23, a.blocks[23], false);
    EXPECT_EQ(masked.find("31 32 33"), std::string::npos) << masked;
    EXPECT_NE(BlockHex(card.data() + 16 * 23, a.blocks[23], true).find("31 32 33 34 35 36"),
              std::string::npos);
    const std::string text = RenderDump("card.bin", card, a, false, false);
    EXPECT_EQ(text.find("12345678"), std::string::npos);
    // The mask has six stars for a password of eight characters, so it does not give the length
    // away.
    EXPECT_NE(text.find("password      ******"), std::string::npos) << text;
}

TEST(DumpAnalysisTest, NamesTheRecordOfTheDataAreaWithItsStoredSize) {
    struct Case {
        char letter;
        std::size_t length;
        bool data1Head;
        std::string shown;
    };
    const auto bytes = [](int n) { return std::to_string(n) + " bytes"; };
    // A record is recognised by letter and length together: the same letter at another length, or
    // the same length under another letter, is no known record.
    const Case cases[] = {
        {'a', kStoredPersonInfoBytes, false,
         "person record (" + bytes(kStoredPersonInfoBytes) + ", encrypted)"},
        {'C', kPersonValuesBytes, false, "two values (" + bytes(kPersonValuesBytes) + ")"},
        {'A', kData1RecordBytes, true,
         "data-1 record (" + bytes(kData1RecordBytes) + ", head and checked body)"},
        // A person type at the values' size, and a lost card: no record.
        {'a', kPersonValuesBytes, false, "no record the library knows"},
        {'h', kStoredPersonInfoBytes, false, "no record the library knows"},
    };
    for (const Case& c : cases) {
        CardBytes card = IssuedCard();
        SetLetter(card, c.letter);
        std::vector<std::uint8_t> data(c.length, 0x44);
        if (c.data1Head) {
            // The length takes the first four bytes, lowest first: a length of 300, for example,
            // would be stored as 2C 01 00 00.
            data[0] = static_cast<std::uint8_t>(c.length & 0xFF);  // RecordLength, little-endian
            data[1] = static_cast<std::uint8_t>(c.length >> 8);
            data[2] = data[3] = 0;
            data[10] = 1;  // the format marker
        }
        ASSERT_TRUE(PutDataArea(card, data.data(), static_cast<std::uint16_t>(data.size())));
        const DumpAnalysis a = AnalyseDump(card);
        // Holds for the unknown records as well: a card can pass the read checks although its data
        // fits no record.
        ASSERT_TRUE(a.readable) << a.readVerdict;
        const std::string text = RenderDump("card.bin", card, a, false, false);
        // The line end is part of the text searched for, so anything added behind the record's
        // name would fail the test.
        EXPECT_NE(text.find("  data area     " + c.shown + "\n"), std::string::npos)
            << c.shown << "\n"
            << text;
    }
}

TEST(DumpAnalysisTest, VerdictFollowsTheCardReadChecks) {
    struct Case {
        const char* name;
        // A plain function pointer, which only lambdas without captures convert to; each change
        // therefore works on the card it is handed and nothing else.
        void (*change)(CardBytes&);
        bool readable;
        const char* verdictPart;
    };
    const Case cases[] = {
        {"genuine", [](CardBytes&) {}, true, "genuine"},
        {"blank", [](CardBytes& c) { issuing::BlankCard(kSerial, c.data()); }, false, "header"},
        {"outside range", [](CardBytes& c) { c = IssuedCard(kSerial, 1, 100); }, false, "outside"},
        {"unknown letter", [](CardBytes& c) { SetLetter(c, 'Z'); }, false, "type letter"},
        {"type 0 needs no data checks",
         [](CardBytes& c) {
             SetLetter(c, 'i');
             // Spoils the stored serial checksum, which begins at byte 12 of block 11. With type 0
             // the card must still count as readable.
             c[16 * 11 + 12] ^= 1;
         },
         true, "type 0"},
        {"sector 2 of another card",
         [](CardBytes& c) {
             // The copied six bytes are the data length and the serial checksum. The length of 1
             // is valid, so the verdict can only fall on the checksum, which belongs to a serial
             // one higher.
             const CardBytes other = IssuedCard(kSerial + 1);
             CardBytes copy = other;
             std::uint8_t byte = 1;
             PutDataArea(copy, &byte, 1);
             std::memcpy(c.data() + 16 * 11 + 10, copy.data() + 16 * 11 + 10, 6);
         },
         false, "serial checksum"},
        {"length 751",
         [](CardBytes& c) {
             // The length is stored low byte first: 751 becomes EF 02. The serial checksum behind
             // it is left intact, so the length alone is at fault.
             c[16 * 11 + 10] = 751 & 0xFF;
             c[16 * 11 + 11] = 751 >> 8;
         },
         false, "751"},
    };
    for (const Case& c : cases) {
        CardBytes card = IssuedCard();
        SetLetter(card, 'a');
        std::uint8_t data[16] = {};
        ASSERT_TRUE(PutDataArea(card, data, sizeof data));
        // Applied last, to a card that would be readable, so that each verdict can be traced to
        // this one change.
        c.change(card);
        const DumpAnalysis a = AnalyseDump(card);
        EXPECT_EQ(a.readable, c.readable) << c.name << ": " << a.readVerdict;
        EXPECT_NE(a.readVerdict.find(c.verdictPart), std::string::npos)
            << c.name << ": " << a.readVerdict;
    }
}

TEST(DumpAnalysisTest, PutDataAreaLaysOutLikeACardWrite) {
    CardBytes card = IssuedCard();
    SetLetter(card, 'C');
    // Block 0 with the serial and every fourth block, the trailers, are left out: overwriting them
    // would destroy the serial, range and keys the card needs.
    for (int block = 1; block < 63; ++block) {
        if (block % 4 != 3) {
            std::memset(card.data() + 16 * block, 0xAB, 16);  // old contents everywhere
        }
    }
    std::uint8_t data[279];
    std::memset(data, 0x11, sizeof data);
    ASSERT_TRUE(PutDataArea(card, data, sizeof data));
    const DumpAnalysis a = AnalyseDump(card);
    EXPECT_EQ(a.dataLength, 279);
    EXPECT_TRUE(a.serialChecksumOk);
    // 279 bytes are 17 full blocks (272 bytes) and 7 more, hence 18 blocks, with the last bytes at
    // offsets 0 to 6 of data block 17.
    EXPECT_EQ(a.carryingBlocks, 18);
    EXPECT_EQ(a.nonZeroBlocks, 18);                       // the later blocks are cleared
    EXPECT_EQ(card[16 * DataBlockNumber(17) + 6], 0x11);  // byte 278
    EXPECT_EQ(card[16 * DataBlockNumber(17) + 7], 0);     // behind the record
    // The checksum is taken over the first four bytes of the card, the serial, and ties the data
    // area to this card.
    EXPECT_EQ(LoadU32(card.data() + 16 * 11 + 12), CardChecksum(card.data(), 4));

    const CardBytes before = card;
    EXPECT_FALSE(PutDataArea(card, data, 0));
    // The array holds only 279 bytes, so this call relies on the length being refused before
    // anything is read from it. The comparison that follows shows that a refusal changes nothing
    // on the card.
    EXPECT_FALSE(PutDataArea(card, data, 751));
    EXPECT_EQ(card, before);
}

TEST(DumpFile, RefusesAnythingButExactly1024Bytes) {
    const std::string dir = ::testing::TempDir();
    CardBytes card{};
    std::string error;
    EXPECT_FALSE(LoadDump(dir + "/does-not-exist.bin", card, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
    // An empty file and the two sizes next to the valid one. The same path serves all three, since
    // opening the stream for writing cuts the old contents off.
    for (const std::size_t size : {0U, 1023U, 1025U}) {
        const std::string path = dir + "/size.bin";
        std::ofstream(path, std::ios::binary) << std::string(size, '\x01');
        EXPECT_FALSE(LoadDump(path, card, error)) << size;
        EXPECT_NE(error.find(std::to_string(size) + " bytes"), std::string::npos) << error;
    }
    const CardBytes issued = IssuedCard();
    const std::string path = dir + "/card.bin";
    // A round trip: what was saved must load again byte for byte.
    ASSERT_TRUE(SaveDump(path, issued, error)) << error;
    ASSERT_TRUE(LoadDump(path, card, error)) << error;
    EXPECT_EQ(card, issued);
}

}  // namespace
}  // namespace tq::tool
