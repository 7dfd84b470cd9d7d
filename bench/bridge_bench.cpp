// What the bridge adds to a library call, and how soon it announces a card.
//
//  1. TQReadCardNo called directly by this process, against the simulator
//     over a pty, next to GET /v1/card/number answered by a tqbridge process
//     on the same simulator over loopback (keep-alive, polling off), and
//     GET /v1/reader (no library call: the HTTP path alone). The bridge's
//     added latency is the difference of the medians.
//  2. With polling on (every 250 ms), the time from a card placed on the
//     simulator to the card-placed event arriving on the event stream.
//
//   bridge_bench [--quick] [--reps N]
//
// Figures never make the program fail; a call that does not succeed does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <tqcardreader.h>

#include "card_builder.h"
#include "tqsim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Stats {
    double median = 0, p95 = 0, max = 0;
};
// Takes its own copy to sort, so the caller's samples keep their order. The input must not be
// empty, because v.back() and the median index need an element; the minimums on reps and
// placements in main ensure that.
Stats Summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    Stats s;
    // For an even count this is the upper of the two middle values: with 200 samples, index 100,
    // the 101st smallest.
    s.median = v[v.size() / 2];
    // With 200 samples this is index 190. With the 10 of --quick it is index 9, so p95 and max are
    // then the same sample.
    s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
    s.max = v.back();
    return s;
}

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "bridge_bench: %s\n", why.c_str());
    std::exit(1);
}

// A tqbridge process on the simulator's pty.
struct BridgeProcess {
    pid_t pid = -1;
    unsigned port = 0;
    std::string token;
    std::string dir;

    // Starts the bridge and blocks until it prints its first line, which carries the HTTP port.
    // When the constructor returns, port and token are ready for Connect() and Get().
    BridgeProcess(const std::string& pty, unsigned pollMs) {
        char pattern[] = "/tmp/bridge-bench-XXXXXX";
        dir = mkdtemp(pattern);
        const std::string config = dir + "/site.json";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the child is started.
        std::ofstream(config) << "{\"poll_ms\": " << pollMs << "}";
        const std::string tokenFile = dir + "/token";
        int out[2];
        if (pipe(out) != 0) {
            Die("pipe");
        }
        pid = fork();
        if (pid == 0) {
            // The child's standard output becomes the pipe, which is how the startup line reaches
            // the parent.
            dup2(out[1], 1);
            close(out[0]);
            execl(TQBRIDGE_PROGRAM, TQBRIDGE_PROGRAM, "--port", pty.c_str(), "--http-port", "0",
                  "--config", config.c_str(), "--token-file", tokenFile.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and stdio buffers
            // inherited from the parent, and the closed pipe then ends the parent's read.
            _exit(127);
        }
        // The parent must drop its copy of the write end, or the read below would never see end of
        // file if the child dies before printing a line.
        close(out[1]);
        std::string line;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(out[0]);
        const std::size_t at = line.find("127.0.0.1:");
        if (at == std::string::npos) {
            Die("tqbridge did not start: " + line);
        }
        port = static_cast<unsigned>(std::stoul(line.substr(at + 10)));
        // Read after the startup line, so this relies on the token file being written before that
        // line is printed.
        std::ifstream(tokenFile) >> token;
    }
    ~BridgeProcess() {
        kill(pid, SIGTERM);
        // Waiting for the exit means the old bridge has let go of the pty before the next one is
        // started on it.
        waitpid(pid, nullptr, 0);
        std::remove((dir + "/site.json").c_str());
        std::remove((dir + "/token").c_str());
        // rmdir removes only an empty directory, so both files have to go first.
        rmdir(dir.c_str());
    }
};

int Connect(unsigned port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Die("cannot connect to the bridge");
    }
    int one = 1;
    // Without this, Nagle's algorithm could hold a small request back until earlier data is
    // acknowledged, and that wait would show up in the timings.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One request on a keep-alive connection; returns the status and the body.
int Get(int fd, const BridgeProcess& b, const std::string& path, std::string* body) {
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b.port) +
                                "\r\nAuthorization: Bearer " + b.token + "\r\n\r\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        Die("write");
    }
    std::string in;
    char buffer[4096];
    std::size_t headerEnd = std::string::npos;
    std::size_t length = 0;
    // A read may return any part of the response, so the loop gathers bytes until the headers and
    // the announced body are there. With headerEnd at 150 and a length of 20, it stops once 174
    // bytes have arrived.
    while (true) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            Die("the bridge closed the connection");
        }
        in.append(buffer, static_cast<std::size_t>(n));
        if (headerEnd == std::string::npos) {
            headerEnd = in.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                const std::size_t cl = in.find("Content-Length: ");
                // A response without this header counts as having an empty body.
                length = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
            }
        }
        if (headerEnd != std::string::npos && in.size() >= headerEnd + 4 + length) {
            break;
        }
    }
    *body = in.substr(headerEnd + 4, length);
    // The status code follows the nine characters of "HTTP/1.1 ".
    return std::stoi(in.substr(9, 3));
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 200;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            reps = 10;
        } else if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
            // Text that is not a number gives 0 from atoi and so ends up as 3. Between --quick and
            // --reps, the later argument wins.
            reps = std::max(3, std::atoi(argv[++i]));
        }
    }
    // A write to a closed connection now returns an error that leads to Die(), instead of killing
    // the program by signal.
    signal(SIGPIPE, SIG_IGN);
    tq::sim::Options options;
    options.baud = 115200;
    tq::sim::Simulator sim(options);
    std::string error;
    if (!sim.Start(&error)) {
        Die(error);
    }
    tq::testing::CardRecipe recipe;
    const tq::sim::CardBytes card = tq::testing::BuildCard(recipe);
    sim.InsertCard(card);

    // 1a. Directly.
    setenv("TQCARD_COM5", sim.SlavePath().c_str(), 1);
    // TQOpen reports success as 1, while TQReadCardNo below reports it as 0. The environment
    // variable has to be set first, as it ties port 5 to the simulator's pty.
    if (TQOpen(5, 115200) != 1) {
        Die("TQOpen failed");
    }
    std::vector<double> direct;
    for (int i = 0; i < reps; ++i) {
        char number[11];
        const auto start = Clock::now();
        if (TQReadCardNo(number) != 0) {
            Die("TQReadCardNo failed");
        }
        direct.push_back(Ms(Clock::now() - start));
    }
    // Frees the pty before a bridge process opens it.
    TQClose();

    // 1b. Through the bridge.
    std::vector<double> bridged;
    std::vector<double> httpOnly;
    {
        BridgeProcess bridge(sim.SlavePath(), 0);
        const int fd = Connect(bridge.port);
        std::string body;
        for (int i = 0; i < 3; ++i) {
            Get(fd, bridge, "/v1/card/number", &body);  // warm up the connection
        }
        // The two requests alternate, so both series are taken under the same conditions on one
        // connection.
        for (int i = 0; i < reps; ++i) {
            auto start = Clock::now();
            if (Get(fd, bridge, "/v1/card/number", &body) != 200) {
                Die("GET /v1/card/number failed: " + body);
            }
            bridged.push_back(Ms(Clock::now() - start));
            start = Clock::now();
            if (Get(fd, bridge, "/v1/reader", &body) != 200) {
                Die("GET /v1/reader failed: " + body);
            }
            httpOnly.push_back(Ms(Clock::now() - start));
        }
        close(fd);
    }

    // 2. A placed card announced on the event stream.
    std::vector<double> announced;
    {
        BridgeProcess bridge(sim.SlavePath(), 250);
        const int fd = Connect(bridge.port);
        // Sent by hand because Get() returns after one complete response, while this one stays
        // open and keeps delivering events.
        const std::string request =
            "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port) +
            "\r\nAuthorization: Bearer " + bridge.token + "\r\n\r\n";
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            Die("write");
        }
        std::string stream;
        // Consumes the stream up to and including the wanted text and keeps what follows. Each
        // call therefore matches only an event later than the one before, even if several arrived
        // in one read.
        const auto waitFor = [&](const std::string& what) {
            char buffer[4096];
            while (stream.find(what) == std::string::npos) {
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0) {
                    Die("the event stream ended");
                }
                stream.append(buffer, static_cast<std::size_t>(n));
            }
            stream.erase(0, stream.find(what) + what.size());
        };
        waitFor("event: state");
        // Either way the bridge has reported the card before the loop starts, so the first removal
        // is a change it can announce.
        if (stream.find("\"card\":true") == std::string::npos) {
            waitFor("event: card-placed");  // the first poll sees the card
        }
        // The fixed seed gives the same sequence of delays on every run.
        std::mt19937 random(7);
        // 200 reps give 20 placements; --quick, with 10 reps, gives the minimum of 5.
        const int placements = std::max(5, reps / 10);
        for (int i = 0; i < placements; ++i) {
            sim.RemoveCard();
            // The removal must be seen before the card returns, or a quick swap could fall between
            // two polls.
            waitFor("event: card-removed");
            // Land anywhere in the polling cycle.
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 250));
            const auto start = Clock::now();
            sim.InsertCard(card);
            waitFor("event: card-placed");
            announced.push_back(Ms(Clock::now() - start));
        }
        close(fd);
    }
    sim.Stop();

    const Stats d = Summarise(direct), b = Summarise(bridged), h = Summarise(httpOnly),
                a = Summarise(announced);
    std::printf("| measurement (ms, %d calls; %zu placements) | median | p95 | max |\n", reps,
                announced.size());
    std::printf("|---|---|---|---|\n");
    std::printf("| TQReadCardNo, direct | %.3f | %.3f | %.3f |\n", d.median, d.p95, d.max);
    std::printf("| GET /v1/card/number through the bridge | %.3f | %.3f | %.3f |\n", b.median,
                b.p95, b.max);
    std::printf("| GET /v1/reader (HTTP only, no library call) | %.3f | %.3f | %.3f |\n", h.median,
                h.p95, h.max);
    // With medians of 61.0 bridged and 60.2 direct, this row shows 0.800.
    std::printf("| added by the bridge (difference of the medians) | %.3f | | |\n",
                b.median - d.median);
    std::printf(
        "| card placed to card-placed event (polling every 250 ms) | %.1f | %.1f | %.1f |\n",
        a.median, a.p95, a.max);
    return 0;
}
