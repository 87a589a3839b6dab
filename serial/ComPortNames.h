#pragma once
// COM numbers on Linux. COMn is, first, the link $XDG_CONFIG_HOME/tervolt/ports/COMn (default
// ~/.config/tervolt/ports/COMn); otherwise the serial devices present get the lowest numbers
// not taken by a link: ttyS with a real UART, then ttyUSB, then ttyACM, each in numeric order.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

// A port as a person names it: "COMn" (any letter case, n from 1 to 255) or a device path.
struct PortSpec {
    UINT comNumber = 0;  // nonzero for "COMn"
    std::string path;    // otherwise the path, as given
};
// Nothing when `text` is neither: "COM0", "COM1x", "ttyUSB0" (a path has a slash).
std::optional<PortSpec> ParsePortSpec(const std::string& text);

// Where a COM number leads.
struct ComPortTarget {
    std::string device;      // path to open; empty when the number stands for nothing
    bool fromLink = false;   // pinned by a link in the ports folder
    std::string linkTarget;  // what the link points at (for a board's link, its terminal)
    bool deadBoard = false;  // the link was left by a simulated board that is gone: refused
    pid_t boardPid = 0;      // the board behind a board's link, as its record says
};

// The folders the resolver looks in; tests point them at folders of their own.
struct ComPortRoots {
    std::string portsDir;  // the ports folder with the COMn links
    std::string devDir = "/dev";
    std::string sysTtyDir = "/sys/class/tty";  // for the UART type of ttyS*
};

// The ports folder from $XDG_CONFIG_HOME or $HOME, and the system's /dev and /sys.
ComPortRoots DefaultComPortRoots();
std::string ComPortsFolder();

// Resolves without opening the port (the ttyS UART check reads sysfs, or asks the driver).
// A link that a simulated board made is followed only while that board lives.
ComPortTarget ResolveComPort(UINT portnr, const ComPortRoots& roots);
ComPortTarget ResolveComPort(UINT portnr);

// The devices that get numbers when no link names them, in numbering order.
std::vector<std::string> FindSerialDevices(const ComPortRoots& roots);
