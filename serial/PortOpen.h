#pragma once
// Opening a serial line the way every Tervolt program does it, without Qt: exclusively
// (flock keeps out our own kind, TIOCEXCL everyone else), raw, and, when it cannot be done,
// a report that says why in terms a person can act on. The panel and the programs without a
// window share this one copy.
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cerrno>

#include <optional>
#include <string>
#include <vector>

#include "serial/BridgeAnnounce.h"

// The line settings, as the settings text gave them.
struct CommSettings {
    unsigned baudRate = 0;
    char parity = 'N';
    unsigned dataBits = 8;
    unsigned stopBits = 1;
};

// The relay bus: 9600 baud, no parity, 8 data bits, 1 stop bit.
constexpr CommSettings kRelayBusSettings{9600, 'N', 8, 1};

// Parses "baud=%d parity=%c data=%d stop=%d"; false when the text or a value is not usable.
bool BuildCommSettings(const char* text, CommSettings& settings);

// The system's text for an errno value.
std::string SystemErrorText(int error);

// Whether a failed call's errno means the device itself is gone (unplugged, the far end of a
// pseudo-terminal closed), as opposed to a call that may work when tried again.
constexpr bool IsDeviceGoneError(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

// Opens `device` for reading and writing, non-blocking, close-on-exec, never as the
// controlling terminal and never on descriptor 0 (0 means "no port" to the panel), then takes
// the flock and sets TIOCEXCL. Returns the descriptor, or -1 with `error` set (EBUSY when the
// lock is held).
int OpenExclusive(const std::string& device, int& error);

// Clears the exclusive flag, then closes: a pseudo-terminal keeps the flag after the last
// close, which would lock out the next user. Does nothing for a negative descriptor.
void CloseExclusive(int fd);

// The terminal's current settings; false with errno set when `fd` is no terminal.
bool ReadLineSettings(int fd, termios& tio);

// Raw mode, receiver on, no modem control or flow control, `settings`, reads that return what
// is there; then RTS raised where the line has one. 0, or the errno of the failing call.
int ApplyLineSettings(int fd, termios tio, const CommSettings& settings);

// Who holds a port open.
struct PortHolder {
    pid_t pid = 0;
    std::string program;  // the process's name as the system shows it
};

// A live process that holds the flock on `device`, else a live process other than
// `ignorePid` that has the device open. A process that serves a pseudo-terminal (holds its
// master side) is its other end, not a user of the line, and is never named.
std::optional<PortHolder> FindPortHolder(const std::string& device, pid_t ignorePid = 0);

// What a user can do about a refused open.
struct PermissionAdvice {
    enum class Kind {
        JoinGroup,        // `group` may read and write the device: join it
        NotOpenToGroups,  // no group but root may use it: a udev rule must give it to dialout
        InGroupAlready,   // the user's groups may use it; something else refuses the open
    };
    Kind kind = Kind::NotOpenToGroups;
    gid_t gid = 0;
    std::string group;  // the name of `gid`, or its number when it has no name
};

// Decided from the device's owner and mode and the user's groups only, so tests can drive it.
PermissionAdvice AdvisePermission(const struct stat& device, const std::vector<gid_t>& userGroups);

// The groups of this process (effective group first).
std::vector<gid_t> CurrentGroups();

// Why a port could not be opened: the one structure that the panel's tooltip and the
// programs without a window render, each in its own words.
struct PortOpenFailure {
    enum class Problem {
        None,
        NoDevice,       // the COM number stands for nothing, or the path does not exist
        DeadBoardLink,  // the COM link was left by a simulated board that is gone
        Busy,           // another process holds the port (see `holder`)
        Permission,     // the user may not open the device (see `permission`)
        BadSpec,        // neither "COMn" (1..255) nor a device path
        Other,          // any other refusal; `text` says which
    };
    Problem problem = Problem::None;
    std::string port;                  // what was asked for: "COM3" or a path
    std::string device;                // what was opened; empty when nothing stands behind `port`
    int error = 0;                     // errno
    std::string text;                  // the system's text for `error`
    std::optional<PortHolder> holder;  // Busy: nullopt when no holder was found
    std::optional<PermissionAdvice> permission;  // Permission
};

// Fills in the problem, the system's text, the holder or the permission advice for an open of
// `device` (asked for as `port`) that failed with `error`.
PortOpenFailure DescribeOpenFailure(const std::string& port, const std::string& device, int error);

// The refusal of a COM link that a simulated board left when it ended; `formerDevice` is the
// terminal it served, for showing.
PortOpenFailure DescribeDeadBoardLink(const std::string& port, const std::string& formerDevice);

// For a Busy failure: the announcement of the live tervoltd that holds the port (the one with
// the holder's PID, or any on the device when no holder was found, as for a service of another
// user), so the user is told where the same bus is reached.
std::optional<BridgeAnnouncement> BridgeHolding(const PortOpenFailure& failure);

// Whom the advice for a refused open is for: a person at a shell, or the administrator of a
// service that systemd runs, whose user joins no group and never logs in.
enum class AdviceFor { Person, Service };
// Service when systemd started this process as a service (INVOCATION_ID or RUNTIME_DIRECTORY
// set).
AdviceFor AdviceForEnvironment();

// The unit this process runs in ("tervoltd@line1.service", from /proc/self/cgroup), or
// empty outside one.
std::string ServiceUnitName();

// The same report in English, for programs without a window: one line, then hints, each line
// ending in a line break. The service's hints name `unit` (empty: "the unit").
std::string OpenFailureText(const PortOpenFailure& failure, AdviceFor who = AdviceFor::Person,
                            const std::string& unit = "");

// "port", or "port (device)" when the port leads to another device: a COM number, a by-id or
// udev link.
std::string PortAndDevice(const std::string& port, const std::string& device);
