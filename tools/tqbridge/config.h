#pragma once
// The bridge's settings: the command line, the site's configuration file
// (which origins may use the bridge, and how far) and the token.

#include <optional>
#include <string>
#include <vector>

namespace tq::bridge {

enum class Access { Read, Write };

struct AllowedOrigin {
    std::string origin;  // scheme://host[:port], as a browser sends it
    Access access = Access::Read;
    bool password = false;  // may see the card password
};

struct Settings {
    // The reader.
    unsigned port = 1;  // the COM number the library opens
    unsigned baud = 115200;
    std::string portLabel;  // what the user gave: "5", "COM5", "/dev/ttyUSB0"

    // Where the bridge listens. Empty: 127.0.0.1 and [::1] only.
    std::string listen;
    unsigned httpPort = 8931;

    std::vector<AllowedOrigin> origins;
    // The bridge's own page may write; it sees the password only if the
    // configuration says so.
    bool pagePassword = false;

    std::string token;  // required from requests without an Origin

    // Other local users whose programs may use the bridge on loopback (with
    // the token only): user names, or numeric ids on Linux.
    std::vector<std::string> users;

    // Work queue: calls waiting for the reader, and how long one may wait.
    unsigned queueCapacity = 8;
    unsigned queueWaitMs = 5000;
    unsigned pollIntervalMs = 250;  // 0: no polling (no card events)

    bool Loopback() const { return listen.empty(); }
};

// Reads the configuration file (JSON) into settings. Returns an error text,
// or "" when it was read. Unknown keys, a wildcard or malformed origin and
// an unknown access level are errors: a site's allowlist must mean exactly
// what it says.
std::string LoadConfig(const std::string& text, Settings& settings);

// scheme://host[:port] in lower case, or nullopt when `origin` is not one
// (paths, wildcards, user info, other schemes).
std::optional<std::string> NormaliseOrigin(const std::string& origin);

// The COM number for --port: "5", "COM5", or (on Linux) a device path,
// reached through a TQCARD_COM<N> mapping set in the bridge's environment.
// Returns an error text or "".
std::string ResolvePort(const std::string& given, unsigned& port);

// The token: read from `path`, or generated into it (mode 0600, its folder
// 0700) when the file does not exist. Returns an error text or "".
std::string LoadOrCreateToken(const std::string& path, std::string& token);
// The user's configuration folder's token file:
// $XDG_CONFIG_HOME/tqbridge/token (else ~/.config/...), %APPDATA%\tqbridge\token.
std::string DefaultTokenPath();

}  // namespace tq::bridge
