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

// Runs argv[0] with `argv`, `input` on its stdin, under the umask `mask`;
// the three files live in `dir` (.stdin, .stdout, .stderr).
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input,
                      const std::string& dir, mode_t mask = 022);

std::string ReadTextFile(const std::string& path);
void WriteTextFile(const std::string& path, const std::string& bytes);

}  // namespace tq::testing
