#pragma once
// What stands between the tool and a serial device: whether it exists, is a
// terminal, may be opened by this user (and which group would allow it), and
// whether another program holds it. Found by trying the device the way the
// library opens it, so that a failed open can be explained in one line.

#include <optional>
#include <string>
#include <vector>

namespace tq::tool {

struct Holder {
    int pid = 0;
    std::string name;
};

enum class PortState {
    Available,         // exists, is a terminal, may be opened, nobody holds it
    NoDevice,          // nothing at the path (or no hardware behind it)
    NotTerminal,       // a file or a device that is no terminal
    PermissionDenied,  // this user may not open it
    InUse,             // another program holds it
    Failed,            // any other error of the system
};

struct PortCheck {
    std::string path;  // as tried
    PortState state = PortState::Failed;
    bool mayOpen = false;         // this user has read and write access to it
    bool noHardware = false;      // NoDevice: a port name whose hardware is missing
    std::string group;            // PermissionDenied: the group that may use it, if any
    bool inGroupList = false;     // ... and the user is listed in it (a new login takes it up)
    std::vector<Holder> holders;  // processes that have the device open (other than this one)
    std::string error;            // Failed: the system's words
};

// The device the library opens for COM `port`: $TQCARD_COM<port>, else
// /dev/ttyS<port-1> (on Windows \\.\COM<port>).
std::string DeviceForPort(unsigned port);

// Tries the device; it is closed again before this returns.
PortCheck CheckPort(const std::string& path);

// "in use by process 812 (minicom)", "permission denied (join group dialout: ...)":
// the reason of a check, without the device name; "available" when it is.
std::string DescribeCheck(const PortCheck& check);

// Why TQOpen failed with `status` (1: no link, 2: no answer) on COM `port`,
// found by trying its device: "permission denied (join group dialout: ...)".
std::string DiagnoseOpenFailure(unsigned port, unsigned baud, int status);

}  // namespace tq::tool
