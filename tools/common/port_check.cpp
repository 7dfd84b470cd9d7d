/*
 * Finds out why a serial device cannot be used and puts the reason into one line. CheckPort fills
 * a PortCheck from a trial open, DescribeCheck words it, and DiagnoseOpenFailure uses both to
 * explain a failed library open. Outside Windows the trial goes from stat and access to open,
 * isatty and an advisory lock, with /proc and UUCP lock files naming the holders. Windows judges
 * by one exclusive open and names no holders.
 */
#include "port_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

namespace tq::tool {
namespace {

#ifndef _WIN32

std::string ProcessName(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name.empty() ? "?" : name;
}

// Drops this process and repeated pids, since one process can show up in several locks. Pids of
// zero or less name nobody: /proc/locks prints -1 for open file description locks.
void AddHolder(std::vector<Holder>& holders, int pid) {
    if (pid <= 0 || pid == getpid()) {
        return;
    }
    for (const Holder& h : holders) {
        if (h.pid == pid) {
            return;
        }
    }
    holders.push_back({pid, ProcessName(pid)});
}

// Processes holding an advisory lock on the node (from /proc/locks, which
// every user may read, so this names holders of other users too).
std::vector<Holder> LockHolders(const struct stat& node) {
    std::vector<Holder> holders;
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF" ("->" marks waiters)
        std::istringstream words(line);
        std::string index, kind, mode, access, id;
        int pid = 0;
        words >> index >> kind;
        // A waiter's line has this mark as its second word and its other fields shifted by one; it
        // holds nothing yet.
        if (kind == "->") {
            continue;
        }
        words >> mode >> access >> pid >> id;
        unsigned high = 0, low = 0;
        unsigned long long inode = 0;
        // The id is the hex major and minor of the file system and the decimal inode: "00:05:87"
        // gives 0, 5 and 87. They are matched with st_dev, where the node lives, not with st_rdev,
        // the serial device itself.
        if (std::sscanf(id.c_str(), "%x:%x:%llu", &high, &low, &inode) == 3 &&
            inode == node.st_ino && high == major(node.st_dev) && low == minor(node.st_dev)) {
            AddHolder(holders, pid);
        }
    }
    return holders;
}

// Processes with the device open, as far as this user may look into them.
std::vector<Holder> OpenHolders(dev_t device) {
    std::vector<Holder> holders;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return holders;
    }
    while (dirent* entry = readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr) {
            continue;
        }
        while (dirent* fd = readdir(fds)) {
            struct stat st {};
            // stat follows the descriptor's link to the open file, and comparing device numbers
            // finds the port under whatever path it was opened.
            if (fd->d_name[0] != '.' && stat((fdDir + "/" + fd->d_name).c_str(), &st) == 0 &&
                S_ISCHR(st.st_mode) && st.st_rdev == device) {
                AddHolder(holders, pid);
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return holders;
}

// The pid in a UUCP lock file of the device (/var/lock/LCK..ttyUSB0), if alive.
int LockFilePid(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    for (const char* dir : {"/run/lock/", "/var/lock/"}) {
        std::ifstream in(std::string(dir) + "LCK.." + name);
        int pid = 0;
        // Signal 0 sends nothing and only tests whether the pid exists; EPERM means it does, under
        // another user. A stale lock file is passed over and the next directory tried.
        if (in >> pid && pid > 0 && (kill(pid, 0) == 0 || errno == EPERM)) {
            return pid;
        }
    }
    return 0;
}

// The group through which the device is meant to be shared, when its mode
// gives that group read and write.
void FindGroup(const struct stat& st, PortCheck& check) {
    // Both group bits are needed: mode 0660 leaves 060 and goes on, 0640 leaves 040 and returns
    // with the group empty.
    if ((st.st_mode & 060) != 060) {
        return;
    }
    const group* g = getgrgid(st.st_gid);
    if (g == nullptr) {
        check.group = std::to_string(st.st_gid);
        return;
    }
    check.group = g->gr_name;
    // Looks in the group database, not at the groups of this process, so a membership added since
    // the login is seen.
    const passwd* user = getpwuid(getuid());
    for (char** member = g->gr_mem; user != nullptr && member != nullptr && *member != nullptr;
         ++member) {
        check.inGroupList = check.inGroupList || std::strcmp(*member, user->pw_name) == 0;
    }
}

#endif

std::string HolderList(const std::vector<Holder>& holders) {
    std::string text;
    for (const Holder& h : holders) {
        text += (text.empty() ? "" : ", ") + std::to_string(h.pid) + " (" + h.name + ")";
    }
    return text;
}

}  // namespace

#ifdef _WIN32

// The prefix is needed from COM10 on, which Windows does not open by the bare name.
std::string DeviceForPort(unsigned port) {
    return "\\\\.\\COM" + std::to_string(port);
}

PortCheck CheckPort(const std::string& path) {
    PortCheck check;
    check.path = path;
    // Share mode 0 asks for the device alone, so the open fails while another program has it.
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        check.mayOpen = true;
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        // An ordinary file can be opened too, but only a communications device has a state to
        // return.
        check.state = GetCommState(handle, &dcb) ? PortState::Available : PortState::NotTerminal;
        CloseHandle(handle);
        return check;
    }
    const DWORD error = GetLastError();
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            check.state = PortState::NoDevice;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            // A COM port another program has open answers "access denied".
            check.state = PortState::InUse;
            check.mayOpen = true;
            break;
        default: {
            check.state = PortState::Failed;
            char text[256] = {};
            FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           error, 0, text, sizeof text, nullptr);
            check.error = "error " + std::to_string(error) + ": " + text;
            // System messages end in a full stop and a line break, which would spoil the one-line
            // reason. When no message is found, the loop stops at the colon after the number.
            while (!check.error.empty() &&
                   (check.error.back() == '\n' || check.error.back() == '\r' ||
                    check.error.back() == ' ' || check.error.back() == '.')) {
                check.error.pop_back();
            }
        }
    }
    return check;
}

#else

std::string DeviceForPort(unsigned port) {
    const std::string name = "TQCARD_COM" + std::to_string(port);
    const char* configured = std::getenv(name.c_str());
    // An empty variable counts as unset; COM1 then becomes /dev/ttyS0.
    if (configured != nullptr && configured[0] != '\0') {
        return configured;
    }
    return "/dev/ttyS" + std::to_string(port - 1);
}

PortCheck CheckPort(const std::string& path) {
    PortCheck check;
    check.path = path;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // EACCES here concerns a directory on the way to the node, so no group is looked up.
        check.state = errno == EACCES ? PortState::PermissionDenied : PortState::NoDevice;
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
            check.state = PortState::Failed;
            check.error = std::strerror(errno);
        }
        return check;
    }
    // access goes by the real user ID, open by the effective one, so the open below can still be
    // refused and then corrects this.
    check.mayOpen = access(path.c_str(), R_OK | W_OK) == 0;
    if (!check.mayOpen) {
        FindGroup(st, check);
    }
    // Tested before the open, so that a FIFO or a block device is turned away without being
    // opened.
    if (!S_ISCHR(st.st_mode)) {
        check.state = PortState::NotTerminal;
        return check;
    }
    // As the library opens it, without waiting for a carrier and without
    // becoming this process's controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        switch (error) {
            case EACCES:
            case EPERM:
                check.state = PortState::PermissionDenied;
                check.mayOpen = false;
                if (check.group.empty()) {
                    FindGroup(st, check);
                }
                break;
            case EBUSY:  // held exclusively (TIOCEXCL) by another program
                check.state = PortState::InUse;
                check.holders = LockHolders(st);
                // An exclusive open need not come with an advisory lock, so the descriptors under
                // /proc are the second source.
                if (check.holders.empty()) {
                    check.holders = OpenHolders(st.st_rdev);
                }
                break;
            case ENXIO:
            case ENODEV:
            case EIO:  // a serial port name without a UART
                check.state = PortState::NoDevice;
                check.noHardware = true;
                break;
            case ENOENT:
                check.state = PortState::NoDevice;
                break;
            default:
                check.state = PortState::Failed;
                check.error = std::strerror(error);
        }
        return check;
    }
    if (!isatty(fd)) {
        close(fd);
        check.state = PortState::NotTerminal;
        return check;
    }
    check.state = PortState::Available;
    // LOCK_NB makes a held lock fail at once instead of waiting. The lock file is looked at only
    // when this lock was free, for programs that leave a file and take no lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        check.state = PortState::InUse;
    } else if (const int pid = LockFilePid(path); pid != 0) {
        check.state = PortState::InUse;
        AddHolder(check.holders, pid);
    }
    close(fd);  // also drops a lock of our own
    // A holder named by the lock file is enough; after a refused lock the list is still empty and
    // the search starts here.
    if (check.state == PortState::InUse && check.holders.empty()) {
        check.holders = LockHolders(st);
        if (check.holders.empty()) {
            check.holders = OpenHolders(st.st_rdev);
        }
    }
    return check;
}

#endif

std::string DescribeCheck(const PortCheck& check) {
    switch (check.state) {
        case PortState::Available:
            return "available";
        case PortState::NoDevice:
            return check.noHardware ? "no such device (the port has no hardware behind it)"
                                    : "no such device";
        case PortState::NotTerminal:
            return "not a terminal, so not a serial port";
        case PortState::PermissionDenied:
            if (check.group.empty()) {
                return "permission denied";
            }
            if (check.inGroupList) {
                return "permission denied (you are in group " + check.group +
                       ", but not yet in this login: log in again)";
            }
            return "permission denied (join group " + check.group + ": sudo usermod -aG " +
                   check.group + " $USER, then log in again)";
        case PortState::InUse:
            if (check.holders.empty()) {
                return "in use by another program";
            }
            return std::string(check.holders.size() == 1 ? "in use by process "
                                                         : "in use by processes ") +
                   HolderList(check.holders);
        case PortState::Failed:
            break;
    }
    return "cannot be opened: " + check.error;
}

// Status 2 means the port did open, so its device is not tried again; other statuses are explained
// by trying it.
std::string DiagnoseOpenFailure(unsigned port, unsigned baud, int status) {
    if (status == 2) {
        return "opened, but no reader answered the probe at " + std::to_string(baud) +
               " baud: check the baud rate, the cable and the reader's power";
    }
#ifdef _WIN32
    // The library claims a port by name before it opens it; with this
    // program's link closed, a claim that exists is another program's.
    const std::string claimName = "Local\\tqcardreader-COM" + std::to_string(port);
    // OpenMutexA finds an existing claim and creates none. Access denied also shows that the claim
    // exists, though this user may not open it.
    HANDLE claim = OpenMutexA(SYNCHRONIZE, FALSE, claimName.c_str());
    const bool claimed = claim != nullptr || GetLastError() == ERROR_ACCESS_DENIED;
    if (claim != nullptr) {
        // A handle left open would keep the claim's name alive after its owner has gone.
        CloseHandle(claim);
    }
    if (claimed) {
        return "another program holds the port's claim (" + claimName +
               "): close the other program that uses this reader";
    }
#endif
    const PortCheck check = CheckPort(DeviceForPort(port));
    // The device opens here although the library failed on it, so the setup is what remains to
    // blame; "available" would explain nothing.
    if (check.state == PortState::Available) {
        return "opened, but it could not be set up as a serial port at " + std::to_string(baud) +
               " baud";
    }
    return DescribeCheck(check);
}

}  // namespace tq::tool
