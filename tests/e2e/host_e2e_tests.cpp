// A plain host program (tqhost) drives the library through its exports:
// natively against libtqcardreader.so and, built for 32-bit Windows, under
// Wine against TQCardReader.dll with the real Win32 serial calls on the
// simulator's pty. Every scenario runs on both and must give the same
// results, byte for byte.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <tqcardreader.h>

#include "card/data1_writer.h"
#include "card_builder.h"
#include "config/constants.h"
#include "host_runner.h"
#include "tqsim/issued_card.h"
#include "tqsim/simulator.h"

namespace tq::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two uppercase digits per byte, so the bytes B2 D9 become "B2D9". Scenario checks compare text in
// this form, which keeps zero bytes and non-ASCII characters visible.
std::string Hex(const std::string& bytes) {
    std::string out;
    char two[3];
    // The unsigned loop variable matters: where plain char is signed, a byte such as 0xB2 would
    // reach %02X as a negative int, print as FFFFFFB2 and be cut short by the three-byte buffer.
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02X", c);
        out += two;
    }
    return out;
}

// Runs the same host commands natively (parameter false) or under Wine (true). Scenario starts a
// simulator and puts an open in front of the commands; RunOn builds the shell command line and
// collects one HostLine for each host command. The "On" variants take the platform explicitly so
// that a Wine test can repeat its session natively.
class HostTest : public ::testing::TestWithParam<bool> {
  protected:
    bool windows() const { return GetParam(); }
    // A port of its own for every test process, as they share one Wine prefix.
    ComClaim claim_;
    // Initialised from claim_, so it must stay declared after it: members are built in declaration
    // order.
    unsigned short port = claim_.number();

    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so WindowsBuild() is non-null
        // wherever a Wine command is built from it.
        if (windows() && WindowsBuild() == nullptr) {
            GTEST_SKIP() << "TQ_WINDOWS_BUILD does not name a mingw32 build tree";
        }
        if (windows()) {
            PrepareWinePrefix(TQ_WINE_RUNNER);
        }
    }

    sim::Options SimOptions(bool onWindows) {
        sim::Options options;
        options.baud = 115200;
        // Wine finds COM ports through the links in dosdevices, so the simulator's device needs
        // one there. A native host gets the device path from the environment instead, set in
        // RunOn.
        if (onWindows) {
            options.linkPath = WinePrefix() + "/dosdevices/com" + std::to_string(port);
        }
        return options;
    }

    // Runs the host with no simulator behind it; without a slave path the native port points at a
    // device that does not exist.
    std::vector<HostLine> Run(const std::vector<std::string>& commands,
                              const std::string& slave = "") {
        return RunOn(windows(), commands, slave);
    }

    // Starts one host process for the whole list, so the port and the card image carry over from
    // one command to the next. Under Wine the slave argument is unused, because the port is found
    // through its link.
    std::vector<HostLine> RunOn(bool onWindows, const std::vector<std::string>& commands,
                                const std::string& slave) {
        std::string command;
        if (onWindows) {
            command = std::string(TQ_WINE_RUNNER) + " " + WindowsBuild() + "/tests/host/tqhost.exe";
        } else {
            // The adjacent literals " " and TQHOST_NATIVE are joined by the compiler, so the macro
            // must expand to a string literal.
            command = "env TQCARD_COM" + std::to_string(port) + "=" +
                      ShellQuote(slave.empty() ? "/nonexistent/tty" : slave) + " " TQHOST_NATIVE;
        }
        // Each command is quoted as one argument: "beep 1" reaches the host as a single word of
        // its command line, with its own result line.
        for (const std::string& c : commands) {
            command += " " + ShellQuote(c);
        }
        command += " 2>/dev/null";
        std::vector<HostLine> lines;
        int status = 0;
        // Failures here are non-fatal because ASSERT macros cannot be used in a function that
        // returns a value. Callers therefore check the number of lines before they index them.
        if (!RunHostCommand(command, &lines, &status)) {
            ADD_FAILURE() << "cannot run " << command;
            return lines;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
        return lines;
    }

    // Runs commands against a fresh simulator prepared by `prepare`.
    std::vector<HostLine> Scenario(const std::vector<std::string>& commands,
                                   const std::function<void(sim::Simulator&)>& prepare,
                                   Card* cardAfter = nullptr,
                                   std::vector<sim::WireRecord>* log = nullptr) {
        return ScenarioOn(windows(), commands, prepare, cardAfter, log);
    }

    // Order matters: the simulator is started before `prepare` inserts cards or adds faults, and
    // the card and log are copied after the host has ended but before the simulator stops. Each
    // call has its own simulator, so no card change or used-up fault leaks into the next run.
    std::vector<HostLine> ScenarioOn(bool onWindows, const std::vector<std::string>& commands,
                                     const std::function<void(sim::Simulator&)>& prepare,
                                     Card* cardAfter = nullptr,
                                     std::vector<sim::WireRecord>* log = nullptr) {
        sim::Simulator simulator(SimOptions(onWindows));
        std::string error;
        EXPECT_TRUE(simulator.Start(&error)) << error;
        prepare(simulator);
        // The open takes result 0, so commands[i] reports in lines[i + 1].
        std::vector<std::string> all{"open " + std::to_string(port) + " 115200"};
        all.insert(all.end(), commands.begin(), commands.end());
        auto lines = RunOn(onWindows, all, simulator.SlavePath());
        // With no card in the simulator the caller's card stays as it was, which is why callers
        // zero it first.
        if (cardAfter != nullptr && simulator.Card()) {
            *cardAfter = *simulator.Card();
        }
        if (log != nullptr) {
            *log = simulator.Log();
        }
        simulator.Stop();
        EXPECT_EQ(lines.size(), all.size());
        return lines;
    }
};

// Written as byte escapes, these expected messages do not depend on the source or execution
// character set.
const std::string kOk = Hex(std::string("\xB2\xD9\xD7\xF7\xB3\xC9\xB9\xA6\xA3\xA1"));
const std::string kPortConflict = Hex(std::string("\xB6\xCB\xBF\xDA\xB3\xE5\xCD\xBB\xA3\xA1"));
const std::string kReaderError =
    Hex(std::string("\xB6\xC1\xBF\xA8\xC6\xF7\xB3\xF6\xB4\xED\xA3\xA1"));

// The common starting card. It is returned by value, so a test can replace the data in its own
// copy.
CardRecipe Genuine() {
    CardRecipe recipe;
    recipe.letter = 'a';
    recipe.password = "1234567890";
    recipe.publishOperator = "operator-01";
    recipe.data = Bytes(40, 0x3C);
    return recipe;
}

TEST_P(HostTest, OpenBeepsAndReportsItsMessage) {
    std::vector<sim::WireRecord> log;
    const auto lines = Scenario(
        {"beep 1", "message"}, [](sim::Simulator&) {}, nullptr, &log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rc, 1);
    EXPECT_EQ(lines[0].msg, kOk);
    // Opening beeps three times at 300 ms each, hence 900 ms; the single beep below accounts for
    // its own 300 ms.
    EXPECT_GE(lines[0].ms, 900.0);
    EXPECT_EQ(lines[1].rc, 0);
    EXPECT_GE(lines[1].ms, 300.0);
    EXPECT_EQ(lines[2].out, Hex(std::string("操作成功！")));

    std::vector<Bytes> requests;
    for (const auto& r : log) {
        if (r.kind == sim::WireRecord::Kind::kRequest)
            requests.push_back(r.bytes);
    }
    // One probe and three beeps from the open, then one from "beep 1": five in all. The exact
    // count also shows that "message" sends nothing to the reader.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0], (Bytes{0xAA, 0x01, 0xE0, 0xE0}));
    EXPECT_EQ(requests[4], (Bytes{0xAA, 0x01, 0xE5, 0x00, 0xE5}));
}

TEST_P(HostTest, MissingPortAndSilentReader) {
    const auto missing = Run({"open 199 115200", "beep 1"});
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[0].rc, -1);
    EXPECT_EQ(missing[0].msg, kPortConflict);
    // After a failed open the beep reports the port conflict as status 1, not as -1.
    EXPECT_EQ(missing[1].rc, 1);

    const auto silent = Scenario({}, [](sim::Simulator& s) { s.AddFault("any:noanswer"); });
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_EQ(silent[0].rc, -1);
    EXPECT_EQ(silent[0].msg, kReaderError);
    // Two probes of three 20 ms polls take about 120 ms. The limit lies below the wait for a
    // single beep, so an open that still beeped after a failed probe would be caught.
    EXPECT_LT(silent[0].ms, 300.0);
}

// The main card session, and what it leaves on the card, must not differ
// between the Linux library and the Windows DLL.
const std::vector<std::string> kCardSession = {
    "readcard",
    "serial",
    "type",
    "password",
    "operator",
    "settype 7",
    "setpassword pw",
    "setoperator clerk",
    "write",
    "type",
    "cardno",
    "readtype",
    "readpassword",
    "writetypepw 106 6162636465666768696A6B",
    "readtype",
    "readcard",
    "clear",
    "clear",
    "readpassword",
    "null serial",
    "null personinfo",
    "null writetypepw",
};

// Under Wine, a scenario also runs natively; both must agree on every
// result, output and message, and leave the same card.
void ExpectSameAsNative(const std::vector<HostLine>& windowsLines,
                        const std::vector<HostLine>& nativeLines, const Card& windowsCard,
                        const Card& nativeCard) {
    // This assertion leaves only the helper, not the calling test; it keeps the loop from indexing
    // past the shorter list. Times are not compared, since they differ between the two hosts.
    ASSERT_EQ(windowsLines.size(), nativeLines.size());
    for (std::size_t i = 1; i < windowsLines.size(); ++i) {  // line 0 names the port
        EXPECT_EQ(windowsLines[i].name, nativeLines[i].name) << i;
        EXPECT_EQ(windowsLines[i].rc, nativeLines[i].rc) << windowsLines[i].name << " " << i;
        EXPECT_EQ(windowsLines[i].out, nativeLines[i].out) << windowsLines[i].name << " " << i;
        EXPECT_EQ(windowsLines[i].msg, nativeLines[i].msg) << windowsLines[i].name << " " << i;
    }
    EXPECT_EQ(windowsCard, nativeCard);
}

TEST_P(HostTest, CardSession) {
    // Used for both platforms, so the two runs start from identical cards.
    const auto prepare = [](sim::Simulator& s) { s.InsertCard(BuildCard(Genuine())); };
    Card card{};
    const auto lines = Scenario(kCardSession, prepare, &card);
    ASSERT_EQ(lines.size(), kCardSession.size() + 1);
    EXPECT_EQ(lines[1].rc, 0);            // readcard
    EXPECT_EQ(lines[2].out, "04030201");  // serial
    EXPECT_EQ(lines[3].out, "02");        // type
    EXPECT_EQ(lines[9].rc, 0);            // write
    EXPECT_EQ(lines[10].out, "07");       // read anew after the write
    // 22 hex digits are 11 bytes: ten characters and the terminating zero. The serial bytes 04 03
    // 02 01, taken low byte first, are 0x01020304 = 16909060, padded to ten digits.
    EXPECT_EQ(lines[11].out.substr(0, 22), Hex(std::string("0016909060")) + "00");
    EXPECT_EQ(lines[15].out, "6A");  // 106 after the trailer write
    EXPECT_EQ(lines[17].rc, 0);      // clear after a read
    EXPECT_EQ(lines[18].rc, 4);      // nothing left to clear
    // The clear leaves no tail of "abcdefghijk": the default, then zeros.
    EXPECT_EQ(lines[19].out.substr(0, 22),
              Hex(std::string(config::DefaultPassword)) + "0000000000");
    // Results 20 to 22 belong to the three "null" commands, each of which must be refused with -1.
    for (std::size_t i = 20; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rc, -1) << lines[i].name;
    }
    // Offset 377, byte 9 of the 16-byte block 23. The card was copied after the host ended, so
    // this is its state after the clear as well as the writes.
    EXPECT_EQ(card[16 * 23 + 9], 0x69);
    if (windows()) {
        Card nativeCard{};
        const auto native = ScenarioOn(false, kCardSession, prepare, &nativeCard);
        ExpectSameAsNative(lines, native, card, nativeCard);
    }
}

// The record as raw memory in hex, for the "setstruct" command. The bytes are laid out by this
// test process but used by both hosts, so the native and the 32-bit Windows build must agree on
// every field offset and size. Starting from a zeroed struct leaves zeros after the copied text,
// which memcpy does not terminate.
std::string CardStructHex() {
    CardStruct s{};
    s.CardTypeCode = 2;
    std::memcpy(s.Password, "0123456789", 10);
    std::memcpy(s.PublishOperator, "clerk", 5);
    std::memcpy(s.PersonText1, "WANG WU", 7);
    std::memcpy(s.PersonText4, "\xB1\xB1\xBE\xA9", 4);
    s.PersonValue1 = 99.5;
    // Unlike 99.5, this value has no exact binary form, so a conversion on the way could show up
    // in the byte comparison.
    s.PersonValue2 = 1e-3;
    s.PersonNumber = 123456;
    return Hex(std::string(reinterpret_cast<const char*>(&s), sizeof s));
}

TEST_P(HostTest, RecordsAndAFailingChunk) {
    const std::vector<std::string> session = {"readcard",   "setstruct " + CardStructHex(),
                                              "personinfo", "head",
                                              "data1",      "readcard",
                                              "write",      "write",
                                              "readcard",   "personinfo"};
    const auto prepare = [](sim::Simulator& s) {
        CardRecipe recipe = Genuine();
        recipe.letter = 'a';
        s.InsertCard(BuildCard(recipe));
        // The fault fires once. The write inside "setstruct" uses it up, so the later writes in
        // the session succeed; the native rerun calls `prepare` again and gets a fresh one.
        s.AddFault("F2:chunk=5:count=1:status=241");
    };
    // The first write (inside setstruct) meets the failing chunk.
    Card card{};
    const auto lines = Scenario(session, prepare, &card);
    ASSERT_EQ(lines.size(), session.size() + 1);
    EXPECT_EQ(lines[2].rc, -1);  // setstruct: chunk 5 failed
    EXPECT_EQ(lines[3].rc, 0);   // the image kept the new record
    EXPECT_EQ(lines[4].rc, 0);   // head of the stored record: its checksum
    EXPECT_EQ(lines[5].rc, -1);  // not a data-1 record
    EXPECT_EQ(lines[6].rc, 0);   // sectors 0-4 carry the whole 210-byte record already
    EXPECT_EQ(lines[7].rc, 0);   // the repeated write goes through
    // A write uses up the image: the read at result 6 filled it, the write at 7 emptied it, and a
    // second write without another read gives status 6.
    EXPECT_EQ(lines[8].rc, 6);   // nothing left in the image to write
    EXPECT_EQ(lines[10].rc, 0);
    // Result 3 came from the image after the failed write, result 10 from the card read again, so
    // equality shows that the record was stored intact.
    EXPECT_EQ(lines[10].out, lines[3].out);
    EXPECT_EQ(lines[10].out.substr(0, 14), Hex(std::string("WANG WU")));
    if (windows()) {
        Card nativeCard{};
        const auto native = ScenarioOn(false, session, prepare, &nativeCard);
        ExpectSameAsNative(lines, native, card, nativeCard);
    }
}

TEST_P(HostTest, Data1RecordAndHead) {
    const auto prepare = [](sim::Simulator& s) {
        data1::Data1Fields fields;
        fields.Text1 = "first";
        fields.Text6 = "\xD6\xD0\xCE\xC4";
        fields.Byte = 7;
        fields.HeadValue = 0x42;
        CardRecipe recipe = Genuine();
        // The buffer needs its full 279 bytes before the next call, which writes through a bare
        // pointer and cannot enlarge it.
        recipe.data.assign(279, 0);
        data1::BuildStoredRecord(fields, recipe.data.data());
        s.InsertCard(BuildCard(recipe));
    };
    const std::vector<std::string> session = {"head", "data1", "readcard", "data1"};
    Card card{};
    const auto lines = Scenario(session, prepare, &card);
    ASSERT_EQ(lines.size(), session.size() + 1);
    EXPECT_EQ(lines[1].rc, 0);
    // 279 is 0x0117, stored low byte first as 17 01 00 00.
    EXPECT_EQ(lines[1].out.substr(0, 8), "17010000");  // RecordLength 279
    EXPECT_EQ(lines[2].rc, 0);
    // Positions count hex digits, two to a byte: position 48 is byte 24 of the output, and 10
    // digits cover the five letters. HeadValue at position 22 is byte 11.
    EXPECT_EQ(lines[2].out.substr(48, 10), Hex(std::string("first")));
    EXPECT_EQ(lines[2].out.substr(22, 2), "42");  // HeadValue
    // The record must be the same whether it is asked for before or after "readcard".
    EXPECT_EQ(lines[4].out, lines[2].out);
    if (windows()) {
        Card nativeCard{};
        const auto native = ScenarioOn(false, session, prepare, &nativeCard);
        ExpectSameAsNative(lines, native, card, nativeCard);
    }
}

// A newly issued card through an operator's first steps: a type and password
// straight into the trailers, a read, a person record, a read and a write
// back, a read-back.
TEST_P(HostTest, NewlyIssuedCardTakesATypeThenARecord) {
    // The password argument is 11 bytes, "123456" followed by five zeros. "setstruct" later
    // replaces both this password and type 6 with the values from CardStructHex. The second
    // "readcard" is needed before "write", which has nothing to send once the image has been
    // written.
    const std::vector<std::string> session = {
        "readtype",   "readpassword", "writetypepw 6 3132333435360000000000",
        "readcard",   "type",         "setstruct " + CardStructHex(),
        "readcard",   "write",        "type",
        "personinfo", "readpassword"};
    const auto prepare = [](sim::Simulator& s) {
        sim::CardBytes card{};
        std::string error;
        EXPECT_TRUE(
            sim::MakeIssuedCard(20240001, 20240000, 20249999, std::nullopt, "", &card, &error))
            << error;
        s.InsertCard(card);
    };
    Card card{};
    const auto lines = Scenario(session, prepare, &card);
    ASSERT_EQ(lines.size(), session.size() + 1);
    // Every step must succeed on a card that no earlier host command has touched, so one loop
    // covers all the return codes.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rc, 0) << lines[i].name << " " << i;
    }
    EXPECT_EQ(lines[1].out, "00");
    EXPECT_EQ(lines[2].out.substr(0, 12), Hex(config::DefaultPassword));
    // The type given to "writetypepw" comes back through the card image; after the record is
    // written, result 9 shows its type 2 instead.
    EXPECT_EQ(lines[5].out, "06");
    EXPECT_EQ(lines[9].out, "02");  // read anew after the write
    EXPECT_EQ(lines[10].out.substr(0, 14), Hex(std::string("WANG WU")));
    // Ten password characters fill 20 digits and the terminating zero the last two, so no byte of
    // an older password may follow directly.
    EXPECT_EQ(lines[11].out.substr(0, 22), Hex(std::string("0123456789")) + "00");
    if (windows()) {
        Card nativeCard{};
        const auto native = ScenarioOn(false, session, prepare, &nativeCard);
        ExpectSameAsNative(lines, native, card, nativeCard);
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             // Turns the parameter into the last part of the test name, as in
                             // Hosts/HostTest.CardSession/Windows, so one platform can be picked
                             // with a filter.
                             return param.param ? "Windows" : "Linux";
                         });

}  // namespace
}  // namespace tq::testing
