// The bridge's owner lookup from the socket table's text (its fallback where
// the kernel cannot be asked directly), on real loopback connections of this
// process, and the decision it feeds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "owner.h"

namespace tq::bridge {
namespace {

// Opens real loopback TCP connections and checks that the text of the kernel's socket table gives
// this process's user id for the client end; a second test then checks the verdict drawn from such
// an id. Connection makes the two sockets and keeps both ends as Endpoints, which FromSockaddr
// fills. The first test hands those ends to OwnerInProcNet together with the table as ReadAll has
// just read it. The table must be read while the Connection lives, since its destructor closes
// both sockets.
std::string ReadAll(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The address bytes stay in network order, 4 of them for IPv4 and 16 for IPv6, while the port is
// turned to host order. For IPv4 the rest of the address and the v6 flag keep Endpoint's defaults.
Endpoint FromSockaddr(const sockaddr_storage& address) {
    Endpoint e;
    if (address.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(e.address, &a6.sin6_addr, 16);
        e.v6 = true;
        e.port = ntohs(a6.sin6_port);
    } else {
        const auto& a4 = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(e.address, &a4.sin_addr, 4);
        e.port = ntohs(a4.sin_port);
    }
    return e;
}

// A listener and a client connected to it (not accepted), both this process's.
struct Connection {
    int listener = -1;
    int client = -1;
    Endpoint server;
    Endpoint peer;

    // The bound port is left at 0, so the kernel picks a free one and getsockname reads it back
    // for the client. The connect succeeds without an accept because the kernel completes the
    // handshake for a listening socket by itself.
    Connection(int family, const char* listenOn, int clientFamily, const char* connectTo) {
        listener = socket(family, SOCK_STREAM, 0);
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        if (family == AF_INET6) {
            auto& a = reinterpret_cast<sockaddr_in6&>(bound);
            a.sin6_family = AF_INET6;
            inet_pton(AF_INET6, listenOn, &a.sin6_addr);
            size = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(bound);
            a.sin_family = AF_INET;
            inet_pton(AF_INET, listenOn, &a.sin_addr);
            size = sizeof a;
        }
        // Google Test's fatal ASSERT macros cannot be used in a constructor, so a failed step is
        // recorded and the rest still runs.
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&bound), size), 0);
        EXPECT_EQ(listen(listener, 4), 0);
        // Has to be the full buffer size again: getsockname takes the room available here and
        // overwrites it with the length used.
        size = sizeof bound;
        getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
        const std::uint16_t port = FromSockaddr(bound).port;

        client = socket(clientFamily, SOCK_STREAM, 0);
        sockaddr_storage target{};
        if (clientFamily == AF_INET6) {
            auto& a = reinterpret_cast<sockaddr_in6&>(target);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            inet_pton(AF_INET6, connectTo, &a.sin6_addr);
            size = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(target);
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            inet_pton(AF_INET, connectTo, &a.sin_addr);
            size = sizeof a;
        }
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&target), size), 0);
        sockaddr_storage mine{};
        sockaddr_storage theirs{};
        socklen_t mineSize = sizeof mine;
        socklen_t theirsSize = sizeof theirs;
        // Both ends are asked of the client socket: its own name is the peer as the server would
        // see it, and its peer name is the server's end.
        getsockname(client, reinterpret_cast<sockaddr*>(&mine), &mineSize);
        getpeername(client, reinterpret_cast<sockaddr*>(&theirs), &theirsSize);
        peer = FromSockaddr(mine);
        server = FromSockaddr(theirs);
    }
    ~Connection() {
        close(client);
        close(listener);
    }
};

TEST(BridgeOwner, TheSocketTableNamesThisUserForItsOwnLoopbackConnections) {
    // Linux books a socket to the effective user of the process that made it, and the table shows
    // that id in decimal, hence the text.
    const std::string me = std::to_string(geteuid());
    {
        Connection c(AF_INET, "127.0.0.1", AF_INET, "127.0.0.1");
        EXPECT_EQ(OwnerInProcNet(ReadAll("/proc/net/tcp"), false, c.peer, c.server), me);
        // A port nobody uses is found nowhere.
        Endpoint elsewhere = c.peer;
        // Flipping fixed bits gives a port that always differs from the real one: 40000 becomes
        // 51477.
        elsewhere.port = static_cast<std::uint16_t>(c.peer.port ^ 0x5555);
        EXPECT_EQ(OwnerInProcNet(ReadAll("/proc/net/tcp"), false, elsewhere, c.server),
                  std::nullopt);
        // An IPv4 address is never looked for as IPv6 in the IPv4 table.
        Endpoint v6 = c.peer;
        v6.v6 = true;
        EXPECT_EQ(OwnerInProcNet(ReadAll("/proc/net/tcp"), false, v6, c.server), std::nullopt);
    }
    {
        Connection c(AF_INET6, "::1", AF_INET6, "::1");
        EXPECT_EQ(OwnerInProcNet(ReadAll("/proc/net/tcp6"), true, c.peer, c.server), me);
    }
    {
        // An IPv4 client on an IPv6 socket is listed as ::ffff:127.0.0.1.
        Connection c(AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1");
        Endpoint peer4;
        // A mapped address is ten zero bytes, two 0xFF bytes and then the IPv4 address, so bytes
        // 12 to 15 are 127.0.0.1. The lookup gets this plain IPv4 form and must still match the
        // mapped entry in the IPv6 table.
        std::memcpy(peer4.address, c.peer.address + 12, 4);
        peer4.port = c.peer.port;
        Endpoint server4;
        std::memcpy(server4.address, c.server.address + 12, 4);
        server4.port = c.server.port;
        EXPECT_EQ(OwnerInProcNet(ReadAll("/proc/net/tcp6"), true, peer4, server4), me);
    }
}

TEST(BridgeOwner, OnlyThisUserAndConfiguredOnesAreEverRead) {
    // No owner and an empty owner both come out as Unknown. "10001" begins with the user's own
    // "1000", so it shows that ids are compared whole and not by prefix.
    struct Case {
        std::optional<std::string> owner;
        OwnerVerdict verdict;
    } const cases[] = {
        {"1000", OwnerVerdict::Own},           {"1001", OwnerVerdict::Configured},
        {"1002", OwnerVerdict::Other},         {"", OwnerVerdict::Unknown},
        {std::nullopt, OwnerVerdict::Unknown}, {"10001", OwnerVerdict::Other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecideOwner(c.owner, "1000", {"1001"}), c.verdict) << c.owner.value_or("none");
    }
    // Without this user's own id nothing is taken for its own.
    EXPECT_EQ(DecideOwner(std::string(""), "", {"1001"}), OwnerVerdict::Unknown);
}

}  // namespace
}  // namespace tq::bridge
