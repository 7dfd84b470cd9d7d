/*
 * Finds the user id behind a TCP connection's far end by looking up the client's own socket in the
 * system's tables, where the client's address is the local end and the bridge's the remote. Init
 * must come first: it fills own_ and configured_, which Decide compares as plain text with what
 * OwnerOf returned, so both need the same spelling of an id. On Linux OwnerOf asks netlink for one
 * socket and falls back to the /proc text; on Windows it scans the TCP table and turns a process
 * id into a SID. A failed lookup ends as nullopt, which DecideOwner maps to Unknown.
 */
#include "owner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <winsock2.h>
// winsock2.h before windows.h and iphlpapi.h
#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>
#include <ws2tcpip.h>
#else
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tq::bridge {
namespace {

// The kernel prints an address as 32-bit words in the machine's own order.
std::string ProcNetAddress(const Endpoint& e, bool asV6) {
    std::uint8_t bytes[16] = {};
    std::size_t count = 4;
    if (asV6) {
        count = 16;
        if (e.v6) {
            std::memcpy(bytes, e.address, 16);
        } else {  // the v4-mapped form ::ffff:a.b.c.d
            bytes[10] = 0xFF;
            bytes[11] = 0xFF;
            std::memcpy(bytes + 12, e.address, 4);
        }
    } else {
        std::memcpy(bytes, e.address, 4);
    }
    std::string out;
    for (std::size_t i = 0; i < count; i += 4) {
        std::uint32_t word = 0;
        std::memcpy(&word, bytes + i, 4);
        char text[9];
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(word));
        out += text;
    }
    char port[6];
    std::snprintf(port, sizeof port, ":%04X", static_cast<unsigned>(e.port));
    return out + port;
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

OwnerVerdict DecideOwner(const std::optional<std::string>& owner, const std::string& own,
                         const std::vector<std::string>& configured) {
    // Tested first, as two empty ids would otherwise compare equal and pass for Own. It also keeps
    // an empty entry in configured from matching anyone.
    if (!owner || owner->empty() || own.empty()) {
        return OwnerVerdict::Unknown;
    }
    // Before the configured names, so a user listed there who also runs the bridge stays Own.
    if (*owner == own) {
        return OwnerVerdict::Own;
    }
    if (std::find(configured.begin(), configured.end(), *owner) != configured.end()) {
        return OwnerVerdict::Configured;
    }
    return OwnerVerdict::Other;
}

std::optional<std::string> OwnerInProcNet(const std::string& table, bool v6Table,
                                          const Endpoint& peer, const Endpoint& local) {
    // An IPv4 table has no line for an IPv6 end, and the first four bytes of one must not be taken
    // for an address.
    if (!v6Table && (peer.v6 || local.v6)) {
        return std::nullopt;
    }
    // "LOCAL REMOTE" as the line prints them: found by search, not by
    // parsing every line, as the table is read for every connection.
    // Appended piece by piece: GCC 12's -O3 -Wrestrict misreads " " + string&&.
    std::string want(1, ' ');
    // The client's own line is wanted, so the peer stands first: for a client on port 50000 and
    // the bridge on 8080, 0100007F:C350 0100007F:1F90 between spaces. The bridge's end is listed
    // too, with the two swapped, and must not be matched.
    want.append(ProcNetAddress(peer, v6Table)).append(1, ' ');
    want.append(ProcNetAddress(local, v6Table)).append(1, ' ');
    const std::string upper = Upper(table);
    for (std::size_t at = upper.find(want); at != std::string::npos;
         at = upper.find(want, at + 1)) {
        // The first line has no newline before it, and the last may have none after it, where find
        // gives npos and min cuts it to the text's end.
        const std::size_t begin = upper.rfind('\n', at);
        const std::size_t lineStart = begin == std::string::npos ? 0 : begin + 1;
        const std::size_t lineEnd = std::min(upper.find('\n', at), upper.size());
        std::istringstream fields(upper.substr(lineStart, lineEnd - lineStart));
        // The uid is the eighth field; those before it are read just to get there and to check the
        // addresses.
        std::string slot, localText, remoteText, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timer >>
              retransmits >> uid)) {
            continue;
        }
        // Only when the match is the line's own two address fields.
        std::string found(1, ' ');
        found.append(localText).append(1, ' ').append(remoteText).append(1, ' ');
        if (found == want && !uid.empty() &&
            uid.find_first_not_of("0123456789") == std::string::npos) {
            return uid;
        }
    }
    return std::nullopt;
}

#ifdef _WIN32

namespace {

std::optional<std::string> SidText(PSID sid) {
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text)) {
        return std::nullopt;
    }
    std::string out(text);
    LocalFree(text);
    return out;
}

std::optional<std::string> UserOfProcess(DWORD pid) {
    if (pid == 0) {
        return std::nullopt;  // no owner named (Wine names none)
    }
    // A limited right that still lets the token be opened. A process that has ended or cannot be
    // opened gives nullopt, which DecideOwner turns into Unknown.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return std::nullopt;
    }
    HANDLE token = nullptr;
    std::optional<std::string> out;
    if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
        unsigned char buffer[256];
        DWORD size = 0;
        if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
            // The SID pointer leads into buffer, so it has to be turned into text here, while
            // buffer lives.
            out = SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
        }
        CloseHandle(token);
    }
    CloseHandle(process);
    return out;
}

// The returned pointer leads into the caller's storage, which must outlive it and not be resized
// meanwhile.
template <typename Table>
std::optional<Table*> TcpTable(ULONG family, std::vector<unsigned char>& storage) {
    DWORD size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    for (int tries = 0; tries < 4; ++tries) {
        // Connections come and go between the calls, so the size just reported gets 4096 bytes of
        // slack. A call that finds the buffer too small leaves the needed size in size for the
        // next try, four at most.
        storage.resize(size + 4096);
        size = static_cast<DWORD>(storage.size());
        if (GetExtendedTcpTable(storage.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0) ==
            NO_ERROR) {
            return reinterpret_cast<Table*>(storage.data());
        }
    }
    return std::nullopt;
}

}  // namespace

std::string OwnersUnnamed() {
    // Wine gives another process's sockets owner 0, while its own connection
    // to itself is named: a probe cannot tell, so Wine is asked by name.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) {
        return "Wine names no owner of another program's connection";
    }
    return "";
}

std::optional<std::string> OwnerCheck::OwnerOf(const Endpoint& peer, const Endpoint& local) const {
    std::vector<unsigned char> storage;
    if (!peer.v6) {
        const auto table = TcpTable<MIB_TCPTABLE_OWNER_PID>(AF_INET, storage);
        if (!table) {
            return std::nullopt;
        }
        // Addresses are in network order on both sides, so they compare as raw words. Ports sit in
        // network order in the low 16 bits: 8080 (0x1F90) reads 0x901F until ntohs.
        std::uint32_t peerAddress = 0;
        std::uint32_t localAddress = 0;
        std::memcpy(&peerAddress, peer.address, 4);
        std::memcpy(&localAddress, local.address, 4);
        for (DWORD i = 0; i < (*table)->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = (*table)->table[i];
            if (row.dwLocalAddr == peerAddress &&
                ntohs(static_cast<u_short>(row.dwLocalPort)) == peer.port &&
                row.dwRemoteAddr == localAddress &&
                ntohs(static_cast<u_short>(row.dwRemotePort)) == local.port) {
                return UserOfProcess(row.dwOwningPid);
            }
        }
        return std::nullopt;
    }
    const auto table = TcpTable<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, storage);
    if (!table) {
        return std::nullopt;
    }
    for (DWORD i = 0; i < (*table)->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = (*table)->table[i];
        if (std::memcmp(row.ucLocalAddr, peer.address, 16) == 0 &&
            ntohs(static_cast<u_short>(row.dwLocalPort)) == peer.port &&
            std::memcmp(row.ucRemoteAddr, local.address, 16) == 0 &&
            ntohs(static_cast<u_short>(row.dwRemotePort)) == local.port) {
            return UserOfProcess(row.dwOwningPid);
        }
    }
    return std::nullopt;
}

std::string OwnerCheck::Init(const std::vector<std::string>& users) {
    // Asked the same way as for a peer, so both SID texts are spelled alike.
    own_ = UserOfProcess(GetCurrentProcessId()).value_or("");
    if (own_.empty()) {
        return "cannot tell which user this program runs as";
    }
    for (const std::string& name : users) {
        unsigned char sid[SECURITY_MAX_SID_SIZE];
        DWORD sidSize = sizeof sid;
        char domain[256];
        DWORD domainSize = sizeof domain;
        SID_NAME_USE use;
        if (!LookupAccountNameA(nullptr, name.c_str(), sid, &sidSize, domain, &domainSize, &use)) {
            return "the configuration names user '" + name + "', whom this system does not know";
        }
        // A SID that gives no text is kept as an empty entry, which DecideOwner never matches.
        configured_.push_back(SidText(sid).value_or(""));
    }
    return "";
}

#else

std::string OwnersUnnamed() {
    return "";
}

namespace {

// The kernel's socket table asked for exactly one socket (what `ss -e`
// reads): far cheaper than reading /proc/net/tcp for every connection.
std::optional<std::string> OwnerByDiag(const Endpoint& peer, const Endpoint& local, bool asV6) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag the kernel looks up the one socket named by the id below.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = asV6 ? AF_INET6 : AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The client's socket: its source is the peer, its destination us.
    message.request.id.idiag_sport = htons(peer.port);
    message.request.id.idiag_dport = htons(local.port);
    // Copies an address as it stands, already in network order; an IPv4 one asked for as IPv6 goes
    // behind the ::ffff: prefix, in bytes 12 to 15.
    const auto put = [asV6](const Endpoint& e, __be32* out) {
        if (!asV6) {
            std::memcpy(out, e.address, 4);
        } else if (e.v6) {
            std::memcpy(out, e.address, 16);
        } else {
            const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
            std::memcpy(out, mapped, 12);
            std::memcpy(reinterpret_cast<std::uint8_t*>(out) + 12, e.address, 4);
        }
    };
    put(peer, message.request.id.idiag_src);
    put(local, message.request.id.idiag_dst);
    // No cookie is known for the socket, and this value tells the kernel not to compare one.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<std::string> owner;
    timeval wait{1, 0};
    // recv gives up after a second, so a missing answer cannot hold up the check forever.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char answer[8192];
        const ssize_t got = recv(fd, answer, sizeof answer, 0);
        if (got >= static_cast<ssize_t>(sizeof(nlmsghdr))) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
            // A socket not found comes back as an error message of another type and leaves owner
            // empty. The lengths are checked before the payload is read.
            if (NLMSG_OK(h, static_cast<unsigned>(got)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                owner = std::to_string(m->idiag_uid);
            }
        }
    }
    close(fd);
    return owner;
}

}  // namespace

std::optional<std::string> OwnerCheck::OwnerOf(const Endpoint& peer, const Endpoint& local) const {
    // An IPv4 client may sit on an IPv6 socket (as ::ffff:a.b.c.d): look in both.
    if (!peer.v6) {
        if (std::optional<std::string> owner = OwnerByDiag(peer, local, false)) {
            return owner;
        }
    }
    if (std::optional<std::string> owner = OwnerByDiag(peer, local, true)) {
        return owner;
    }
    // Where the socket table cannot be asked, the same from /proc.
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (peer.v6 && std::strcmp(path, "/proc/net/tcp") == 0) {
            continue;
        }
        std::string text;
        if (std::FILE* f = std::fopen(path, "r")) {
            char chunk[65536];
            std::size_t got = 0;
            // Files under /proc report size 0, so this reads until nothing more comes. One that
            // cannot be opened leaves text empty and matches nothing.
            while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
                text.append(chunk, got);
            }
            std::fclose(f);
        }
        const bool v6Table = std::strcmp(path, "/proc/net/tcp6") == 0;
        if (std::optional<std::string> owner = OwnerInProcNet(text, v6Table, peer, local)) {
            return owner;
        }
    }
    return std::nullopt;
}

std::string OwnerCheck::Init(const std::vector<std::string>& users) {
    own_ = std::to_string(geteuid());
    for (const std::string& name : users) {
        // At most nine digits, so stoul cannot overflow; longer text is looked up as a name. The
        // trip through a number drops leading zeros: 01000 becomes 1000, the decimal form the
        // lookups return.
        if (!name.empty() && name.size() <= 9 &&
            name.find_first_not_of("0123456789") == std::string::npos) {
            configured_.push_back(std::to_string(std::stoul(name)));
            continue;
        }
        const passwd* pw = getpwnam(name.c_str());
        if (pw == nullptr) {
            return "the configuration names user '" + name + "', whom this system does not know";
        }
        configured_.push_back(std::to_string(pw->pw_uid));
    }
    return "";
}

#endif

}  // namespace tq::bridge
