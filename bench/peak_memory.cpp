// Peak memory of a host process that uses the shared library: it opens the
// reader, reads a card, changes a field, writes the card, reads it again and
// closes. The simulator runs in a child process, so the figures are the
// host's alone. Prints one line:
//
//   peak_memory baseline_kb=<max RSS before the first call> peak_kb=<max RSS at the end>
//
// Exits non-zero only when a call fails.

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <tqcardreader.h>

#include "card_builder.h"
#include "tqsim/simulator.h"

namespace {

constexpr unsigned short kPort = 3;
constexpr unsigned int kBaud = 115200;

long MaxRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The child: a simulator holding a genuine card until the parent closes the pipe.
[[noreturn]] void RunSimulator(int pathOut, int done) {
    tq::sim::Options options;
    options.baud = kBaud;
    tq::sim::Simulator sim(options);
    std::string error;
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "peak_memory: simulator: %s\n", error.c_str());
        _exit(1);
    }
    tq::testing::CardRecipe recipe;
    recipe.letter = 'a';
    recipe.password = "1234567890";
    recipe.publishOperator = "operator-01";
    recipe.data.assign(210, 0x3C);
    sim.InsertCard(tq::testing::BuildCard(recipe));
    const std::string path = sim.SlavePath() + "\n";
    if (write(pathOut, path.data(), path.size()) != static_cast<ssize_t>(path.size())) {
        _exit(1);
    }
    char byte;
    while (read(done, &byte, 1) > 0) {
    }
    sim.Stop();
    _exit(0);
}

bool Check(const char* what, int rc, int expected) {
    if (rc != expected) {
        std::fprintf(stderr, "peak_memory: %s returned %d, expected %d\n", what, rc, expected);
        return false;
    }
    return true;
}

}  // namespace

int main() {
    const long baseline = MaxRssKb();
    int pathPipe[2];
    int donePipe[2];
    if (pipe(pathPipe) != 0 || pipe(donePipe) != 0) {
        std::perror("peak_memory: pipe");
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("peak_memory: fork");
        return 1;
    }
    if (child == 0) {
        close(pathPipe[0]);
        close(donePipe[1]);
        RunSimulator(pathPipe[1], donePipe[0]);
    }
    close(pathPipe[1]);
    close(donePipe[0]);

    char path[256] = {};
    std::size_t length = 0;
    while (length + 1 < sizeof path) {
        const ssize_t n = read(pathPipe[0], path + length, 1);
        if (n <= 0 || path[length] == '\n') {
            break;
        }
        ++length;
    }
    path[length] = '\0';
    setenv(("TQCARD_COM" + std::to_string(kPort)).c_str(), path, 1);

    bool ok = Check("TQOpen", TQOpen(kPort, kBaud), 1);
    ok = ok && Check("TQReadCard", TQReadCard(), 0);
    ok = ok && Check("TQSetPublishOperator", TQSetPublishOperator("clerk-02"), 0);
    ok = ok && Check("TQWriteCard", TQWriteCard(), 0);
    char text[12] = {};
    ok = ok && Check("TQGetPublishOperator", TQGetPublishOperator(text), 0);
    TQClose();
    const long peak = MaxRssKb();

    close(donePipe[1]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!ok) {
        return 1;
    }
    std::printf("peak_memory baseline_kb=%ld peak_kb=%ld\n", baseline, peak);
    return 0;
}
