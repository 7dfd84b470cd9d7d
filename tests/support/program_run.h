#pragma once
// Running a program of the project as a user would, for the tool tests:
// its own process, stdin from a file, stdout and stderr caught in files.

#include <sys/types.h>

#include <string>
#include <vector>

namespace tq::testing {

struct ProgramRun {
    int exitCode = -1;  // 128 + the signal when a signal ended it
    std::string out;
    std::string err;
};

// How long a program of the tool tests may run before the test gives up.
inline constexpr int kProgramSeconds = 120;

// Runs argv[0] with `argv`, `input` on its stdin, under the umask `mask`;
// the three files live in `dir` (.stdin, .stdout, .stderr). A program still
// running after kProgramSeconds is killed: exitCode -1, and err says so.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input,
                      const std::string& dir, mode_t mask = 022);

// Waits at most `seconds` for the child `pid` to end; false when it has not
// (it is left running), else *status holds waitpid's status.
bool WaitForExit(pid_t pid, int seconds, int* status);

std::string ReadTextFile(const std::string& path);
void WriteTextFile(const std::string& path, const std::string& bytes);

}  // namespace tq::testing
