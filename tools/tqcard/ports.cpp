/*
 * Lists the machine's serial ports, works out which COM number reaches each one and prints the
 * result as text or JSON. ListPorts drives it: SystemPorts fills a vector with what the system
 * knows, AssignComNumbers matches numbers and requested devices against that vector and appends
 * what it lacks, and CheckPort then runs on the finished list. The order matters, because the
 * second step can only avoid duplicates of entries that are already there. Each platform branch
 * supplies the first two functions with the same signatures, so everything from EntryJson on is
 * shared.
 */
#include "ports.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#endif

#include "port_name.h"

namespace tq::tool {
namespace {

// Highest COM number handled. With ttyS<N-1> standing for COM<N>, ttyS255 is the last one that
// gets a default number.
constexpr unsigned kMaxPort = 256;

#ifndef _WIN32

// A variable that is set but empty counts as unset, so the fallback applies to both.
std::string Root(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

// Yields the first line only, without trailing blanks. A file that is missing or unreadable gives
// an empty string, which callers treat as "attribute not there".
std::string ReadAttribute(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

// Follows symbolic links, so a link whose target is gone counts as absent.
bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// A path that cannot be resolved comes back unchanged, so results can still be compared for
// devices that do not exist.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A directory that cannot be opened gives an empty list, so a system without /dev/serial needs no
// special case.
std::vector<std::string> DirectoryEntries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                names.emplace_back(entry->d_name);
            }
        }
        closedir(dir);
    }
    // readdir promises no order; sorting keeps the listing stable between runs. It is a plain text
    // order, so ttyS10 comes before ttyS2.
    std::sort(names.begin(), names.end());
    return names;
}

// The driver bound to a device directory: its own, or (for the generic port
// and controller devices of the serial core) that of the nearest parent.
std::string DriverOf(const std::string& sys, std::string dir) {
    // Climbs one directory per turn and stops at the sysfs root. The length test is only
    // meaningful because both paths were resolved by RealPath before.
    while (dir.size() > sys.size()) {
        const std::string driver = BaseName(RealPath(dir + "/driver"));
        // The Exists test is needed although the name is already computed: for a missing link
        // RealPath returns its argument, and the base name would then be the word "driver" itself.
        if (Exists(dir + "/driver") && driver != "port" && driver != "ctrl") {
            return driver;
        }
        dir = dir.substr(0, dir.rfind('/'));
    }
    return "";
}

// The USB device a tty hangs from: the nearest parent with idVendor.
std::optional<UsbInfo> UsbOf(const std::string& sys, std::string dir) {
    while (dir.size() > sys.size()) {
        if (Exists(dir + "/idVendor")) {
            UsbInfo usb;
            // Only idVendor is known to exist here. The other attributes are optional, and an
            // absent one is left as an empty string.
            usb.vendorId = ReadAttribute(dir + "/idVendor");
            usb.productId = ReadAttribute(dir + "/idProduct");
            usb.manufacturer = ReadAttribute(dir + "/manufacturer");
            usb.product = ReadAttribute(dir + "/product");
            usb.serial = ReadAttribute(dir + "/serial");
            return usb;
        }
        dir = dir.substr(0, dir.rfind('/'));
    }
    return std::nullopt;
}

void SystemPorts(std::vector<PortEntry>& ports) {
    // Resolved because the device directories below come out of realpath too; DriverOf and UsbOf
    // compare the lengths of the two.
    const std::string sys = RealPath(Root("TQCARD_SYSFS_ROOT", "/sys"));
    const std::string dev = Root("TQCARD_DEV_ROOT", "/dev");
    for (const std::string& name : DirectoryEntries(sys + "/class/tty")) {
        const std::string tty = sys + "/class/tty/" + name;
        if (!Exists(tty + "/device")) {
            continue;  // consoles and pseudo-terminals have no device
        }
        // An 8250 port name without a UART reports type 0 (unknown).
        if (name.rfind("ttyS", 0) == 0 && Exists(tty + "/type") &&
            ReadAttribute(tty + "/type") == "0") {
            continue;
        }
        // The class entry holds only a link. The walk to the parents has to start from the real
        // place in the device tree, since cutting components off the link's own path would lead
        // through /class/tty instead.
        const std::string deviceDir = RealPath(tty + "/device");
        PortEntry entry;
        entry.name = name;
        entry.device = dev + "/" + name;
        entry.driver = DriverOf(sys, deviceDir);
        entry.usb = UsbOf(sys, deviceDir);
        entry.source = "system";
        ports.push_back(entry);
    }
    // The udev names, by what they point at.
    for (const char* kind : {"by-id", "by-path"}) {
        const std::string dir = dev + "/serial/" + kind;
        for (const std::string& link : DirectoryEntries(dir)) {
            // udev links point at the node by name: ../../ttyUSB0.
            char target[PATH_MAX] = {};
            // readlink writes no terminator and returns the length, so the string is built from n.
            // A failed call gives an empty name, which equals no entry's name.
            const ssize_t n = readlink((dir + "/" + link).c_str(), target, sizeof target - 1);
            const std::string name =
                n > 0 ? BaseName(std::string(target, static_cast<std::size_t>(n))) : "";
            for (PortEntry& entry : ports) {
                // Compared by name and not by resolved path, so this works even when the node the
                // link points at does not exist, as in a made-up tree.
                if (entry.name == name) {
                    (std::strcmp(kind, "by-id") == 0 ? entry.byId : entry.byPath)
                        .push_back(dir + "/" + link);
                }
            }
        }
    }
}

// Works in three passes whose order sets the priority: numbers from TQCARD_COM<N>, then the ttyS
// defaults for numbers still free, then the given devices that are not listed yet.
void AssignComNumbers(std::vector<PortEntry>& ports, const std::vector<std::string>& given) {
    std::vector<std::pair<unsigned, std::string>> mapped;
    for (unsigned n = 1; n <= kMaxPort; ++n) {
        const char* value = std::getenv(("TQCARD_COM" + std::to_string(n)).c_str());
        if (value != nullptr && value[0] != '\0') {
            mapped.emplace_back(n, value);
        }
    }
    // Finds an entry by its literal path or by what the path resolves to, so a by-id link finds
    // the /dev/ttyUSB0 entry. The pointer goes into the vector and is invalid after the next
    // push_back.
    auto find = [&](const std::string& path) -> PortEntry* {
        const std::string real = RealPath(path);
        for (PortEntry& entry : ports) {
            if (entry.device == path || RealPath(entry.device) == real) {
                return &entry;
            }
        }
        return nullptr;
    };
    for (const auto& [n, path] : mapped) {
        PortEntry* entry = find(path);
        if (entry == nullptr) {
            PortEntry added;
            added.device = path;
            added.name = BaseName(path);
            added.source = "TQCARD_COM" + std::to_string(n);
            ports.push_back(added);
            // Taken anew after the push_back, which may have moved the whole vector.
            entry = &ports.back();
        }
        // The first number wins, and mapped is in ascending order: with TQCARD_COM3 and
        // TQCARD_COM7 naming one device, the entry shows COM3.
        if (!entry->com) {
            entry->com = n;
            entry->comSource = "TQCARD_COM" + std::to_string(n);
        }
    }
    for (PortEntry& entry : ports) {
        unsigned index = 0;
        // The prefix test comes before the sscanf, as it guarantees the four characters that are
        // skipped. For ttyS0 the index is 0 and the port becomes COM1.
        if (entry.com || entry.name.rfind("ttyS", 0) != 0 ||
            std::sscanf(entry.name.c_str() + 4, "%u", &index) != 1 || index + 1 > kMaxPort) {
            continue;
        }
        // A number set through the environment is not given out a second time: if TQCARD_COM1
        // names /dev/ttyUSB0, ttyS0 stays without a number.
        const bool taken = std::any_of(mapped.begin(), mapped.end(),
                                       [&](const auto& m) { return m.first == index + 1; });
        if (!taken) {
            entry.com = index + 1;
            entry.comSource = "default";
        }
    }
    // Runs after the defaults, so a device added here has no COM number, even one called ttyS9.
    // Entries added in earlier turns are searched too, so a device given twice is listed once.
    for (const std::string& path : given) {
        if (find(path) == nullptr) {
            PortEntry added;
            added.device = path;
            added.name = BaseName(path);
            added.source = "argument";
            ports.push_back(added);
        }
    }
}

#else

// Collects numbers from three sources that overlap, then sorts them and drops duplicates before
// any entry is built.
void SystemPorts(std::vector<PortEntry>& ports) {
    // Every DOS device name, then the COM ones with what they stand for.
    std::vector<char> names(1 << 16);
    DWORD length = 0;
    // The size needed is not known beforehand, so the buffer doubles from 64 KiB while the call
    // reports it as too small, up to 16 MiB. Any other failure leaves length at 0 and the walk
    // below is skipped.
    while ((length = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()))) ==
               0 &&
           GetLastError() == ERROR_INSUFFICIENT_BUFFER && names.size() < (1u << 24)) {
        names.resize(names.size() * 2);
    }
    std::vector<unsigned> numbers;
    // The names lie one after another, each with its own terminator, and an empty name ends the
    // list.
    for (const char* name = names.data(); length > 0 && *name != '\0';
         name += std::strlen(name) + 1) {
        unsigned n = 0;
        char rest = 0;
        // The trailing %c makes sure that nothing follows the digits: "COM12" converts one field
        // and is accepted, "COM1x" converts two and is not. A name shorter than three letters
        // fails at its terminator before sscanf is reached.
        if ((name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
            (name[2] == 'M' || name[2] == 'm') && std::sscanf(name + 3, "%u%c", &n, &rest) == 1 &&
            n >= 1 && n <= kMaxPort) {
            numbers.push_back(n);
        }
    }
    // Asked one by one as well: not every system lists each COM name above.
    for (unsigned n = 1; n <= kMaxPort; ++n) {
        char target[512] = {};
        const std::string name = "COM" + std::to_string(n);
        if (QueryDosDeviceA(name.c_str(), target, sizeof target) != 0) {
            numbers.push_back(n);
        }
    }
    // The registry's list of the serial ports that drivers announced.
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        for (DWORD i = 0;; ++i) {
            char valueName[256];
            // Both sizes are input and output of RegEnumValueA, so they have to be set again on
            // each turn.
            DWORD nameSize = sizeof valueName;
            char data[64] = {};
            // One byte is held back because registry strings need not be terminated; the zeroed
            // buffer then always ends the text for sscanf.
            DWORD dataSize = sizeof data - 1;
            DWORD type = 0;
            if (RegEnumValueA(key, i, valueName, &nameSize, nullptr, &type,
                              reinterpret_cast<BYTE*>(data), &dataSize) != ERROR_SUCCESS) {
                break;
            }
            unsigned n = 0;
            if (type == REG_SZ && std::sscanf(data, "COM%u", &n) == 1 && n >= 1 && n <= kMaxPort) {
                numbers.push_back(n);
            }
        }
        RegCloseKey(key);
    }
    // unique removes only neighbours that are equal, so the sort has to come first. Sorting
    // numbers also puts COM2 before COM10.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    for (unsigned n : numbers) {
        PortEntry entry;
        entry.name = "COM" + std::to_string(n);
        // Ports from COM10 on can be opened only with this prefix; it is valid for the lower ones
        // as well.
        entry.device = "\\\\.\\" + entry.name;
        char target[512] = {};
        // Records what the DOS name stands for. A port known from the registry alone may have no
        // such mapping, and its driver stays empty.
        if (QueryDosDeviceA(entry.name.c_str(), target, sizeof target) != 0) {
            entry.driver = target;
        }
        entry.com = n;
        entry.comSource = "system";
        entry.source = "system";
        ports.push_back(entry);
    }
}

// Ports given by name are reported even when the system lists no such name.
void AssignComNumbers(std::vector<PortEntry>& ports, const std::vector<std::string>& given) {
    for (const std::string& text : given) {
        std::string error;
        const std::optional<PortChoice> choice = ResolvePort(text, error);
        // Text that ResolvePort refuses is passed over without a message. The search includes
        // ports added in earlier turns, so giving one port twice adds one entry.
        if (!choice || std::any_of(ports.begin(), ports.end(),
                                   [&](const PortEntry& e) { return e.com == choice->number; })) {
            continue;
        }
        PortEntry entry;
        entry.name = "COM" + std::to_string(choice->number);
        entry.device = "\\\\.\\" + entry.name;
        entry.com = choice->number;
        entry.comSource = "system";
        entry.source = "argument";
        ports.push_back(entry);
    }
}

#endif

nlohmann::json EntryJson(const PortEntry& e) {
    // Indexed by the numeric value of PortState: the order must follow the enumerators, and a new
    // state needs a string here.
    static const char* const kStates[] = {"available",         "no-device", "not-terminal",
                                          "permission-denied", "in-use",    "failed"};
    // Made an array explicitly, so that a port without holders shows [] and not null.
    nlohmann::json holders = nlohmann::json::array();
    for (const Holder& h : e.check.holders) {
        holders.push_back({{"pid", h.pid}, {"name", h.name}});
    }
    nlohmann::json usb = nullptr;
    if (e.usb) {
        usb = {{"vendor_id", e.usb->vendorId},
               {"product_id", e.usb->productId},
               {"manufacturer", e.usb->manufacturer},
               {"product", e.usb->product},
               {"serial", e.usb->serial}};
    }
    // Unknown values become null instead of an empty string, so a reader of the JSON can tell them
    // apart. The source of the number is tied to the number and is null whenever that is.
    return {
        {"device", e.device},
        {"name", e.name},
        {"source", e.source},
        {"by_id", e.byId},
        {"by_path", e.byPath},
        {"usb", usb},
        {"driver", e.driver.empty() ? nlohmann::json(nullptr) : nlohmann::json(e.driver)},
        {"com", e.com ? nlohmann::json(*e.com) : nlohmann::json(nullptr)},
        {"com_source", e.com ? nlohmann::json(e.comSource) : nlohmann::json(nullptr)},
        {"state", kStates[static_cast<int>(e.check.state)]},
        {"may_open", e.check.mayOpen},
        {"group", e.check.group.empty() ? nlohmann::json(nullptr) : nlohmann::json(e.check.group)},
        {"in_use", e.check.state == PortState::InUse},
        {"holders", holders},
        {"reason", DescribeCheck(e.check)},
    };
}

// Tells the reader where the number comes from: "COM1 (by default)", "COM3 (TQCARD_COM3)", or
// plain "COM3" when the system itself assigned it.
std::string ComText(const PortEntry& e) {
    if (!e.com) {
        return "no COM number (use --port " + e.device + ")";
    }
    const std::string com = "COM" + std::to_string(*e.com);
    if (e.comSource == "default") {
        return com + " (by default)";
    }
    if (e.comSource == "system") {
        return com;
    }
    return com + " (" + e.comSource + ")";
}

}  // namespace

std::vector<PortEntry> ListPorts(const std::vector<std::string>& given) {
    std::vector<PortEntry> ports;
    SystemPorts(ports);
    AssignComNumbers(ports, given);
    // Comes last so that entries added from the environment or the arguments are checked as well.
    for (PortEntry& entry : ports) {
        entry.check = CheckPort(entry.device);
    }
    return ports;
}

int RunPorts(Output& out, const std::vector<std::string>& given) {
    const std::vector<PortEntry> ports = ListPorts(given);
    if (out.Json()) {
        // An explicit array again: a machine without ports reports [], and finding none still
        // counts as success in both formats.
        nlohmann::json list = nlohmann::json::array();
        for (const PortEntry& e : ports) {
            list.push_back(EntryJson(e));
        }
        out.Doc()["ports"] = list;
        return out.Finish(kExitOk);
    }
    if (ports.empty()) {
        out.Line("no serial ports found");
    }
    for (const PortEntry& e : ports) {
        out.Line(e.device + "  " + ComText(e) + "  " + DescribeCheck(e.check));
        for (const std::string& name : e.byId) {
            out.Line("    by-id    " + name);
        }
        for (const std::string& name : e.byPath) {
            out.Line("    by-path  " + name);
        }
        if (e.usb) {
            std::string usb = "    usb      " + e.usb->vendorId + ":" + e.usb->productId;
            // Either text may be empty when the device does not report it; skipping it avoids a
            // gap of blanks in the line.
            for (const std::string* part : {&e.usb->manufacturer, &e.usb->product}) {
                if (!part->empty()) {
                    usb += "  " + *part;
                }
            }
            if (!e.usb->serial.empty()) {
                usb += "  serial " + e.usb->serial;
            }
            out.Line(usb);
        }
        if (!e.driver.empty()) {
            out.Line("    driver   " + e.driver);
        }
        // Adds the missing access right where the state is about something else, for example a
        // port that is in use and that this user could not open anyway. The group is named only if
        // it is known.
        if (e.check.state != PortState::PermissionDenied && !e.check.mayOpen &&
            e.check.state != PortState::NoDevice) {
            out.Line("    access   this user may not open it" +
                     (e.check.group.empty() ? std::string() : " (group " + e.check.group + ")"));
        }
    }
    return out.Finish(kExitOk);
}

}  // namespace tq::tool
