#include "program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace tq::testing {

std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteTextFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

bool WaitForExit(pid_t pid, int seconds, int* status) {
    // A pidfd becomes readable when the child ends: no polling of waitpid.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, seconds * 1000);
        close(fd);
        if (ready == 0) {
            return false;
        }
    }
    return waitpid(pid, status, 0) == pid;
}

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input,
                      const std::string& dir, mode_t mask) {
    const std::string in = dir + "/.stdin", out = dir + "/.stdout", err = dir + "/.stderr";
    WriteTextFile(in, input);
    std::vector<std::string> args = argv;
    // Made before the fork: the child of a process with threads (a test's
    // simulator) may only make system calls until it execs, since a lock
    // another thread held at the fork (the allocator's) stays held in it.
    std::vector<char*> raw;
    for (std::string& a : args) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        umask(mask);
        const int fds[3] = {open(in.c_str(), O_RDONLY),
                            open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                            open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
        for (int i = 0; i < 3; ++i) {
            dup2(fds[i], i);
        }
        execv(raw[0], raw.data());
        _exit(127);
    }
    ProgramRun run;
    int status = 0;
    const bool ended = WaitForExit(pid, kProgramSeconds, &status);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    run.exitCode = !ended ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadTextFile(out);
    run.err = ReadTextFile(err);
    if (!ended) {
        run.err += "\n[test harness] " + argv[0] + " did not end within " +
                   std::to_string(kProgramSeconds) + " s; killed\n";
    }
    return run;
}

}  // namespace tq::testing
