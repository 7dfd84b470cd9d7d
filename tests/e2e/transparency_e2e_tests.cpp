// Every byte value through the line, both ways: cards whose serial,
// password, operator and data hold the bytes a terminal treats as control
// characters (NUL, ^C, ^D, LF, CR, XON, XOFF, ^Z, DEL, 0xFF), read and
// written by tqhost natively and as tqhost.exe on the DLL under Wine, against
// a simulator that leaves its pty in the default (cooked) mode, as a fresh
// serial device is. A line that strips, translates or acts on any of them
// loses a frame byte: the checks below then see a wrong field, a refused
// card or a card that differs after the write.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tqcardreader.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "card_builder.h"
#include "host_runner.h"
#include "tqsim/simulator.h"

namespace tq::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kSpecial = {0x00, 0x03, 0x04, 0x0A, 0x0D, 0x11, 0x13, 0x1A, 0x7F, 0xFF};

std::string Hex(const Bytes& bytes) {
    std::string out;
    char two[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        out += two;
    }
    return out;
}

Bytes Padded(const Bytes& text, std::size_t width) {
    Bytes out(width, 0);
    std::copy(text.begin(), text.begin() + static_cast<long>(std::min(width, text.size())),
              out.begin());
    return out;
}

// 750 bytes of data area: every byte value, then runs of the special bytes
// (XON/XOFF pairs, CR LF, NUL runs), then a pattern.
Bytes AllByteValues() {
    Bytes data;
    for (int i = 0; i < 256; ++i) {
        data.push_back(static_cast<std::uint8_t>(i));
    }
    for (int round = 0; round < 20; ++round) {
        for (std::uint8_t b : kSpecial) {
            data.push_back(b);
            data.push_back(b);
        }
    }
    while (data.size() < 750) {
        data.push_back(static_cast<std::uint8_t>(0x11 + 13 * data.size()));
    }
    return data;
}

struct CardCase {
    const char* name;
    std::uint32_t serial;
    Bytes password;  // as stored on the card (a zero ends the text)
    Bytes op;        // publishing operator as stored
    Bytes newPassword;
    Bytes newOperator;
};

const CardCase kCases[] = {
    {"Xon_Xoff_Cr_Lf",
     0x0A001311u,
     {0x11, 0x13, 0x0A, 0x0D, 0x03, 0x04, 0x1A, 0x7F, 0xFF, 0x11},
     {0x13, 0x11, 0x0D, 0x0A, 0x1A, 0x04, 0x03, 0xFF, 0x7F, 0x13, 0x11},
     {0xFF, 0x7F, 0x1A, 0x13, 0x11, 0x0D, 0x0A, 0x04, 0x03, 0x13},
     {0x03, 0x04, 0x0A, 0x0D, 0x11, 0x13, 0x1A, 0x7F, 0xFF, 0x0D, 0x0A}},
    {"Nul_Eof_Del",
     0x1A04030Du,
     {0x0D, 0x0A},
     {0x7F, 0xFF, 0x00, 0x11},
     {0x04, 0x1A, 0x03},
     {0x11}},
    {"HighSerial",
     0x1311FF7Fu,
     {0x13},
     {0x0A, 0x0A, 0x0D, 0x0D},
     {0x11, 0x11, 0x11, 0x13, 0x13, 0x13, 0x00},
     {0xFF, 0xFF, 0xFF, 0x7F}},
};

// Bytes up to the first zero, as the library's text setters take them.
Bytes Text(const Bytes& bytes) {
    Bytes out;
    for (std::uint8_t b : bytes) {
        if (b == 0) {
            break;
        }
        out.push_back(b);
    }
    return out;
}

std::string CardNumber(std::uint32_t serial) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%010u", static_cast<unsigned>(serial));
    return Hex(Bytes(digits, digits + 10)) + "00";
}

class TransparencyTest : public ::testing::TestWithParam<std::tuple<bool, CardCase>> {
  protected:
    bool windows() const { return std::get<0>(GetParam()); }
    const CardCase& card() const { return std::get<1>(GetParam()); }
    ComClaim claim_;  // a port of its own in the shared Wine prefix
    unsigned short port = claim_.number();

    void SetUp() override {
        if (windows() && WindowsBuild() == nullptr) {
            GTEST_SKIP() << "TQ_WINDOWS_BUILD does not name a mingw32 build tree";
        }
        if (windows()) {
            PrepareWinePrefix(TQ_WINE_RUNNER);
        }
    }

    // Runs the commands after an open against a cooked simulator holding
    // `recipe`'s card; the card it holds afterwards goes to *after.
    std::vector<HostLine> Session(const CardRecipe& recipe, const std::vector<std::string>& steps,
                                  Card* after) {
        sim::Options options;
        options.baud = 115200;
        options.cookedSlave = true;
        if (windows()) {
            options.linkPath = WinePrefix() + "/dosdevices/com" + std::to_string(port);
        }
        sim::Simulator simulator(options);
        std::string error;
        EXPECT_TRUE(simulator.Start(&error)) << error;
        simulator.InsertCard(BuildCard(recipe));
        std::string command;
        if (windows()) {
            command = std::string(TQ_WINE_RUNNER) + " " + WindowsBuild() + "/tests/host/tqhost.exe";
        } else {
            command = "env TQCARD_COM" + std::to_string(port) + "=" +
                      ShellQuote(simulator.SlavePath()) + " " TQHOST_NATIVE;
        }
        command += " " + ShellQuote("open " + std::to_string(port) + " 115200");
        for (const std::string& step : steps) {
            command += " " + ShellQuote(step);
        }
        command += " 2>/dev/null";
        std::vector<HostLine> lines;
        int status = 0;
        EXPECT_TRUE(RunHostCommand(command, &lines, &status)) << command;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
        *after = *simulator.Card();
        simulator.Stop();
        EXPECT_EQ(lines.size(), steps.size() + 1);
        if (!lines.empty()) {
            EXPECT_EQ(lines[0].rc, 1) << "open";
        }
        lines.resize(steps.size() + 1);
        lines.erase(lines.begin());
        return lines;
    }

    CardRecipe Recipe() const {
        CardRecipe recipe;
        recipe.serial = card().serial;
        recipe.low = card().serial;
        recipe.high = card().serial;
        recipe.letter = 'a';  // type 2
        recipe.password.assign(card().password.begin(), card().password.end());
        recipe.publishOperator.assign(card().op.begin(), card().op.end());
        recipe.data = AllByteValues();
        return recipe;
    }
};

Bytes SerialBytes(std::uint32_t serial) {
    return {static_cast<std::uint8_t>(serial), static_cast<std::uint8_t>(serial >> 8),
            static_cast<std::uint8_t>(serial >> 16), static_cast<std::uint8_t>(serial >> 24)};
}

Bytes DataArea(const Card& c, std::size_t length) {
    Bytes out;
    for (std::size_t k = 0; k < length; ++k) {
        out.push_back(c[BlockAt(DataBlock(static_cast<int>(k / 16))) + k % 16]);
    }
    return out;
}

Bytes At(const Card& c, std::size_t offset, std::size_t length) {
    return Bytes(c.begin() + static_cast<long>(offset),
                 c.begin() + static_cast<long>(offset + length));
}

// Read the card, its fields and its trailers; give it a new password and
// operator and write it whole; read it again; then write the type and a
// password straight into the trailers.
TEST_P(TransparencyTest, CardReadWrittenAndReadBackByteForByte) {
    const CardCase& c = card();
    const Bytes trailerPassword = {0x13, 0x11, 0x00, 0x0D, 0x0A, 0x7F,
                                   0xFF, 0x1A, 0x04, 0x03, 0x11};
    const std::vector<std::string> steps = {
        "readcard",
        "serial",
        "password",
        "operator",
        "cardno",
        "readpassword",
        "setpasswordhex " + Hex(c.newPassword),
        "setoperatorhex " + Hex(c.newOperator),
        "write",
        "readcard",
        "serial",
        "password",
        "operator",
        "writetypepw 106 " + Hex(trailerPassword),
        "readtype",
        "readpassword",
    };
    Card after{};
    const auto lines = Session(Recipe(), steps, &after);
    ASSERT_EQ(lines.size(), steps.size());
    for (const HostLine& line : lines) {
        EXPECT_EQ(line.rc, 0) << line.name;
    }
    const Bytes password = Padded(Text(c.password), 11);
    const Bytes op = Padded(Text(c.op), 11);
    EXPECT_EQ(lines[1].out, Hex(SerialBytes(c.serial)));
    EXPECT_EQ(lines[2].out.substr(0, 22), Hex(password));
    EXPECT_EQ(lines[3].out.substr(0, 22), Hex(op));
    EXPECT_EQ(lines[4].out.substr(0, 22), CardNumber(c.serial));
    // The trailer read gives the stored bytes as they are, past any zero.
    EXPECT_EQ(lines[5].out.substr(0, 22), Hex(Padded(c.password, 11)));

    const Bytes newPassword = Padded(Text(c.newPassword), 10);
    const Bytes newOperator = Padded(Text(c.newOperator), 11);
    EXPECT_EQ(lines[10].out, Hex(SerialBytes(c.serial)));
    EXPECT_EQ(lines[11].out.substr(0, 22), Hex(Padded(newPassword, 11)));
    EXPECT_EQ(lines[12].out.substr(0, 22), Hex(Padded(newOperator, 11)));
    EXPECT_EQ(lines[14].out, "6A");
    EXPECT_EQ(lines[15].out.substr(0, 22), Hex(Padded(trailerPassword, 11)));

    // What went to the card: the data area unchanged through a read and a
    // write, the operator from the image, the password from the trailer write.
    EXPECT_EQ(Hex(DataArea(after, 750)), Hex(AllByteValues()));
    EXPECT_EQ(Hex(At(after, 0, 4)), Hex(SerialBytes(c.serial)));
    Bytes storedOperator = At(after, KeyBAt(15), 6);
    const Bytes rest = At(after, KeyBAt(19), 6);
    storedOperator.insert(storedOperator.end(), rest.begin(), rest.end());
    EXPECT_EQ(Hex(storedOperator), Hex(Padded(newOperator, 12)));
    Bytes storedPassword = At(after, KeyBAt(23), 6);
    const Bytes tail = At(after, KeyBAt(27), 5);
    storedPassword.insert(storedPassword.end(), tail.begin(), tail.end());
    EXPECT_EQ(Hex(storedPassword), Hex(trailerPassword));
}

// A person record whose texts and numbers carry the special bytes goes to
// the card encrypted (any byte values on the wire) and comes back whole.
TEST_P(TransparencyTest, PersonRecordWithControlBytesComesBack) {
    CardStruct s{};
    s.CardTypeCode = 2;
    const Bytes password = Text(card().newPassword);
    const Bytes op = Text(card().newOperator);
    std::memcpy(s.Password, password.data(), std::min<std::size_t>(10, password.size()));
    std::memcpy(s.PublishOperator, op.data(), std::min<std::size_t>(11, op.size()));
    const char text[] = "\x11\x13\x0A\x0D\x03\x04\x1A\x7F\xFF";
    std::memcpy(s.PersonText1, text, 8);
    std::memcpy(s.PersonText3, text, 9);
    std::memcpy(s.PersonText5, "\r\n\x13\x11\r\n", 6);
    std::memcpy(s.PersonText7, "\xFF\xFF\x7F\x7F", 4);
    const std::uint8_t value[8] = {0x11, 0x13, 0x00, 0x0A, 0x0D, 0x1A, 0x7F, 0x3F};
    std::memcpy(&s.PersonValue1, value, 8);
    std::memcpy(&s.PersonValue2, value, 8);
    s.PersonNumber = 0x13110A0D;
    const Bytes cardStruct(reinterpret_cast<const std::uint8_t*>(&s),
                           reinterpret_cast<const std::uint8_t*>(&s) + sizeof s);
    Card after{};
    const std::vector<std::string> steps = {"readcard", "setstruct " + Hex(cardStruct),
                                            "readcard", "personinfo",
                                            "password", "operator"};
    const auto lines = Session(Recipe(), steps, &after);
    ASSERT_EQ(lines.size(), steps.size());
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].rc, 0) << lines[i].name;
    }
    Bytes expected(cardStruct.begin() + 22, cardStruct.end());
    expected.resize(206, 0);  // an empty StatusText
    EXPECT_EQ(lines[3].out, Hex(expected));
    EXPECT_EQ(lines[4].out.substr(0, 22), Hex(Padded(password, 11)));
    EXPECT_EQ(lines[5].out.substr(0, 22), Hex(Padded(op, 11)));
}

INSTANTIATE_TEST_SUITE_P(Hosts, TransparencyTest,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::ValuesIn(kCases)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, CardCase>>& param) {
                             return std::string(std::get<0>(param.param) ? "Windows_" : "Linux_") +
                                    std::get<1>(param.param).name;
                         });

}  // namespace
}  // namespace tq::testing
