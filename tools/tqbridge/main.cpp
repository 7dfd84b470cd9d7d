// tqbridge: a local HTTP service that owns the card reader and answers the
// counter page and browser-based host applications (see docs/bridge.md).

#include <tqcardreader.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <CLI/CLI.hpp>

#include "api.h"
#include "config.h"
#include "events.h"
#include "server.h"
#include "tqcardreader_version.h"
#include "worker.h"

namespace {

// The stop that SIGINT and SIGTERM (Ctrl-C and Ctrl-Break on a Windows
// console) ask for: no new calls, the running one finished, the waiting ones
// answered 503, then the process ends.
std::function<void(const char*)> gStop;  // NOLINT
// On Windows both a console event and the end of server.Run ask for the stop. call_once runs it
// for the first and holds the second back until it is done, so main cannot reach _Exit halfway
// through.
std::once_flag gStopOnce;                // NOLINT

void StopOnce(const char* why) {
    std::call_once(gStopOnce, [why] {
        if (gStop) {
            gStop(why);
        }
    });
}

#ifdef _WIN32
// Windows calls this on a thread of its own while main sits in server.Run, so it may block here
// until the stop is through. FALSE hands other events on to the next handler.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        StopOnce(event == CTRL_C_EVENT ? "Ctrl-C" : "a console stop");
        return TRUE;
    }
    return FALSE;
}
#else
// One set serves both the mask and sigwait: a signal waited for but not blocked could end the
// process by its default action.
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    using namespace tq::bridge;
#ifndef _WIN32
    // Before any thread starts, so that every thread inherits the mask and
    // only the stopper below takes these signals.
    const sigset_t stopSignals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
#endif
    CLI::App app{
        "tqbridge: owns the card reader and answers browser pages and programs over HTTP on "
        "loopback (manual: docs/bridge.md of the source tree, "
        "/usr/share/doc/tqcardreader/docs/bridge.md from the Debian package)"};
    app.set_version_flag("--version", "tqbridge " TQCARDREADER_VERSION_STRING);
    std::string port = "1";
    std::string configPath;
    std::string tokenPath;
    Settings settings;
    app.add_option("--port", port, "the reader's port: a COM number, COMn, or a device path")
        ->capture_default_str();
    app.add_option("--baud", settings.baud, "the reader's baud rate")->capture_default_str();
    app.add_option("--config", configPath,
                   "the site's configuration file (JSON): allowed origins and their access");
    app.add_option("--http-port", settings.httpPort, "TCP port to listen on (0: any free one)")
        ->capture_default_str();
    app.add_option("--listen", settings.listen,
                   "also listen on this address (off loopback every request then needs the "
                   "token; needs --token-file)");
    app.add_option("--token-file", tokenPath,
                   "the token file (default: tqbridge/token in the user's configuration folder; "
                   "created with mode 0600 when missing)");
    bool noOwnerCheck = false;
    ServerOptions serverOptions;
    app.add_flag("--no-owner-check", noOwnerCheck,
                 "take every loopback connection for this user's (only where the system names "
                 "no owner of a connection, as under Wine; unsafe on a machine shared with "
                 "other users)");
    app.add_option("--tls-cert", serverOptions.tlsCert,
                   "the certificate (PEM) for HTTPS on a --listen address off loopback");
    app.add_option("--tls-key", serverOptions.tlsKey, "the certificate's private key (PEM)");
    CLI11_PARSE(app, argc, argv);
#ifdef SIGPIPE
    // A listener that went away must cost its connection, not the bridge.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    const auto fail = [](const std::string& why) {
        std::fprintf(stderr, "tqbridge: %s\n", why.c_str());
        return 2;
    };
    settings.portLabel = port;
    if (const std::string error = ResolvePort(port, settings.port); !error.empty()) {
        return fail(error);
    }
    if (!configPath.empty()) {
        std::ifstream in(configPath, std::ios::binary);
        if (!in) {
            return fail("cannot read the configuration file " + configPath);
        }
        std::stringstream text;
        text << in.rdbuf();
        if (const std::string error = LoadConfig(text.str(), settings); !error.empty()) {
            return fail(configPath + ": " + error);
        }
    }
    // Has to precede the default path set below, after which a missing --token-file could no
    // longer be told.
    if (!settings.listen.empty() && tokenPath.empty()) {
        return fail("--listen needs --token-file: off loopback every request must bring the token");
    }
    // Both loopback addresses are in the list to bind anyway, so naming one adds nothing. Cleared,
    // it also counts as no extra address in the certificate check below: --listen ::1 with
    // --tls-cert is refused.
    if (settings.listen == "127.0.0.1" || settings.listen == "::1") {
        settings.listen.clear();
    }
    if (tokenPath.empty()) {
        tokenPath = DefaultTokenPath();
    }
    if (const std::string error = LoadOrCreateToken(tokenPath, settings.token); !error.empty()) {
        return fail(error);
    }

    if (serverOptions.tlsCert.empty() != serverOptions.tlsKey.empty()) {
        return fail("--tls-cert and --tls-key go together");
    }
    if (!serverOptions.tlsCert.empty() && settings.listen.empty()) {
        return fail("--tls-cert is for a --listen address: 127.0.0.1 and [::1] stay plain HTTP");
    }
    serverOptions.tlsAddress = settings.listen;
    // Init runs even under --no-owner-check, so a configured user the system does not know stops
    // the start either way. The server's options may point to this object, so it must live as long
    // as the server.
    OwnerCheck owners;
    if (const std::string error = owners.Init(settings.users); !error.empty()) {
        return fail(error);
    }
    if (!noOwnerCheck) {
        serverOptions.owners = &owners;
    }

    EventHub events;
    Server server(events, serverOptions);
    std::vector<std::string> addresses = {"127.0.0.1", "::1"};
    if (!settings.listen.empty()) {
        addresses.push_back(settings.listen);
    }
    unsigned bound = 0;
    std::vector<std::string> notes;
    // Listening comes before the reader is opened, so a port already taken ends the start with the
    // reader untouched. bound carries the port in use, which with --http-port 0 is known only now;
    // the API and the address printed below both use it.
    if (const std::string error = server.Listen(addresses, settings.httpPort, bound, notes);
        !error.empty()) {
        return fail(error);
    }
    for (const std::string& note : notes) {
        std::fprintf(stderr, "tqbridge: %s\n", note.c_str());
    }
    // A system that names no owners is caught here, at the start, rather than by connections being
    // closed as Unknown.
    if (noOwnerCheck) {
        std::fprintf(stderr,
                     "tqbridge: --no-owner-check: any local user's program is taken for this "
                     "user's; do not run so on a shared machine\n");
    } else if (const std::string why = server.ProbeOwner(owners); !why.empty()) {
        return fail(why +
                    ": the bridge cannot tell this user's programs from another user's. Start "
                    "it with --no-owner-check only on a machine no other user can log on to");
    }

    Worker worker(settings.queueCapacity, std::chrono::milliseconds(settings.queueWaitMs));
    Api api(settings, bound, worker, events);
    // ObserveReader leaves the outcome in the hub, where the next line reads it, so this relies on
    // Run returning only after the call is done. A failed open does not end the bridge.
    worker.Run([&] { api.OpenReader(); });
    const ReaderState st = events.State();
    // The port as it was given: a path, or COMn.
    const std::string where =
        port.find('/') != std::string::npos ? port : "COM" + std::to_string(settings.port);
    if (st.open && !st.lost) {
        std::fprintf(stderr, "tqbridge: reader on %s at %u baud: ready\n", where.c_str(),
                     settings.baud);
    } else {
        std::fprintf(stderr, "tqbridge: %s (retrying every 2 s)\n", api.OpenProblem().c_str());
    }
    if (settings.pollIntervalMs != 0) {
        worker.SetIdle([&] { api.Poll(); }, std::chrono::milliseconds(settings.pollIntervalMs));
    }
    std::printf("tqbridge: listening on http://127.0.0.1:%u/ (token in %s)\n", bound,
                tokenPath.c_str());
    // A pipe or file makes stdout fully buffered: without the flush a program waiting for this
    // line would not see it.
    std::fflush(stdout);

    // The order matters: the server stops before the worker does, and the wait of at most five
    // seconds comes last, for answers still on their way. The lambda holds main's locals by
    // reference, which works as main never returns past this point, and it is assigned before
    // anything that could call it is started.
    gStop = [&](const char* why) {
        std::fprintf(stderr, "tqbridge: %s: stopping (the running call finishes)\n", why);
        server.Stop();
        worker.Stop();
        server.WaitIdle(std::chrono::seconds(5));
        std::fprintf(stderr, "tqbridge: stopped\n");
    };
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    server.Run(api);
    StopOnce("the listeners closed");
#else
    // sigwait takes the blocked signal on an ordinary thread, so the stop may lock, wait and
    // print, which a signal handler may not.
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        StopOnce(signal == SIGINT ? "SIGINT" : "SIGTERM");
    });
    server.Run(api);
    // Run can return while the stop is still under way on the other thread; the join waits for the
    // rest of it.
    stopper.join();
#endif
    // _Exit writes out no stdio buffers.
    std::fflush(stdout);
    std::fflush(stderr);
    // Connections still open (idle keep-alive, event streams) end with the
    // process; their threads must not meet the bridge's objects going away.
    std::_Exit(0);
}
