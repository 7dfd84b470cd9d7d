// The wire trace from a plain host program: natively, and from
// TQCardReader.dll under Wine, which takes TQCARD_TRACE from the Windows
// environment the program inherits.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "card_builder.h"
#include "host_runner.h"
#include "tqsim/simulator.h"

namespace tq::testing {
namespace {

// Runs a short host session against a simulated reader, then searches the trace file it leaves for
// the expected lines. The bool parameter picks the host: false runs the native tqhost, true runs
// tqhost.exe under Wine. Both share one test body and differ in how the port reaches the simulator
// and how the trace path is spelled. The simulator has to start before the command is built,
// because the native command line contains its slave path.
class TraceHostTest : public ::testing::TestWithParam<bool> {};

TEST_P(TraceHostTest, AHostSessionIsTracedWhenTheVariableIsSet) {
    const bool windows = GetParam();
    const char* build = std::getenv("TQ_WINDOWS_BUILD");
    if (windows && build == nullptr) {
        GTEST_SKIP() << "TQ_WINDOWS_BUILD does not name a mingw32 build tree";
    }
    const ComClaim claim;  // a port of its own in the shared Wine prefix
    const unsigned port = claim.number();
    // mkdtemp replaces the X's in place, so this must be a writable array. The fresh directory
    // keeps an older trace from satisfying the search.
    char pattern[] = "/tmp/tq-host-trace-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string trace = dir + "/trace.txt";

    sim::Options options;
    options.baud = 115200;
    if (windows) {
        setenv("TQ_WINEPREFIX", WinePrefix().c_str(), 1);
        options.linkPath = WinePrefix() + "/dosdevices/com" + std::to_string(port);
    }
    sim::Simulator simulator(options);
    std::string error;
    ASSERT_TRUE(simulator.Start(&error)) << error;
    simulator.InsertCard(BuildCard(CardRecipe{}));

    std::string command;
    if (windows) {
        std::string path = "Z:" + trace;  // Wine maps the Unix root to drive Z:
        for (char& c : path) {
            // For example, Z:/tmp/d/trace.txt becomes Z:\tmp\d\trace.txt.
            c = c == '/' ? '\\' : c;
        }
        command = "env TQCARD_TRACE=" + ShellQuote(path) + " " + TQ_WINE_RUNNER + " " +
                  std::string(build) + "/tests/host/tqhost.exe";
    } else {
        command = "env TQCARD_TRACE=" + ShellQuote(trace) + " TQCARD_COM" + std::to_string(port) +
                  "=" + ShellQuote(simulator.SlavePath()) + " " + TQHOST_NATIVE;
    }
    // Quoting keeps the three words of open together as one argument, since tqhost treats each
    // argument as a command.
    command += " " + ShellQuote("open " + std::to_string(port) + " 115200") + " cardno close";
    command += " 2>/dev/null";
    std::vector<HostLine> lines;
    int status = 0;
    ASSERT_TRUE(RunHostCommand(command, &lines, &status)) << command;
    simulator.Stop();
    // One line per command: open, cardno, close. This stops the test before a missing line could
    // be indexed.
    ASSERT_EQ(lines.size(), 3u) << command;
    // A successful open yields 1, while cardno yields 0.
    EXPECT_EQ(lines[0].rc, 1);
    EXPECT_EQ(lines[1].rc, 0);

    std::ifstream in(trace);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each text is searched for separately, so neither order nor repetition is checked.
    for (const std::string& expected :
         {"open COM" + std::to_string(port) + " at 115200 baud", std::string("> E0 probe"),
          std::string("< E0 probe        st 01 len 5/5 status F0"),
          std::string("> E7 read serial  st 01 len 0"),
          std::string("< E7 read serial  st 01 len 9/9 status F0 data 04 03 02 01"),
          std::string("= result 240 -> status 0"), std::string(" close")}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
    }
    unlink(trace.c_str());
    rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Hosts, TraceHostTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "Windows" : "Linux";
                         });

}  // namespace
}  // namespace tq::testing
