#pragma once
// The serial ports of this machine, as the system knows them: on Linux from
// sysfs and /dev (every tty with a device behind it, ttyS only with a UART),
// on Windows the COM ports that exist.

#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "port_check.h"

namespace tq::tool {

struct UsbInfo {
    std::string vendorId, productId, manufacturer, product, serial;
};

struct PortEntry {
    std::string device;                     // the path to open: /dev/ttyUSB0, \\.\COM3
    std::string name;                       // ttyUSB0, COM3
    std::vector<std::string> byId, byPath;  // /dev/serial/by-id/... names of it
    std::optional<UsbInfo> usb;
    std::string driver;
    std::optional<unsigned> com;  // the COM number that reaches it
    std::string comSource;        // "TQCARD_COM3", or "default" for ttyS<N-1>
    std::string source;           // "system", "TQCARD_COM<N>" or "argument"
    PortCheck check;
};

// Every port, then the devices that TQCARD_COM<N> names and those given, each
// once. On Linux TQCARD_SYSFS_ROOT and TQCARD_DEV_ROOT replace /sys and /dev
// (for tests with a made-up tree).
std::vector<PortEntry> ListPorts(const std::vector<std::string>& given);

// `tqcard ports [DEVICE...]`.
int RunPorts(Output& out, const std::vector<std::string>& given);

}  // namespace tq::tool
