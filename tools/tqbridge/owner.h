#pragma once
// Which local user holds the other end of a loopback connection, found
// before its request is read: a header can be forged by any local program,
// the owner of a socket cannot. Users are named by an id text: the uid on
// Linux, the SID on Windows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tq::bridge {

struct Endpoint {
    std::uint8_t address[16] = {};  // network order; IPv4 in the first 4 bytes
    bool v6 = false;
    std::uint16_t port = 0;
};

enum class OwnerVerdict {
    Own,         // this user
    Configured,  // another user the configuration names (needs the token)
    Other,       // any other user: closed at once
    Unknown,     // the system named no owner: closed at once
};

// The decision, apart from how the owner was found (the fuzzer's way in).
OwnerVerdict DecideOwner(const std::optional<std::string>& owner, const std::string& own,
                         const std::vector<std::string>& configured);

// The uid in one /proc/net/tcp (or, `v6Table`, tcp6) text of the socket
// whose local end is `peer` and remote end `local`; nullopt when none matches.
std::optional<std::string> OwnerInProcNet(const std::string& table, bool v6Table,
                                          const Endpoint& peer, const Endpoint& local);

// Why this system names no owner of another program's connection (Wine
// names the owner of its own process's sockets only), or "".
std::string OwnersUnnamed();

class OwnerCheck {
  public:
    // This user, and the configured user names (or numeric ids) resolved;
    // an error text names a user the system does not know.
    std::string Init(const std::vector<std::string>& users);
    OwnerVerdict Decide(const std::optional<std::string>& owner) const {
        return DecideOwner(owner, own_, configured_);
    }
    // The owner of the connection's other end, as the system tells it.
    std::optional<std::string> OwnerOf(const Endpoint& peer, const Endpoint& local) const;
    const std::string& Own() const { return own_; }

  private:
    std::string own_;
    std::vector<std::string> configured_;
};

}  // namespace tq::bridge
