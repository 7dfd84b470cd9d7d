// tqcard as a user runs it: the program in its own process, the reader
// simulator in this one on a pty, checked by exit codes, JSON output, the
// card the simulator holds and the requests that reached it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include "card/card_image.h"
#include "card/issuing.h"
#include "card/layout.h"
#include "card_dump.h"
#include "crypto/checksum.h"
#include "shell.h"
#include "tqcard_fixture.h"
#include "tqsim/simulator.h"

namespace tq::tool {
namespace {

TEST_F(TqcardTest, BadArgumentsExitTwoWithoutTouchingTheCard) {
    const std::string cardFile = SaveCard();
    WriteFile(dir + "/short.bin", std::string(1000, '\0'));
    WriteFile(dir + "/bad-script.txt",
              "person set --type 2 --text1 ok\n"
              "write\n"
              "type set 3\n");
    struct Case {
        std::vector<std::string> args;
        const char* errorPart;
    };
    const Case cases[] = {
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"issue", "--range", "2000-1000"}, "upside down"},
        {{"type", "set", "3"}, "has no type letter"},
        {{"write-type-password", "0", "123456"}, "cannot be written"},
        {{"operator", "set", "发卡员发卡员"}, "too long"},
        {{"person", "set", "--type", "2", "--text2", "男女"}, "too long"},
        {{"person", "set", "--type", "11"}, "stores no person record"},
        {{"person", "set", "--value1", "inf"}, "--value1 must be a finite number"},
        {{"person", "set", "--value2", "nan"}, "--value2 must be a finite number"},
        {{"person", "set", "--number", "2147483648"},
         "out of the 32-bit range (-2147483648 to 2147483647)"},
        {{"person", "set", "--number", "18446744073709551615"},
         "out of the 32-bit range (-2147483648 to 2147483647)"},
        {{"dump", dir + "/missing.bin"}, "cannot open card file"},
        {{"dump", dir + "/short.bin"}, "exactly 1024 bytes"},
        {{"info", "--dump", dir + "/short.bin"}, "exactly 1024 bytes"},
        {{"data1-write", "--dump", cardFile, "--text4", "abc"}, "too long"},
        {{"script", dir + "/bad-script.txt"}, "bad-script.txt:3"},
        {{"script", dir + "/missing.txt"}, "cannot open script"},
    };
    const sim::CardBytes before = Card();
    const std::string fileBefore = ReadFile(cardFile);
    for (const Case& c : cases) {
        const ToolRun run = Tqcard(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.args[0] << "\n" << Explain(run);
        EXPECT_NE(run.err.find(c.errorPart), std::string::npos) << Explain(run);
        EXPECT_EQ(Requests(), 0U) << c.args[0] << ": the reader was talked to";
    }
    EXPECT_EQ(Card(), before);
    EXPECT_EQ(ReadFile(cardFile), fileBefore);

    // In JSON mode the error is a JSON object too.
    const ToolRun json = Tqcard({"--json", "type", "set", "3"});
    EXPECT_EQ(json.exitCode, 2);
    const auto docs = json.Json();
    ASSERT_EQ(docs.size(), 1U) << json.out;
    EXPECT_EQ(docs[0]["ok"], false);
    EXPECT_EQ(docs[0]["exit_code"], 2);
}

TEST_F(TqcardTest, PersonRecordRoundTripsThroughAScript) {
    const std::string script =
        "# a fresh card: record, then an edit of the operator\n"
        "person set --type 2 --password 654321 --operator 发卡员01 --text1 张三 "
        "--text4 \"北京市 海淀区\" --value1 1200.5 --value2=-3.25 --number 42\n"
        "read\n"
        "operator set 王五\n"
        "write\n"
        "person set --text2 女  # one field changes, the others stay\n"
        "person get\n"
        "operator get\n";
    const ToolRun run = Tqcard({"--json", "script", "-"}, script);
    ASSERT_EQ(run.exitCode, 0) << Explain(run);
    const auto docs = run.Json();
    ASSERT_EQ(docs.size(), 7U) << run.out;
    for (const auto& doc : docs) {
        EXPECT_EQ(doc["ok"], true) << doc.dump();
        EXPECT_EQ(doc["status"], 0) << doc.dump();
    }
    const auto& record = docs[5]["record"];
    EXPECT_EQ(docs[5]["command"], "person get");
    EXPECT_EQ(record["text1"], "张三");
    EXPECT_EQ(record["text2"], "女");
    EXPECT_EQ(record["text3"], "");
    EXPECT_EQ(record["text4"], "北京市 海淀区");
    EXPECT_EQ(record["value1"], 1200.5);
    EXPECT_EQ(record["value2"], -3.25);
    EXPECT_EQ(record["number"], 42);
    EXPECT_EQ(docs[6]["operator"], "王五");

    const sim::CardBytes card = Card();
    EXPECT_EQ(TypeLetter(), 'a');
    EXPECT_EQ(LoadU16(card.data() + 16 * trailer::LengthAndCheck + kTrailerKeyB), 210);
    EXPECT_EQ(std::memcmp(card.data() + 16 * trailer::TypeAndPassword + kTrailerKeyB, "654321", 6),
              0);
}

TEST_F(TqcardTest, EditsOutsideASessionFailWithAHintAndChangeNothing) {
    const sim::CardBytes before = Card();
    const ToolRun run = Tqcard({"--json", "operator", "set", "王五"});
    EXPECT_EQ(run.exitCode, 1) << Explain(run);
    const auto docs = run.Json();
    ASSERT_EQ(docs.size(), 1U) << run.out;
    EXPECT_EQ(docs[0]["status"], 6);
    EXPECT_EQ(docs[0]["message"], "没有数据！");
    EXPECT_NE(docs[0]["notes"].dump().find("tqcard script"), std::string::npos);
    EXPECT_EQ(Card(), before);
}

TEST_F(TqcardTest, LibraryFailuresExitOneAndStopTheScript) {
    sim::CardBytes blank{};
    issuing::BlankCard(kSerial, blank.data());  // never issued: no genuine header
    sim.InsertCard(blank);

    const ToolRun read = Tqcard({"--json", "read"});
    EXPECT_EQ(read.exitCode, 1) << Explain(read);
    const auto docs = read.Json();
    ASSERT_EQ(docs.size(), 1U);
    EXPECT_EQ(docs[0]["ok"], false);
    EXPECT_EQ(docs[0]["status"], 3);
    EXPECT_EQ(docs[0]["message"], "无效卡！");

    const std::string script = "read\ncard-number\n";
    const ToolRun stopped = Tqcard({"--json", "script", "-"}, script);
    EXPECT_EQ(stopped.exitCode, 1) << Explain(stopped);
    EXPECT_EQ(stopped.Json().size(), 1U) << "the script went on after a failure";

    const ToolRun kept = Tqcard({"--json", "script", "-", "--keep-going"}, script);
    EXPECT_EQ(kept.exitCode, 1) << Explain(kept);
    const auto keptDocs = kept.Json();
    ASSERT_EQ(keptDocs.size(), 2U) << kept.out;
    EXPECT_EQ(keptDocs[1]["card_number"], "0305419896");
}

TEST_F(TqcardTest, IssuingMakesABlankCardGenuine) {
    sim::CardBytes blank{};
    issuing::BlankCard(kSerial, blank.data());
    sim.InsertCard(blank);

    const ToolRun outside = Tqcard({"--json", "issue", "--range", "1-1000"});
    EXPECT_EQ(outside.exitCode, 1) << Explain(outside);
    EXPECT_EQ(Card(), blank) << "a refused issue wrote to the card";

    const ToolRun issued = Tqcard({"--json", "issue", "--range", "305419000-305420000"});
    ASSERT_EQ(issued.exitCode, 0) << Explain(issued);
    const auto docs = issued.Json();
    ASSERT_EQ(docs.size(), 1U);
    EXPECT_EQ(docs[0]["issued"], true);
    EXPECT_EQ(docs[0]["serial"], kSerial);

    // Now genuine: issuing it again, which would reset its fields, needs
    // --reissue, and without it nothing reaches the card.
    const sim::CardBytes genuine = Card();
    const ToolRun again = Tqcard({"issue", "--range", "305419000-305420000"});
    EXPECT_EQ(again.exitCode, 1) << Explain(again);
    EXPECT_NE(again.err.find("0305419896 is already issued"), std::string::npos) << Explain(again);
    EXPECT_NE(again.err.find("--reissue"), std::string::npos) << Explain(again);
    EXPECT_EQ(Card(), genuine) << "a refused issue wrote to the card";

    // The library accepts it, and the session's context comes back after
    // the issue in the same script.
    const ToolRun after =
        Tqcard({"--json", "script", "-"}, "issue --range 305419896-305419896 --reissue\nread\n");
    EXPECT_EQ(after.exitCode, 0) << Explain(after);
    const DumpAnalysis analysis = AnalyseDump(Card());
    EXPECT_EQ(analysis.serialLow, kSerial);
    EXPECT_EQ(analysis.serialHigh, kSerial);
}

TEST_F(TqcardTest, PasswordIsMaskedUnlessAskedFor) {
    ASSERT_EQ(Tqcard({"script", "-"}, "person set --type 2 --password 654321 --text1 x\n").exitCode,
              0);
    const std::string cardFile = SaveCard();
    struct Case {
        std::vector<std::string> args;
        bool shown;
        const char* secret;  // how the password appears when shown
    };
    const Case cases[] = {
        {{"password", "get"}, false, "654321"},
        {{"--show-password", "password"}, true, "654321"},
        {{"--json", "trailer-password"}, false, "654321"},
        {{"--json", "--show-password", "trailer-password"}, true, "654321"},
        {{"info"}, false, "654321"},
        {{"dump", cardFile}, false, "36 35 34 33 32 31"},
        {{"--show-password", "dump", cardFile}, true, "36 35 34 33 32 31"},
        {{"--json", "dump", cardFile}, false, "36 35 34 33 32 31"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Tqcard(c.args);
        ASSERT_EQ(run.exitCode, 0) << Explain(run);
        EXPECT_EQ(run.out.find(c.secret) != std::string::npos, c.shown) << Explain(run);
        EXPECT_EQ(run.out.find("654321") != std::string::npos ||
                      run.out.find("36 35 34") != std::string::npos,
                  c.shown)
            << Explain(run);
        if (!c.shown) {
            EXPECT_NE(run.out.find("******"), std::string::npos) << Explain(run);
        }
    }
}

TEST_F(TqcardTest, ClearReadsTheCardFirstWhenNeeded) {
    ASSERT_EQ(Tqcard({"script", "-"}, "person set --type 2 --password 654321 --text1 x\n").exitCode,
              0);
    ASSERT_EQ(TypeLetter(), 'a');
    const ToolRun run = Tqcard({"--json", "clear"});
    ASSERT_EQ(run.exitCode, 0) << Explain(run);
    EXPECT_EQ(run.Json()[0]["read_first"], true);
    EXPECT_EQ(TypeLetter(), 'i');  // type 0
    const ToolRun type = Tqcard({"--json", "trailer-type"});
    EXPECT_EQ(type.Json()[0]["type"], 0);
}

// `clear` keeps the data blocks and says so; `clear --wipe` zeros them and
// the data length, and the card reads as a clean type-0 card.
TEST_F(TqcardTest, ClearKeepsTheDataBlocksAndWipeZerosThem) {
    const std::string holder = "person set --type 2 --text1 Holder7 --text4 Street9\n";
    auto dataBlocks = [this] {
        std::string bytes;
        const sim::CardBytes card = Card();
        for (int index = 0; index < kDataBlockCount; ++index) {
            const int block = DataBlockNumber(index);
            bytes.append(card.begin() + 16 * block, card.begin() + 16 * block + 16);
        }
        return bytes;
    };
    const std::string zeros(16 * kDataBlockCount, '\0');
    ASSERT_EQ(Tqcard({"script", "-"}, holder).exitCode, 0);
    const ToolRun kept = Tqcard({"clear"});
    ASSERT_EQ(kept.exitCode, 0) << Explain(kept);
    EXPECT_NE(kept.out.find("the data blocks are kept"), std::string::npos) << Explain(kept);
    EXPECT_NE(dataBlocks(), zeros);

    ASSERT_EQ(Tqcard({"script", "-"}, holder).exitCode, 0);
    // In a script, a wiped card reads back at once as a clean type-0 card.
    const ToolRun wiped = Tqcard({"--json", "script", "-"}, "clear --wipe\nread\n");
    ASSERT_EQ(wiped.exitCode, 0) << Explain(wiped);
    EXPECT_EQ(wiped.Json()[0]["wiped"], true) << Explain(wiped);
    EXPECT_EQ(dataBlocks(), zeros);
    EXPECT_EQ(TypeLetter(), 'i');  // type 0
    const sim::CardBytes card = Card();
    EXPECT_EQ(card[16 * trailer::LengthAndCheck + 10], 0);  // data length 0
    EXPECT_EQ(card[16 * trailer::LengthAndCheck + 11], 0);
    // The same question as a plain clear in the shell.
    EXPECT_EQ(ConfirmationFor("clear --wipe", "COM5"), ConfirmationFor("clear", "COM5"));
}

TEST_F(TqcardTest, Data1RecordWrittenIntoACardFileReadsBackThroughTheReader) {
    sim.InsertCard(IssuedCard(kSerial, 'C'));  // type 6
    const std::string cardFile = SaveCard();
    const ToolRun write = Tqcard({"--json", "data1-write", "--dump", cardFile, "--text1", "甲乙丙",
                                  "--text8", "last", "--byte", "7", "--head-value", "9"});
    ASSERT_EQ(write.exitCode, 0) << Explain(write);
    EXPECT_EQ(Requests(), 0U) << "data1-write is offline";
    ASSERT_TRUE(sim.LoadCard(cardFile));

    const ToolRun data1 = Tqcard({"--json", "data1"});
    ASSERT_EQ(data1.exitCode, 0) << Explain(data1);
    const auto doc = data1.Json().at(0);
    EXPECT_EQ(doc["record"]["text1"], "甲乙丙");
    EXPECT_EQ(doc["record"]["text8"], "last");
    EXPECT_EQ(doc["record"]["byte"], 7);
    EXPECT_EQ(doc["record"]["head_value"], 9);
    EXPECT_EQ(doc["error_flag"], 0);

    const ToolRun info = Tqcard({"--json", "info", "--dump", cardFile});
    ASSERT_EQ(info.exitCode, 0) << Explain(info);
    const auto infoDoc = info.Json().at(0);
    EXPECT_EQ(infoDoc["record"]["kind"], "data-1");
    EXPECT_EQ(infoDoc["data_length"], 279);
    EXPECT_EQ(infoDoc["serial_range"]["low"], kLow);
    EXPECT_EQ(infoDoc["serial_range"]["high"], kHigh);

    // A damaged body is reported by the library and fails the command.
    sim::CardBytes damaged = Card();
    damaged[16 * DataBlockNumber(10)] ^= 0x01;
    sim.InsertCard(damaged);
    const ToolRun bad = Tqcard({"--json", "data1"});
    EXPECT_EQ(bad.exitCode, 1) << Explain(bad);
    EXPECT_EQ(bad.Json().at(0)["data1_message"], "卡上数据已损坏");
}

// The dump's verdict must agree with what the library's card read decides.
TEST_F(TqcardTest, DumpVerdictAgreesWithTheLibrarysRead) {
    struct Case {
        const char* name;
        void (*change)(sim::CardBytes&);
    };
    const Case cases[] = {
        {"genuine type 2", [](sim::CardBytes&) {}},
        {"never issued", [](sim::CardBytes& c) { issuing::BlankCard(kSerial, c.data()); }},
        {"serial above the range",
         [](sim::CardBytes& c) {
             sim::CardBytes other = IssuedCard(kHigh + 1, 'a');
             std::memcpy(c.data(), other.data(), 16);
         }},
        {"unknown letter", [](sim::CardBytes& c) { c[16 * 23 + 9] = 'Z'; }},
        {"sector 2 from another card", [](sim::CardBytes& c) { c[16 * 11 + 13] ^= 0x40; }},
        {"data length 751",
         [](sim::CardBytes& c) {
             c[16 * 11 + 10] = 751 & 0xFF;
             c[16 * 11 + 11] = 751 >> 8;
         }},
    };
    for (const Case& c : cases) {
        sim::CardBytes card = IssuedCard(kSerial, 'a');
        std::uint8_t data[16] = {1, 2, 3};
        CardBytes toolCard = card;
        ASSERT_TRUE(PutDataArea(toolCard, data, sizeof data));
        card = toolCard;
        c.change(card);
        sim.InsertCard(card);
        const DumpAnalysis analysis = AnalyseDump(card);
        const ToolRun read = Tqcard({"read"});
        EXPECT_EQ(read.exitCode == 0, analysis.readable)
            << c.name << ": the dump says '" << analysis.readVerdict << "'\n"
            << Explain(read);
    }
}

// A write cut off after some of its chunks went out is not called "not
// written": the card may hold part of it, and the tool says to read it back.
TEST_F(TqcardTest, AWriteCutOffMidwaySaysTheCardMayHoldPartOfIt) {
    sim.InsertCard(IssuedCard(kSerial, 'a'));
    ASSERT_EQ(Tqcard({"person", "set", "--text1", "before"}).exitCode, 0);
    const sim::CardBytes before = Card();
    struct Case {
        std::vector<std::string> args;
        std::string readBack;
    } cases[] = {
        {{"person", "set", "--text1", "midwrite"}, "person get"},
        {{"--json", "person", "set", "--text1", "midwrite"}, "person get"},
        {{"script", "-"}, "info"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        sim.InsertCard(before);
        ASSERT_TRUE(sim.AddFault("F2:remove-after=6"));
        const ToolRun run =
            Tqcard(c.args, c.args[0] == "script" ? "read\noperator set midwrite\nwrite\n" : "");
        sim.ClearFaults();
        EXPECT_EQ(run.exitCode, 1) << Explain(run);
        EXPECT_EQ(run.out.find("\"card_written\":\"unknown\"") != std::string::npos,
                  c.args[0] == "--json")
            << Explain(run);
        EXPECT_NE((run.out + run.err).find("may hold part of the change"), std::string::npos)
            << Explain(run);
        EXPECT_NE((run.out + run.err).find("tqcard " + c.readBack), std::string::npos)
            << Explain(run);
        EXPECT_EQ((run.out + run.err).find("not written"), std::string::npos) << Explain(run);
        EXPECT_NE(Card(), before) << "the first chunks did reach the card";
    }
    // A write refused before it began still says that nothing was written.
    sim.InsertCard(before);
    const ToolRun refused = Tqcard({"write"});
    EXPECT_EQ(refused.exitCode, 1) << Explain(refused);
    EXPECT_EQ(refused.err.find("may hold part"), std::string::npos) << Explain(refused);
    EXPECT_EQ(Card(), before);
}

// Serial 0 is the library's "no card image": such a card is never issued,
// and one met on the reader is explained rather than failing without a word.
TEST_F(TqcardTest, ACardOfSerialZeroIsNotIssuedAndIsExplained) {
    sim::CardBytes blank{};
    issuing::BlankCard(0, blank.data());
    sim.InsertCard(blank);
    const ToolRun issue = Tqcard({"issue", "--range", "0-100"});
    EXPECT_EQ(issue.exitCode, 1) << Explain(issue);
    EXPECT_NE(issue.err.find("serial number is 0"), std::string::npos) << Explain(issue);
    EXPECT_EQ(Card(), blank) << "nothing was written";

    // One issued elsewhere (an older tool) reads, and every edit says why it fails.
    sim::CardBytes zero = blank;
    ASSERT_TRUE(issuing::IssueCardImage(zero.data(), 0, 100));
    sim.InsertCard(zero);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"read"},
          std::vector<std::string>{"person", "set", "--type", "2", "--text1", "x"},
          std::vector<std::string>{"write"}}) {
        SCOPED_TRACE(args[0]);
        const ToolRun run = Tqcard(args);
        EXPECT_NE(run.err.find("serial is 0, which the library keeps for"), std::string::npos)
            << Explain(run);
    }
    EXPECT_EQ(Card(), zero);
}

// tqcard ARGS --port 5 started in its own process, stdout and stderr to
// files in `dir`; Wait() gives its exit code (128 + a signal that ended it).
class Started {
  public:
    Started(const std::vector<std::string>& args, const std::string& dir) : dir_(dir) {
        std::vector<std::string> argv = {TQCARD_EXE, "--port", "5"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Made before the fork: the simulator's thread may hold a lock then.
        const std::string outPath = dir + "/.out", errPath = dir + "/.err";
        std::vector<char*> raw;
        for (std::string& a : argv) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            execv(raw[0], raw.data());
            _exit(127);
        }
    }
    ~Started() {
        if (pid_ > 0) {  // not waited for: a failed step left it running
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    pid_t Pid() const { return pid_; }
    // Waits for the end, at most `limit`; then kills it and fails.
    ToolRun Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        bool killed = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (!ended.wait_for(lock, limit, [&] { return done; })) {
                killed = true;
                kill(pid_, SIGKILL);
            }
        });
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        {
            const std::lock_guard lock(mutex);
            done = true;
        }
        ended.notify_all();
        watchdog.join();
        EXPECT_FALSE(killed) << "tqcard did not end within " << limit.count() << " s";
        ToolRun run;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.out = ReadFile(dir_ + "/.out");
        run.err = ReadFile(dir_ + "/.err");
        return run;
    }

  private:
    std::string dir_;
    pid_t pid_ = -1;
};

// A signal during a card write is held until the transfer ends: the card is
// then whole and new, the tool says what it wrote and ends with 130. One that
// comes before the transfer ends the tool with the card untouched.
TEST_F(TqcardTest, SignalsDuringAWriteLeaveTheCardWholeOldOrNew) {
    sim.InsertCard(IssuedCard(kSerial, 'a'));
    ASSERT_EQ(Tqcard({"person", "set", "--text1", "old"}).exitCode, 0);
    const sim::CardBytes old = Card();
    // The card as an uninterrupted write leaves it, and where its chunks begin.
    sim.ClearLog();
    const std::vector<std::string> args = {"person", "set", "--text1", "new"};
    ASSERT_EQ(Tqcard(args).exitCode, 0);
    const sim::CardBytes written = Card();
    ASSERT_NE(written, old);
    std::uint32_t beforeChunks = 0;
    for (const sim::WireRecord& record : sim.Log()) {
        if (record.kind == sim::WireRecord::Kind::kRequest) {
            if (record.bytes.size() > 2 && record.bytes[2] == 0xF2) {
                break;
            }
            ++beforeChunks;
        }
    }
    struct Case {
        const char* what;
        int signal;
        std::uint32_t after;  // requests handled before the signal is sent
        bool whole;           // the transfer had begun: it finishes
    } cases[] = {
        {"SIGINT after three chunks", SIGINT, beforeChunks + 3, true},
        {"SIGTERM after three chunks", SIGTERM, beforeChunks + 3, true},
        {"SIGINT while opening", SIGINT, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim.InsertCard(old);
        sim.ClearLog();
        Started tool(args, dir);
        ASSERT_TRUE(sim.WaitForHandled(c.after, std::chrono::seconds(30)))
            << "the simulator never handled " << c.after << " requests of the write";
        // The library pauses 100 ms after each chunk: the 13 left give the
        // signal more than a second to land inside the transfer.
        kill(tool.Pid(), c.signal);
        const ToolRun run = tool.Wait();
        EXPECT_EQ(run.exitCode, 130) << Explain(run);
        if (c.whole) {
            EXPECT_EQ(Card(), written) << Explain(run);
            EXPECT_NE(run.out.find("card written"), std::string::npos) << Explain(run);
            EXPECT_NE(run.err.find("came during a card transfer"), std::string::npos)
                << Explain(run);
        } else {
            EXPECT_EQ(Card(), old) << Explain(run);
        }
    }
}

// Leaving the shell with edits of the card image not written says so (an
// interactive shell asks first); a written image leaves without a word.
TEST_F(TqcardTest, LeavingTheShellWithUnwrittenEditsSaysSo) {
    const std::string note = "edits were not written to the card: dropped";
    sim.InsertCard(IssuedCard(kSerial, 'a'));
    ASSERT_EQ(Tqcard({"person", "set", "--text1", "x"}).exitCode, 0);  // data to write
    const ToolRun edited = Tqcard({"shell"}, "read\noperator set zz\nquit\n");
    EXPECT_NE(edited.err.find(note), std::string::npos) << Explain(edited);
    const ToolRun atEnd = Tqcard({"shell"}, "read\noperator set zz\n");
    EXPECT_NE(atEnd.err.find(note), std::string::npos) << Explain(atEnd);
    const ToolRun written = Tqcard({"shell"}, "read\noperator set zz\nwrite\n");
    EXPECT_EQ(written.exitCode, 0) << Explain(written);
    EXPECT_EQ(written.err.find(note), std::string::npos) << Explain(written);
}

// A host that died in the middle of a frame (killed, crashed) leaves the
// module waiting for the rest of it: the next host's open still succeeds,
// and on a healthy line it sends one probe as before.
TEST_F(TqcardTest, AFrameLeftHalfSentByADeadHostDoesNotCostTheNextOpen) {
    sim.ClearLog();
    const ToolRun healthy = Tqcard({"card-number"});
    ASSERT_EQ(healthy.exitCode, 0) << Explain(healthy);
    EXPECT_EQ(sim.GetCounters().requests[0xE0], 1u) << "one probe on a healthy line";

    for (const std::size_t sent : {std::size_t{4}, std::size_t{29}, std::size_t{60}}) {
        SCOPED_TRACE(sent);
        // The first `sent` bytes of a 69-byte chunk frame for sector 5, and no more.
        std::vector<std::uint8_t> frame = {0xAA, 0x01, 0xF2, 0x05};
        frame.resize(sent, 0x5A);
        const int fd = open(sim.SlavePath().c_str(), O_WRONLY | O_NOCTTY);
        ASSERT_GE(fd, 0) << sim.SlavePath();
        ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        close(fd);
        const ToolRun next = Tqcard({"--json", "read"});
        EXPECT_EQ(next.exitCode, 0) << Explain(next);
    }
    // A writing host killed outright (no handler can hold SIGKILL): the card
    // may be mixed, but the next host opens and reads it.
    sim.InsertCard(IssuedCard(kSerial, 'a'));
    sim.ClearLog();
    Started writer({"person", "set", "--type", "2", "--text1", "killed"}, dir);
    ASSERT_TRUE(sim.WaitForHandled(12, std::chrono::seconds(30)))
        << "the simulator never handled 12 requests of the write";
    kill(writer.Pid(), SIGKILL);
    EXPECT_EQ(writer.Wait().exitCode, 128 + SIGKILL);
    const ToolRun reader = Tqcard({"card-number"});
    EXPECT_EQ(reader.exitCode, 0) << Explain(reader);
}

// Waits, at most 30 s, until tqcard's stdout in `dir` holds `text`.
::testing::AssertionResult OutputShows(const std::string& dir, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadFile(dir + "/.out").find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return ::testing::AssertionFailure()
                   << "tqcard never printed " << text << "; it printed:\n"
                   << ReadFile(dir + "/.out");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionSuccess();
}

// A counter's day: a card with an operator, then a fresh card (type 0) in
// the same session. The fresh card's read takes no operator from it, and the
// first card's must neither be shown as the second's nor written onto it.
TEST_F(TqcardTest, AFreshCardAfterAnotherGetsNoneOfItsOperator) {
    const ToolRun first =
        Tqcard({"person", "set", "--type", "2", "--operator", "clerk3", "--text1", "zhang"});
    ASSERT_EQ(first.exitCode, 0) << Explain(first);

    const std::string script = dir + "/counter.txt";
    WriteFile(script,
              "read\noperator\nwait --removed --timeout 30\nwait --timeout 30\n"
              "read\noperator\nperson set --type 2 --text1 lisi\n");
    Started counter({"--json", "script", script}, dir);
    ASSERT_TRUE(OutputShows(dir, "clerk3"));
    sim.RemoveCard();
    ASSERT_TRUE(OutputShows(dir, "\"removed\""));
    sim.InsertCard(IssuedCard(kSerial + 1));
    const ToolRun day = counter.Wait();
    ASSERT_EQ(day.exitCode, 0) << Explain(day);
    const auto docs = day.Json();
    ASSERT_EQ(docs.size(), 7U) << Explain(day);
    EXPECT_EQ(docs[1]["operator"], "clerk3");
    EXPECT_EQ(docs[5]["operator"], "") << "the fresh card was shown the first card's operator";

    const ToolRun second = Tqcard({"--json", "info"});
    ASSERT_EQ(second.exitCode, 0) << Explain(second);
    char number[16];
    std::snprintf(number, sizeof number, "%010u", unsigned{kSerial + 1});
    EXPECT_EQ(second.Json().at(0)["card_number"], number);
    EXPECT_EQ(second.Json().at(0)["operator"], "") << "the first card's operator was written";
    EXPECT_EQ(second.Json().at(0)["record"]["text1"], "lisi");
}

}  // namespace
}  // namespace tq::tool
