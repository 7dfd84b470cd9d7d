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
#include <pwd.h>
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
    if (!owner || owner->empty() || own.empty()) {
        return OwnerVerdict::Unknown;
    }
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
    if (!v6Table && (peer.v6 || local.v6)) {
        return std::nullopt;
    }
    const std::string wantLocal = ProcNetAddress(peer, v6Table);
    const std::string wantRemote = ProcNetAddress(local, v6Table);
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, localText, remoteText, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timer >>
              retransmits >> uid)) {
            continue;
        }
        if (Upper(localText) == wantLocal && Upper(remoteText) == wantRemote &&
            uid.find_first_not_of("0123456789") == std::string::npos && !uid.empty()) {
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
            out = SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
        }
        CloseHandle(token);
    }
    CloseHandle(process);
    return out;
}

template <typename Table>
std::optional<Table*> TcpTable(ULONG family, std::vector<unsigned char>& storage) {
    DWORD size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    for (int tries = 0; tries < 4; ++tries) {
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

std::optional<std::string> OwnerCheck::OwnerOf(const Endpoint& peer, const Endpoint& local) const {
    std::vector<unsigned char> storage;
    if (!peer.v6) {
        const auto table = TcpTable<MIB_TCPTABLE_OWNER_PID>(AF_INET, storage);
        if (!table) {
            return std::nullopt;
        }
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
        configured_.push_back(SidText(sid).value_or(""));
    }
    return "";
}

#else

std::optional<std::string> OwnerCheck::OwnerOf(const Endpoint& peer, const Endpoint& local) const {
    // An IPv4 client may sit on an IPv6 socket (as ::ffff:a.b.c.d): look in both.
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (peer.v6 && std::strcmp(path, "/proc/net/tcp") == 0) {
            continue;
        }
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        const bool v6Table = std::strcmp(path, "/proc/net/tcp6") == 0;
        if (std::optional<std::string> owner = OwnerInProcNet(text.str(), v6Table, peer, local)) {
            return owner;
        }
    }
    return std::nullopt;
}

std::string OwnerCheck::Init(const std::vector<std::string>& users) {
    own_ = std::to_string(geteuid());
    for (const std::string& name : users) {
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
