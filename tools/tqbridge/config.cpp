/*
 * Turns outside text into what the bridge runs with: LoadConfig reads the JSON configuration into
 * Settings, ResolvePort a port name into a number, and LoadOrCreateToken reads the token file or
 * makes one with a random token. All three answer with a string that is empty on success and
 * otherwise a message for the user. Origins pass through NormaliseOrigin before they are stored.
 * An existing token file is checked for its owner and access rights before its text is used, with
 * access lists on Windows and mode bits elsewhere.
 */
#include "config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <optional>

#include "port_name.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <bcrypt.h>
#include <direct.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tq::bridge {
namespace {

std::string Lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 0x7F are where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// At most five digits, so that std::stoul in NormaliseOrigin cannot overflow. The range is checked
// there: 99999 passes here and is refused later.
bool AllDigits(const std::string& text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool RandomBytes(unsigned char* out, std::size_t count) {
#ifdef _WIN32
    // BCryptGenRandom returns a status, and 0 is success.
    return BCryptGenRandom(nullptr, out, static_cast<ULONG>(count),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
    std::FILE* f = std::fopen("/dev/urandom", "rb");
    if (f == nullptr) {
        return false;
    }
    // A short read is a failure, so the caller never uses a partly filled buffer.
    const bool ok = std::fread(out, 1, count, f) == count;
    std::fclose(f);
    return ok;
#endif
}

// Both kinds of slash separate on either platform. The result is empty for a bare name and also
// for an entry directly below the root, such as /token; callers then skip the folder.
std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Recurses to the topmost folder first and creates each level on the way back: for /a/b it tries
// /a, then /a/b. Results are ignored, because levels that already exist fail as a matter of
// course; a folder that could not be made shows when the caller goes on to use the path.
void MakeFolder(const std::string& path) {
    if (path.empty()) {
        return;
    }
    MakeFolder(ParentOf(path));
#ifdef _WIN32
    _mkdir(path.c_str());
#else
    // 0700 is the mode Unsafe demands of the token folder.
    mkdir(path.c_str(), 0700);
#endif
}

}  // namespace

// Returns the origin in lower case, or nothing unless it is http or https, a host and an optional
// port. Nothing is added or removed otherwise: a default port such as :80 stays, so the forms with
// and without it remain different strings.
std::optional<std::string> NormaliseOrigin(const std::string& given) {
    const std::string origin = Lower(given);
    std::string rest;
    if (origin.rfind("http://", 0) == 0) {
        rest = origin.substr(7);
    } else if (origin.rfind("https://", 0) == 0) {
        rest = origin.substr(8);
    } else {
        return std::nullopt;
    }
    // The limit covers host and port together.
    if (rest.empty() || rest.size() > 253) {
        return std::nullopt;
    }
    std::string host = rest;
    std::string portText;
    // Brackets enclose an IPv6 address, whose own colons would otherwise be taken for the start of
    // the port.
    if (rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        host = rest.substr(0, close + 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            portText = after.substr(1);
            if (!AllDigits(portText)) {
                return std::nullopt;
            }
        }
        // Checks the characters between the brackets only; the address itself is not parsed.
        for (char c : host.substr(1, host.size() - 2)) {
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) {
                return std::nullopt;
            }
        }
    } else {
        // The first colon ends the host. In a:b:1 the port text is therefore "b:1", which
        // AllDigits refuses, as it does the empty text after a trailing colon.
        const std::size_t colon = rest.find(':');
        if (colon != std::string::npos) {
            host = rest.substr(0, colon);
            portText = rest.substr(colon + 1);
            if (!AllDigits(portText)) {
                return std::nullopt;
            }
        }
        if (host.empty()) {
            return std::nullopt;
        }
        for (char c : host) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) {
                return std::nullopt;  // wildcards, paths, user info, queries
            }
        }
    }
    // An empty portText here means that no port was given. 65535 passes and 65536 does not.
    if (!portText.empty() && std::stoul(portText) > 65535) {
        return std::nullopt;
    }
    return origin;
}

// Changes settings while it reads, so after an error they may hold part of the document. Absent
// keys leave their settings alone, and origins and users are appended to those already there.
std::string LoadConfig(const std::string& text, Settings& settings) {
    // The false turns exceptions off: broken text gives a discarded value, which the next check
    // reports.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return "the configuration is not a JSON object";
    }
    for (const auto& [key, value] : doc.items()) {
        if (key == "origins") {
            if (!value.is_array()) {
                return "\"origins\" must be a list";
            }
            for (const nlohmann::json& entry : value) {
                if (!entry.is_object()) {
                    return "each entry of \"origins\" must be an object";
                }
                // An entry that names no access or password keeps the defaults of AllowedOrigin.
                AllowedOrigin allowed;
                bool haveOrigin = false;
                for (const auto& [field, v] : entry.items()) {
                    // The type is part of each condition, so a known field with a wrong type drops
                    // to the last branch; hence its message says "unknown or mistyped".
                    if (field == "origin" && v.is_string()) {
                        const std::optional<std::string> origin =
                            NormaliseOrigin(v.get<std::string>());
                        if (!origin) {
                            return "origin '" + v.get<std::string>() +
                                   "' is not scheme://host[:port] (no wildcards, no paths)";
                        }
                        allowed.origin = *origin;
                        haveOrigin = true;
                    } else if (field == "access" && v.is_string()) {
                        if (v == "read") {
                            allowed.access = Access::Read;
                        } else if (v == "write") {
                            allowed.access = Access::Write;
                        } else {
                            return "access must be \"read\" or \"write\"";
                        }
                    } else if (field == "password" && v.is_boolean()) {
                        allowed.password = v.get<bool>();
                    } else {
                        return "unknown or mistyped key '" + field + "' in an origin entry";
                    }
                }
                // Fields may come in any order, so a missing origin can be told only after the
                // whole entry has been read.
                if (!haveOrigin) {
                    return "an entry of \"origins\" has no \"origin\"";
                }
                settings.origins.push_back(allowed);
            }
        } else if (key == "users" && value.is_array()) {
            for (const nlohmann::json& user : value) {
                if (!user.is_string() || user.get<std::string>().empty()) {
                    return "each entry of \"users\" must be a user name";
                }
                settings.users.push_back(user.get<std::string>());
            }
        } else if (key == "page_password" && value.is_boolean()) {
            settings.pagePassword = value.get<bool>();
        } else if (key == "queue" && value.is_number_unsigned() && value.get<unsigned>() >= 1 &&
                   value.get<unsigned>() <= 256) {
            // A value of 0 or 257 fails the condition and is reported by the last branch like an
            // unknown key.
            settings.queueCapacity = value.get<unsigned>();
        } else if (key == "queue_wait_ms" && value.is_number_unsigned()) {
            settings.queueWaitMs = value.get<unsigned>();
        } else if (key == "poll_ms" && value.is_number_unsigned() &&
                   (value.get<unsigned>() == 0 || value.get<unsigned>() >= 50)) {
            // Either 0 or at least 50 gets here; 49 ends in the last branch.
            settings.pollIntervalMs = value.get<unsigned>();
        } else {
            // An unknown key is an error, so a misspelt setting does not pass unnoticed.
            return "unknown or mistyped key '" + key + "'";
        }
    }
    return "";
}

std::string ResolvePort(const std::string& given, unsigned& port) {
    // The same three forms as tqcard's --port: N, COMn, or a device path
    // reached through a TQCARD_COM<N> mapping set in this process.
    std::string error;
    const std::optional<tool::PortChoice> choice = tool::ResolvePort(given, error);
    // The toolkit's message is handed on as it is, and port keeps its old value.
    if (!choice) {
        return error;
    }
    port = choice->number;
    return "";
}

// With none of the environment variables set, the path is relative to the current folder.
std::string DefaultTokenPath() {
#ifdef _WIN32
    const char* appData = std::getenv("APPDATA");
    return std::string(appData != nullptr ? appData : ".") + "\\tqbridge\\token";
#else
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME counts; an empty or relative one falls through to HOME.
    if (xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/tqbridge/token";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.config/tqbridge/token";
#endif
}

namespace {

// Takes the first line without trailing spaces and carriage returns; text without a line break is
// used whole. token is overwritten even when it proves too short and a message is returned.
std::string ReadToken(std::string text, const std::string& path, std::string& token) {
    token = text.substr(0, text.find('\n'));
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) {
        token.pop_back();
    }
    if (token.size() < 16) {
        return "the token in " + path + " is shorter than 16 characters";
    }
    return "";
}

bool NewToken(std::string& token) {
    // 24 bytes become 48 hex digits, above the minimum of 16 that ReadToken applies when the file
    // is read again.
    unsigned char raw[24];
    if (!RandomBytes(raw, sizeof raw)) {
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    token.clear();
    for (unsigned char b : raw) {
        // High half first: the byte 0xA7 gives "a7".
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return true;
}

#ifdef _WIN32

// An owner-only DACL: the user alone, no inheritance from the folder above.
struct OwnerOnly {
    // attributes points to descriptor and descriptor to aclBuffer, so the object has to outlive
    // its use in the create calls, and a copy would still point into the original.
    SECURITY_ATTRIBUTES attributes{};
    SECURITY_DESCRIPTOR descriptor{};
    unsigned char aclBuffer[256]{};
    // Kept after construction, because LoadOrCreateToken takes the user's SID from it for
    // ForeignAccess.
    unsigned char userBuffer[256]{};
    // Stays false on each early return; callers have to test it before they use attributes.
    bool ok = false;

    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return;
        }
        DWORD size = 0;
        const bool gotUser =
            GetTokenInformation(token, TokenUser, userBuffer, sizeof userBuffer, &size) != 0;
        CloseHandle(token);
        if (!gotUser) {
            return;
        }
        PSID user = reinterpret_cast<TOKEN_USER*>(userBuffer)->User.Sid;
        auto* acl = reinterpret_cast<ACL*>(aclBuffer);
        // The chain stops at the first failing call and leaves ok false. The inherit flags pass
        // the single entry on to what is later created inside a folder made with this list.
        ok = InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION) &&
             AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                   GENERIC_ALL, user) &&
             InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
             SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) &&
             SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = &descriptor;
        attributes.bInheritHandle = FALSE;
    }
};

// The fault of a token file or folder that someone but this user (or the
// system and administrators, who can read it anyway) may reach, or "".
std::string ForeignAccess(const std::string& path, const std::string& what, PSID user) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return "cannot read the access list of " + what;
    }
    std::string fault;
    unsigned char systemSid[SECURITY_MAX_SID_SIZE];
    unsigned char adminsSid[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof systemSid;
    DWORD adminsSize = sizeof adminsSid;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize);
    CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminsSid, &adminsSize);
    // The owner is checked first, because an owner can rewrite the access list whatever it says
    // now.
    if (owner == nullptr || !EqualSid(owner, user)) {
        fault = what + " belongs to another user";
    } else if (dacl == nullptr) {
        // A null DACL grants everyone full access, unlike an empty one, which grants none.
        fault = what + " can be reached by everyone (no access list)";
    } else {
        // Ends at the first foreign account, so the message names one even if there are more.
        // Entries that are not plain allow entries are passed over.
        for (DWORD i = 0; i < dacl->AceCount && fault.empty(); ++i) {
            ACE_HEADER* ace = nullptr;
            if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) ||
                ace->AceType != ACCESS_ALLOWED_ACE_TYPE) {
                continue;
            }
            PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
            if (!EqualSid(sid, user) && !EqualSid(sid, systemSid) && !EqualSid(sid, adminsSid)) {
                char* text = nullptr;
                // text stays null when the conversion fails; the message then shows "?", and
                // LocalFree accepts the null.
                ConvertSidToStringSidA(sid, &text);
                fault = what + " can be reached by another account (" +
                        (text != nullptr ? text : "?") + ")";
                LocalFree(text);
            }
        }
    }
    // owner and dacl point into this block, so it is freed only after the last comparison.
    LocalFree(descriptor);
    return fault;
}

#else

// The fault of a token file or folder another user could have planted or
// could read, or "".
std::string Unsafe(const struct stat& st, const std::string& what, bool folder) {
    // Can only hold for the folder, which is examined with lstat. The file is opened with
    // O_NOFOLLOW and examined through its descriptor, so a link there is reported by the open
    // instead.
    if (S_ISLNK(st.st_mode)) {
        return what + " is a symbolic link";
    }
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        return what + (folder ? " is not a folder" : " is not a plain file");
    }
    if (st.st_uid != geteuid()) {
        return what + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    // 077 covers all rights of group and others: 0600 and 0700 pass, while 0640 leaves 040 and is
    // refused.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return what + " can be reached by group or others (mode " + mode + "; it must be " +
               (folder ? "0700" : "0600") + ")";
    }
    return "";
}

#endif

}  // namespace

// Creates a token only when the file does not exist. One that is present but unsuitable is
// reported and left as it is, so token is usable only after an empty result.
std::string LoadOrCreateToken(const std::string& path, std::string& token) {
    const std::string folder = ParentOf(path);
#ifdef _WIN32
    OwnerOnly owner;
    if (!owner.ok) {
        return "cannot make an owner-only access list for " + path;
    }
    if (!folder.empty() && GetFileAttributesA(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
        // CreateDirectoryA makes a single level, so the folders above come first. Only the last
        // one gets the owner-only list.
        MakeFolder(ParentOf(folder));
        CreateDirectoryA(folder.c_str(), &owner.attributes);
    }
    // A failed query leads on to creation, where CREATE_NEW refuses a file that is there after
    // all.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
            return "the token file " + path + " is a link or a folder";
        }
        PSID user = reinterpret_cast<TOKEN_USER*>(owner.userBuffer)->User.Sid;
        if (std::string fault = ForeignAccess(path, "the token file " + path, user);
            !fault.empty()) {
            return fault;
        }
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) {
            return "cannot read the token file " + path;
        }
        return ReadToken(text.str(), path, token);
    }
    if (!NewToken(token)) {
        return "no random source for a token";
    }
    const std::string line = token + "\n";
    // The access list is applied as the file is created, not afterwards, so there is no interval
    // with wider rights. Share mode 0 keeps others from opening it during the write.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, &owner.attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return "cannot create the token file " + path;
    }
    DWORD written = 0;
    // A write that reports success but stores fewer bytes is a failure too.
    const bool ok =
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
        written == line.size();
    CloseHandle(file);
    if (!ok) {
        return "cannot write the token to " + path;
    }
    return "";
#else
    struct stat st {};
    if (!folder.empty()) {
        // lstat does not follow a link, so Unsafe gets to see one in place of the folder.
        if (lstat(folder.c_str(), &st) != 0) {
            MakeFolder(folder);
            // MakeFolder reports nothing, so this second call tells whether it worked and also
            // fills st for the check below.
            if (lstat(folder.c_str(), &st) != 0) {
                return "cannot create the token folder " + folder;
            }
        }
        if (const std::string fault = Unsafe(st, "the token folder " + folder, true);
            !fault.empty()) {
            return fault;
        }
    }
    // Never through a link, and never a file someone else made.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    // With O_NOFOLLOW, open gives ELOOP when the last part of the path is a link.
    if (fd < 0 && errno == ELOOP) {
        return "the token file " + path + " is a symbolic link";
    }
    if (fd >= 0) {
        std::string fault;
        // Examines the open descriptor, not the path, so the checks apply to the very file that is
        // read even if the path changes meanwhile.
        if (fstat(fd, &st) != 0) {
            fault = "cannot examine the token file " + path;
        } else {
            fault = Unsafe(st, "the token file " + path, false);
        }
        std::string text;
        char chunk[256];
        ssize_t got = 0;
        // Nothing is read once a fault is known, and no further chunk is begun at 4096 characters,
        // which is 16 full chunks.
        while (fault.empty() && text.size() < 4096 && (got = read(fd, chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        }
        close(fd);
        if (!fault.empty()) {
            return fault;
        }
        return ReadToken(text, path, token);
    }
    // errno still comes from the open above. Only a missing file may lead to creation; a refused
    // permission, for instance, is reported.
    if (errno != ENOENT) {
        return "cannot read the token file " + path + ": " + std::strerror(errno);
    }
    if (!NewToken(token)) {
        return "no random source for a token";
    }
    const std::string line = token + "\n";
    // O_EXCL fails if anything has appeared at the path since the first open, and 0600 is the mode
    // Unsafe accepts on the next start.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return "cannot create the token file " + path + ": " + std::strerror(errno);
    }
    // The line is written in one call; a short count is reported as a failure, not continued.
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    if (!ok) {
        return "cannot write the token to " + path;
    }
    return "";
#endif
}

}  // namespace tq::bridge
