/*
 * Gives each test a running simulator that holds a freshly issued card, and a temporary directory
 * that is deleted afterwards. Tqcard() runs the program to its end and returns its exit code and
 * both output streams; a test checks these along with the simulator's side, the card's bytes and
 * the request log. The card stays in the simulator between runs, so a later run meets what an
 * earlier one wrote.
 */
#pragma once
// The tqcard program run as a user runs it: in its own process, against the
// reader simulator in the test's process on a pty (TQCARD_COM5).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "card/issuing.h"
#include "card/layout.h"
#include "program_run.h"
#include "tqsim/simulator.h"

namespace tq::tool {

// Must lie between kLow and kHigh for the default card to be readable; kHigh + 1 serves as a
// serial outside.
inline constexpr std::uint32_t kSerial = 305419896;
inline constexpr std::uint32_t kLow = 305419000;
inline constexpr std::uint32_t kHigh = 305420000;

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;

    // The JSON objects of the output, one per line.
    std::vector<nlohmann::json> Json() const {
        std::vector<nlohmann::json> docs;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            // Throws on a line that is not JSON, a blank one included, so stray text on stdout
            // fails the test.
            docs.push_back(nlohmann::json::parse(line));
        }
        return docs;
    }
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline sim::CardBytes IssuedCard(std::uint32_t serial = kSerial, char letter = 'i') {
    sim::CardBytes card{};
    issuing::BlankCard(serial, card.data());
    EXPECT_TRUE(issuing::IssueCardImage(card.data(), kLow, kHigh));
    // Set after issuing and alone: 'a' gives a type 2 card with no record behind it.
    card[16 * trailer::TypeAndPassword + kTrailerGeneralByte] = static_cast<std::uint8_t>(letter);
    return card;
}

class TqcardTest : public ::testing::Test {
  protected:
    sim::Simulator sim;
    std::string dir;

    TqcardTest() : sim(Options()) {}
    static sim::Options Options() {
        sim::Options options;
        options.baud = 0;  // no wire pacing: the tool's own waits are long enough
        return options;
    }

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        // The child process inherits this; the 5 matches --port 5.
        setenv("TQCARD_COM5", sim.SlavePath().c_str(), 1);
        // A writable array, because mkdtemp fills in the X's in place.
        char pattern[] = "/tmp/tqcard-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        sim.InsertCard(IssuedCard());
        // Requests() then counts from the test's own start.
        sim.ClearLog();
    }
    void TearDown() override {
        sim.Stop();
        unsetenv("TQCARD_COM5");
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Runs tqcard --port 5 ARGS with `input` on stdin.
    ToolRun Tqcard(const std::vector<std::string>& args, const std::string& input = "") {
        // A --port among the test's own args comes later and overrides this one.
        std::vector<std::string> argv = {TQCARD_EXE, "--port", "5"};
        argv.insert(argv.end(), args.begin(), args.end());
        const tq::testing::ProgramRun ran = tq::testing::RunProgram(argv, input, dir);
        ToolRun run;
        run.exitCode = ran.exitCode;
        run.out = ran.out;
        run.err = ran.err;
        return run;
    }

    std::string SaveCard(const std::string& name = "card.bin") {
        const std::string path = dir + "/" + name;
        EXPECT_TRUE(sim.SaveCard(path));
        return path;
    }
    sim::CardBytes Card() const { return *sim.Card(); }
    std::size_t Requests() const { return sim.Log().size(); }
    std::uint8_t TypeLetter() const {
        return Card()[16 * trailer::TypeAndPassword + kTrailerGeneralByte];
    }
};

inline std::string Explain(const ToolRun& run) {
    return "exit " + std::to_string(run.exitCode) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
}

}  // namespace tq::tool
