// Files another local user planted where tqcard writes: the wire trace
// (TQCARD_TRACE, --trace) and card files (dump --out, data1-write --dump).
// The tool runs as nobody; the files are root's, planted in a folder that
// everyone may write (not sticky), as a shared folder often is. Run as root
// (as CI does); as any other user there is no second user to plant them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "card/issuing.h"
#include "card_file.h"
#include "program_run.h"

namespace {

using tq::testing::ReadTextFile;
using tq::testing::WriteTextFile;

// Plants files as root in a folder that everyone may write, runs the tool as user 65534 and checks
// its exit code, its messages and the state of the files afterwards. The fixture makes a folder
// for each test, Plant puts files there and AsNobody runs the tool through RunProgram, whose own
// capture files land in the same folder. Content, mode and owner of a planted file must be set
// before the run, because the tool decides by them. One test covers the wire trace, the other card
// files that are written or edited.
constexpr uid_t kNobody = 65534;

struct Stat {
    unsigned mode = 0;
    uid_t owner = 0;
};

// Describes the name itself, so a symbolic link is not followed.
Stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {static_cast<unsigned>(st.st_mode & 07777), st.st_uid};
}

class PlantedFilesTest : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override {
        if (geteuid() != 0) {
            // Skipping leaves SetUp at once and the test body does not run, but TearDown still
            // does; it finds `dir` empty and removes nothing.
            GTEST_SKIP() << "needs root, to plant files as one user and run the tool as another";
        }
        char pattern[] = "/tmp/tq-planted-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // mkdtemp makes the folder with mode 0700, in which the other user could neither reach nor
        // create a file.
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);  // writable by all, not sticky
    }
    void TearDown() override {
        if (!dir.empty()) {
            std::system(("rm -rf '" + dir + "'").c_str());
        }
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }

    // Root's file at `name` with `bytes` and `mode`.
    std::string Plant(const std::string& name, const std::string& bytes, unsigned mode) {
        // The test runs as root, so the new file is root's. The chmod after the write gives
        // exactly the wanted mode, whatever the umask was.
        const std::string path = Path(name);
        WriteTextFile(path, bytes);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    // tqcard ARGS as nobody, with TQCARD_TRACE unset unless `trace` is given.
    tq::testing::ProgramRun AsNobody(const std::vector<std::string>& args,
                                     const std::string& trace = "") {
        // setpriv changes the user and group and drops the supplementary groups, since the child
        // would otherwise keep root's groups and their access.
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", "/usr/bin/env"};
        // env either sets the variable or removes an inherited one. Without a trace the command is
        // env -u TQCARD_TRACE and then the tool, so the variable's name has to follow as an
        // argument of its own.
        argv.push_back(trace.empty() ? "-u" : "TQCARD_TRACE=" + trace);
        if (trace.empty()) {
            argv.push_back("TQCARD_TRACE");
        }
        argv.push_back(TQCARD_EXE);
        argv.insert(argv.end(), args.begin(), args.end());
        return tq::testing::RunProgram(argv, "", dir);
    }
};

std::string Explain(const tq::testing::ProgramRun& run) {
    return "exit " + std::to_string(run.exitCode) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
}

TEST_F(PlantedFilesTest, TraceGoesOnlyToTheUsersOwnPrivateFile) {
    const std::string secret = Plant("root-secret", "root's own\n", 0600);
    ASSERT_EQ(symlink(secret.c_str(), Path("link.log").c_str()), 0);
    // The mode would let the tool write here; the file is refused for its owner. The next one
    // belongs to the right user and is refused for its group write bit.
    Plant("open.log", "", 0666);
    const std::string nobodys = Plant("nobody-open.log", "", 0620);
    ASSERT_EQ(chown(nobodys.c_str(), kNobody, kNobody), 0);
    // Opening a FIFO to write can block while nobody reads it, so the run also shows that the tool
    // does not hang on it.
    ASSERT_EQ(mkfifo(Path("fifo.log").c_str(), 0666), 0);
    struct Case {
        std::string name;
        std::string said;
    } refused[] = {
        {"link.log", "symbolic link"},
        {"open.log", "another user"},
        {"nobody-open.log", "writable by group or others"},
        {"fifo.log", "no trace to"},
    };
    // The reader is not there either way: the call goes on to that failure.
    const std::vector<std::string> info = {"--port", "/nonexistent", "info"};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // The same file is named once through the environment and once through --trace. The
        // message names TQCARD_TRACE in both cases.
        for (const bool option : {false, true}) {
            std::vector<std::string> args = info;
            if (option) {
                args.insert(args.begin(), {"--trace", Path(c.name)});
            }
            const auto run = AsNobody(args, option ? "" : Path(c.name));
            EXPECT_EQ(run.exitCode, 1) << Explain(run);
            EXPECT_NE(run.err.find("cannot open the reader"), std::string::npos) << Explain(run);
            EXPECT_NE(run.err.find("TQCARD_TRACE: no trace to '" + Path(c.name) + "'"),
                      std::string::npos)
                << Explain(run);
            EXPECT_NE(run.err.find(c.said), std::string::npos) << Explain(run);
        }
    }
    // A refused trace must not have added or removed a byte, neither in the files nor through the
    // link.
    EXPECT_EQ(ReadTextFile(secret), "root's own\n");
    EXPECT_EQ(ReadTextFile(Path("open.log")), "");
    EXPECT_EQ(ReadTextFile(nobodys), "");

    // A new trace is nobody's and private; nobody's own private one is appended to.
    const auto created = AsNobody(info, Path("new.log"));
    EXPECT_EQ(created.err.find("TQCARD_TRACE"), std::string::npos) << Explain(created);
    EXPECT_EQ(StatOf(Path("new.log")).mode, 0600u);
    EXPECT_EQ(StatOf(Path("new.log")).owner, kNobody);
    EXPECT_NE(ReadTextFile(Path("new.log")).find("open COM"), std::string::npos);
    const auto again = AsNobody({"--trace", Path("new.log"), "--port", "/nonexistent", "info"});
    const std::string text = ReadTextFile(Path("new.log"));
    // The first and the last match are at different places only if the text occurs at least twice,
    // so the earlier run's line is still there.
    EXPECT_NE(text.find("open COM"), text.rfind("open COM")) << "appended: " << text;
    // "-" is standard error.
    const auto toStderr = AsNobody(info, "-");
    EXPECT_NE(toStderr.err.find("open COM"), std::string::npos) << Explain(toStderr);
}

TEST_F(PlantedFilesTest, CardFileTakesNoModeThatLetsOthersIn) {
    tq::cardfile::CardBytes card{};
    tq::issuing::BlankCard(305419896, card.data());
    ASSERT_TRUE(tq::issuing::IssueCardImage(card.data(), 305419890, 305419900));
    std::string error;
    const std::string source = Path("source.bin");
    ASSERT_TRUE(tq::cardfile::Save(source, card, tq::cardfile::Format::Raw, error)) << error;
    // Save creates the file as 0600 and it belongs to root, so without this the dump could not
    // read its source.
    ASSERT_EQ(chmod(source.c_str(), 0644), 0);  // nobody may read it

    // `mode` and `nobodys` describe the file before the run, `after` the mode it must end with,
    // and `told` whether the tool reports the tightening. Group read on the user's own file is
    // kept (0640), while access for others is taken away (0604 becomes 0600).
    struct Case {
        const char* what;
        unsigned mode;
        bool nobodys;
        unsigned after;
        bool told;
    } cases[] = {
        {"root's 0666", 0666, false, 0600, true},   {"root's 0600", 0600, false, 0600, true},
        {"nobody's 0666", 0666, true, 0600, true},  {"nobody's 0604", 0604, true, 0600, true},
        {"nobody's 0640", 0640, true, 0640, false}, {"nobody's 0600", 0600, true, 0600, false},
        {"nobody's 0400", 0400, true, 0400, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool dump : {true, false}) {
            // For root's file only the read bit for others, 04, lets the tool in: 0666 has it and
            // 0600 does not. One edit is skipped, which leaves 7 dumps and 6 edits.
            if (!dump && !c.nobodys && (c.mode & 04) == 0) {
                continue;  // an edit needs to read the file first
            }
            const std::string target = Plant(dump ? "out.bin" : "edit.bin", "x", c.mode);
            if (!dump) {
                // An edit needs a valid card in place of the "x". The mode is set again
                // afterwards, so the case holds whatever the save left.
                ASSERT_TRUE(tq::cardfile::Save(target, card, tq::cardfile::Format::Raw, error));
                ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
            }
            if (c.nobodys) {
                ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
            }
            const auto run = dump ? AsNobody({"dump", source, "--out", target})
                                  : AsNobody({"data1-write", "--dump", target, "--text1", "x"});
            EXPECT_EQ(run.exitCode, 0) << Explain(run);
            const Stat after = StatOf(target);
            EXPECT_EQ(after.mode, c.after) << Explain(run);
            // Holds for root's files too. An ordinary user cannot change a file's owner, so the
            // file now at that name is a new one and not root's rewritten.
            EXPECT_EQ(after.owner, kNobody);
            EXPECT_EQ(run.err.find("was tightened to 0600") != std::string::npos, c.told)
                << Explain(run);
            // The next case must start from a file that root creates; one left over from this run
            // would belong to the other user.
            unlink(target.c_str());
        }
    }
}

}  // namespace
