/*
 * Opens a serial device for one user at a time, puts it in raw mode and turns a refused open into
 * a report a person can act on. A caller opens with OpenExclusive, reads the present settings with
 * ReadLineSettings, hands them to ApplyLineSettings and ends with CloseExclusive. When the open
 * fails, its errno goes to DescribeOpenFailure, which looks through /proc for a holder or compares
 * the device's mode with the process's groups. OpenFailureText then renders that structure as
 * English lines. Nothing is kept between calls; the state lives in the descriptor, the kernel and
 * the returned structures.
 */
#include "serial/PortOpen.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "serial/BridgeAnnounce.h"
#include "serial/ComPortNames.h"

namespace {

// B0 doubles as the answer for a rate that is not in the table. It must not reach tcsetattr, where
// it means hang up, so both callers test for it first: 9600 gives B9600, 12345 gives B0.
speed_t SpeedOf(unsigned baud) {
    struct Pair {
        unsigned baud;
        speed_t speed;
    };
    // clang-format off
    static constexpr Pair table[] = {
        {50, B50},         {75, B75},         {110, B110},       {134, B134},
        {150, B150},       {200, B200},       {300, B300},       {600, B600},
        {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
        {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
        {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    // clang-format on
    for (const Pair& p : table)
        if (p.baud == baud) return p.speed;
    return B0;
}

// Empty when the process has ended, since the failed open leaves the string untouched. The kernel
// cuts comm to 15 characters, so a long program name shows shortened.
std::string ProgramName(pid_t pid) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name;
}

bool ProcessAlive(pid_t pid) {
    return pid > 0 && ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

// The holder of an flock on the file (st_dev, st_ino), from /proc/locks.
std::optional<pid_t> FlockHolder(const struct stat& st) {
    // The lock table is matched by the file's own device and inode, not by the terminal's number,
    // so two nodes for the same terminal count as different files here.
    std::ifstream locks("/proc/locks");
    char wanted[64];
    // Built in the form /proc/locks prints: device numbers in hex with at least two digits, inode
    // in decimal. A node with inode 5 on device 0:25 gives "00:19:5".
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:19:5 0 EOF"; waiters carry "->" after the number.
        std::istringstream fields(line);
        std::string id, type, mode, access, file;
        long pid = 0;
        // On a waiter's line the second field is "->", so it fails this test too, and a process
        // still queueing for the lock is not taken for its holder.
        if (!(fields >> id >> type) || type != "FLOCK") continue;
        if (!(fields >> mode >> access >> pid >> file)) continue;
        // A lock can outlive the process that took it when a child inherited the descriptor; a
        // dead PID is passed over and the search goes on. ProcessAlive also turns down PIDs of 0
        // or less.
        if (file == wanted && ProcessAlive(static_cast<pid_t>(pid))) return static_cast<pid_t>(pid);
    }
    return std::nullopt;
}

// The index of a pseudo-terminal slave (major 136..143), or -1.
long PtyIndex(const struct stat& st) {
    // st_rdev means something for device nodes only, so the type is checked before the number is
    // read.
    if (!S_ISCHR(st.st_mode)) return -1;
    const unsigned maj = ::major(st.st_rdev);
    if (maj < 136 || maj > 143) return -1;
    // Each major covers 256 terminals: 136:3 is index 3, and 137:4 is 1 * 256 + 4 = 260.
    return static_cast<long>((maj - 136) * 256 + ::minor(st.st_rdev));
}

bool IsPtyMaster(const struct stat& st) {
    // /dev/ptmx and each devpts instance's own ptmx are 5:2.
    return S_ISCHR(st.st_mode) && ::major(st.st_rdev) == 5 && ::minor(st.st_rdev) == 2;
}

// All masters share the device number 5:2, so stat cannot tell which slave one belongs to; the
// kernel's fdinfo can. "tty-index:" is 10 characters long and strtol skips the blank after it.
// Gives -1 when the line is absent, which FindPortHolder never matches because it asks for indexes
// of 0 and up.
long MasterIndex(const std::string& fdinfo) {
    std::ifstream in(fdinfo);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("tty-index:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10);
    return -1;
}

// Device nodes are compared by the device they stand for, so a second node for the same terminal
// still matches. Anything else is compared by file system and inode.
bool SameFile(const struct stat& a, const struct stat& b) {
    if (S_ISCHR(a.st_mode) || S_ISBLK(a.st_mode))
        return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The entry's strings live in `buffer`, so the name is copied into the returned string before the
// buffer goes. A failed lookup or an unnamed group gives the number as text, so the advice always
// has something to show.
std::string GroupName(gid_t gid) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_name;
    return std::to_string(gid);
}

}  // namespace

// `settings` is written only after all checks have passed, so a refused text leaves the caller's
// values as they were.
bool BuildCommSettings(const char* text, CommSettings& settings) {
    unsigned baud = 0, data = 0, stop = 0;
    char parity = 0;
    int used = 0;
    // %n stores how many characters were consumed and is reached only after all four values were
    // read; the count is therefore tested before text[used]. Trailing text is refused: "baud=9600
    // parity=N data=8 stop=1x" stops at the x.
    if (std::sscanf(text, "baud=%u parity=%c data=%u stop=%u%n", &baud, &parity, &data, &stop,
                    &used) != 4 ||
        text[used] != '\0')
        return false;
    if (SpeedOf(baud) == B0) return false;
    // strchr also finds the terminating zero of its string, so a zero character needs its own
    // test.
    if (!std::strchr("NEOMS", parity) || parity == '\0') return false;
    if (data < 5 || data > 8 || (stop != 1 && stop != 2)) return false;
    settings = {baud, parity, data, stop};
    return true;
}

std::string SystemErrorText(int error) {
    char buffer[256];
    // This is the GNU strerror_r, which returns the text and may leave `buffer` unused; the
    // returned pointer is what counts, not the buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

int OpenExclusive(const std::string& device, int& error) {
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    // The duplicate gets the lowest free number from 1 up and shares the open file, so closing 0
    // does not close the device. It has to happen before the flock, so that the descriptor handed
    // out is the one every later step works on.
    if (fd == 0) {
        // 0 stands for "no port" to the panel; stdin was closed, so take another number.
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
        // Saved before close, which may change errno. After a successful move the value means
        // nothing and is reset to 0 below.
        error = errno;
        ::close(fd);
        if (moved < 0) return -1;
        fd = moved;
    }
    // flock keeps out our own kind (also as root), TIOCEXCL everyone else.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // A lock held elsewhere is reported as EBUSY, the same code open gives for a terminal with
        // the exclusive flag set, so DescribeOpenFailure needs one Busy case for both.
        error = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        return -1;
    }
    ::ioctl(fd, TIOCEXCL);  // fails on what is not a terminal; the line set-up reports that
    error = 0;
    return fd;
}

void CloseExclusive(int fd) {
    if (fd < 0) return;
    ::ioctl(fd, TIOCNXCL);  // fails harmlessly on what is not a terminal
    ::close(fd);
}

bool ReadLineSettings(int fd, termios& tio) { return ::tcgetattr(fd, &tio) == 0; }

// `tio` is a copy, so the caller's settings stay as read. Starting from the present settings keeps
// whatever raw mode and the flags below do not touch. Values are checked before the device is
// changed; EINVAL means they were unusable.
int ApplyLineSettings(int fd, termios tio, const CommSettings& settings) {
    const speed_t speed = SpeedOf(settings.baudRate);
    if (speed == B0 || settings.dataBits < 5 || settings.dataBits > 8) return EINVAL;
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    // All size, parity, stop and flow control bits are cleared first because the lines below only
    // set bits; an old CSTOPB or PARODD would otherwise survive from the previous user.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // 5 to 8 data bits map to entries 0 to 3, so 8 picks CS8. The range check at the top keeps the
    // index inside the table.
    tio.c_cflag |= sizes[settings.dataBits - 5];
    switch (settings.parity) {
        case 'E':
            tio.c_cflag |= PARENB;
            break;
        case 'O':
            tio.c_cflag |= PARENB | PARODD;
            break;
        case 'M':
            // CMSPAR makes the parity bit constant, and PARODD then picks its value: set for mark,
            // clear for space.
            tio.c_cflag |= PARENB | PARODD | CMSPAR;
            break;
        case 'S':
            tio.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    if (settings.stopBits == 2) tio.c_cflag |= CSTOPB;
    // On a non-blocking descriptor an idle line then fails with EAGAIN. With VMIN at 0 an idle
    // line would read as 0 bytes as well and look like a hang-up.
    tio.c_cc[VMIN] = 1;  // a read of 0 bytes then means the line hung up
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return errno;
    // RTS held on. Lines without modem control (pseudo-terminals) have no RTS to raise.
    int rts = TIOCM_RTS;
    // TIOCMBIS raises the named bit and leaves the other modem lines alone. ENOTTY and EINVAL are
    // let pass as "no such line"; other errors, such as EIO from an unplugged adapter, are
    // reported.
    if (::ioctl(fd, TIOCMBIS, &rts) != 0 && errno != ENOTTY && errno != EINVAL) return errno;
    return 0;
}

std::optional<PortHolder> FindPortHolder(const std::string& device, pid_t ignorePid) {
    struct stat target {};
    // stat follows links, so a COM link or a by-id name is compared as the device it leads to.
    if (::stat(device.c_str(), &target) != 0) return std::nullopt;
    // The lock table is asked first because it names the holder directly, even where that
    // process's descriptors cannot be listed. The scan below finds programs that opened the port
    // without taking the lock.
    if (const auto pid = FlockHolder(target); pid && *pid != ignorePid)
        return PortHolder{*pid, ProgramName(*pid)};

    const long ptyIndex = PtyIndex(target);
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    std::optional<PortHolder> holder;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Skips entries of /proc that are not processes: "self" parses to 0, and a name with
        // anything after the digits leaves `end` short of the terminator.
        if (pid <= 0 || *end != '\0' || pid == ignorePid) continue;
        const std::string base = std::string("/proc/") + e->d_name;
        DIR* fds = ::opendir((base + "/fd").c_str());
        if (fds == nullptr) continue;  // gone, or another user's
        bool holds = false;
        bool serves = false;
        // The whole list is read even after a match, since the master side may come after the
        // slave. A simulated board holding both ends must end up with `serves` set, or it would be
        // named as the one blocking the line.
        while (const dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            struct stat st {};
            // Goes through the /proc link to the open file itself. A descriptor closed since the
            // listing fails here and is skipped.
            if (::stat((base + "/fd/" + f->d_name).c_str(), &st) != 0) continue;
            if (SameFile(st, target)) holds = true;
            if (ptyIndex >= 0 && IsPtyMaster(st) &&
                MasterIndex(base + "/fdinfo/" + f->d_name) == ptyIndex)
                serves = true;
        }
        ::closedir(fds);
        if (holds && !serves) {
            holder = PortHolder{static_cast<pid_t>(pid), ProgramName(static_cast<pid_t>(pid))};
            break;
        }
    }
    ::closedir(proc);
    return holder;
}

PermissionAdvice AdvisePermission(const struct stat& device, const std::vector<gid_t>& userGroups) {
    PermissionAdvice advice;
    advice.gid = device.st_gid;
    advice.group = GroupName(device.st_gid);
    constexpr mode_t kGroupRw = S_IRGRP | S_IWGRP;
    // Both group bits are needed: mode 0660 with group dialout passes, 0620 does not. Group 0
    // counts as closed, so nobody is advised to join root's group.
    if ((device.st_mode & kGroupRw) != kGroupRw || device.st_gid == 0) {
        advice.kind = PermissionAdvice::Kind::NotOpenToGroups;
    } else if (std::find(userGroups.begin(), userGroups.end(), device.st_gid) != userGroups.end()) {
        advice.kind = PermissionAdvice::Kind::InGroupAlready;
    } else {
        advice.kind = PermissionAdvice::Kind::JoinGroup;
    }
    return advice;
}

std::vector<gid_t> CurrentGroups() {
    // getgroups may leave out the effective group, so it is put in explicitly. It can then appear
    // twice, which does no harm to the membership search in AdvisePermission.
    std::vector<gid_t> groups{::getegid()};
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
        std::vector<gid_t> more(static_cast<std::size_t>(n));
        // The count may have changed since the first call. Only the entries really returned are
        // taken; on failure the effective group stands alone.
        const int got = ::getgroups(n, more.data());
        if (got > 0) groups.insert(groups.end(), more.begin(), more.begin() + got);
    }
    return groups;
}

// `error` must be the errno saved from the failed open, as the lookups here overwrite errno. The
// holder and the permission advice reflect the moment of this call, so a holder that has just let
// go is not found.
PortOpenFailure DescribeOpenFailure(const std::string& port, const std::string& device, int error) {
    PortOpenFailure failure;
    failure.port = port;
    failure.device = device;
    failure.error = error;
    failure.text = error != 0 ? SystemErrorText(error) : std::string();
    using Problem = PortOpenFailure::Problem;
    if (error == 0) {
        failure.problem = Problem::None;
    } else if (device.empty() || error == ENOENT || error == ENOTDIR || error == ELOOP) {
        failure.problem = Problem::NoDevice;
    } else if (error == EBUSY) {
        failure.problem = Problem::Busy;
        failure.holder = FindPortHolder(device);
    } else if (error == EACCES || error == EPERM) {
        failure.problem = Problem::Permission;
        struct stat st {};
        if (::stat(device.c_str(), &st) == 0)
            failure.permission = AdvisePermission(st, CurrentGroups());
    } else {
        failure.problem = Problem::Other;
    }
    return failure;
}

PortOpenFailure DescribeDeadBoardLink(const std::string& port, const std::string& formerDevice) {
    // The empty device with ENOENT takes the NoDevice branch, which fills port, error and text
    // without searching /proc. Problem and device are then replaced; the order matters because the
    // call sets both.
    PortOpenFailure failure = DescribeOpenFailure(port, "", ENOENT);
    failure.problem = PortOpenFailure::Problem::DeadBoardLink;
    failure.device = formerDevice;
    return failure;
}

std::optional<BridgeAnnouncement> BridgeHolding(const PortOpenFailure& failure) {
    if (failure.problem != PortOpenFailure::Problem::Busy) return std::nullopt;
    return FindBridgeFor(failure.device.empty() ? failure.port : failure.device,
                         failure.holder ? failure.holder->pid : 0);
}

AdviceFor AdviceForEnvironment() {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as not set.
        return value != nullptr && *value != '\0';
    };
    return set("INVOCATION_ID") || set("RUNTIME_DIRECTORY") ? AdviceFor::Service
                                                            : AdviceFor::Person;
}

std::string ServiceUnitName() {
    // "0::/system.slice/system-tervoltd.slice/tervoltd@line1.service"
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        // "0::" marks the unified hierarchy's line; lines of the older controllers are skipped.
        if (line.rfind("0::", 0) != 0) continue;
        const std::string last = line.substr(line.rfind('/') + 1);
        const std::string suffix = ".service";
        if (last.size() > suffix.size() &&
            last.compare(last.size() - suffix.size(), suffix.size(), suffix) == 0)
            return last;
    }
    return {};
}

std::string PortAndDevice(const std::string& port, const std::string& device) {
    if (device.empty()) return port;
    // Compared after following links, so a port asked for by its real path is shown once, without
    // repeating it in brackets.
    const std::string behind = DeviceBehind(device);
    return behind == port ? port : port + " (" + behind + ")";
}

namespace {

// What a person does: join the group, log in again.
std::string PersonPermissionAdvice(const PermissionAdvice& advice) {
    switch (advice.kind) {
        case PermissionAdvice::Kind::JoinGroup:
            return "members of group " + advice.group + " may use it: sudo usermod -aG " +
                   advice.group + " $USER, then log in again\n";
        case PermissionAdvice::Kind::NotOpenToGroups:
            return "the device is not open to your groups; a udev rule can give it to group "
                   "dialout, e.g. in /etc/udev/rules.d/50-tervolt.rules:\n"
                   "  SUBSYSTEM==\"tty\", KERNEL==\"ttyUSB[0-9]*\", GROUP=\"dialout\", "
                   "MODE=\"0660\"\n"
                   "then sudo usermod -aG dialout $USER and log in again\n";
        case PermissionAdvice::Kind::InGroupAlready:
            return "you are in group " + advice.group +
                   ", which may use it; something else (an ACL or a security module) refuses "
                   "the open\n";
    }
    return {};
}

// What the administrator of the service does: the unit's groups, the shipped udev rule, the
// unit's device policy. The service's user can do nothing itself.
std::string ServicePermissionAdvice(const PermissionAdvice& advice, int error,
                                    const std::string& unitName) {
    const std::string unit = unitName.empty() ? "the unit" : unitName;
    const std::string restart =
        "  systemctl restart " + (unitName.empty() ? std::string("UNIT") : unitName) + "\n";
    switch (advice.kind) {
        case PermissionAdvice::Kind::JoinGroup:
            return "members of group " + advice.group +
                   " may use it, and the service's user is not one; an administrator gives " +
                   unit + " the group:\n" + "  systemctl edit " +
                   (unitName.empty() ? std::string("UNIT") : unitName) +
                   "\n"
                   "  [Service]\n"
                   "  SupplementaryGroups=" +
                   advice.group + "\n" + "then:\n" + restart;
        case PermissionAdvice::Kind::NotOpenToGroups:
            return "the device is open to no group but root; an administrator gives it to "
                   "group dialout (the unit's SupplementaryGroups=) with the udev rule "
                   "shipped as an example:\n"
                   "  cp " TERVOLT_UDEV_RULE_EXAMPLE
                   " /etc/udev/rules.d/\n"
                   "  udevadm control --reload\n"
                   "  udevadm trigger --subsystem-match=tty\n";
        case PermissionAdvice::Kind::InGroupAlready:
            if (error == EPERM)
                // The device cgroup refuses with EPERM, file modes with EACCES.
                return "the service's user is in group " + advice.group +
                       ", which may use it; the unit's device policy refuses it: DeviceAllow= "
                       "in " +
                       unit +
                       " does not name this kind of device, or its driver was loaded after the "
                       "service started; then:\n" +
                       restart;
            return "the service's user is in group " + advice.group +
                   ", which may use it; something else (an ACL or a security module) refuses "
                   "the open\n";
    }
    return {};
}

}  // namespace

std::string OpenFailureText(const PortOpenFailure& failure, AdviceFor who,
                            const std::string& unit) {
    using Problem = PortOpenFailure::Problem;
    // Falls back to the device so that the message names something even when no port was given.
    const std::string& port = failure.port.empty() ? failure.device : failure.port;
    std::string text = "cannot open " + PortAndDevice(port, failure.device);
    switch (failure.problem) {
        case Problem::None:
            return {};
        case Problem::BadSpec:
            return "'" + failure.port +
                   "' is neither a COM number (COM1 to COM255) nor a device path\n";
        case Problem::DeadBoardLink:
            return "cannot open " + port +
                   ": the link was left by a simulated board that has ended" +
                   (failure.device.empty() ? "" : " (it served " + failure.device + ")") +
                   "; it is not followed\n";
        case Problem::NoDevice:
            if (failure.device.empty())
                // The folder searched, which $XDG_CONFIG_HOME may have moved.
                return text + ": no serial device stands for it (link one in the ports folder, " +
                       ComPortsFolder() + "/COMn)\n";
            // A path that was given but does not exist needs no hint; it goes on to the common
            // line with the system's text.
            break;
        default:
            break;
    }
    text += ": " + failure.text + "\n";
    if (failure.problem == Problem::Busy) {
        if (failure.holder)
            text += "held by " + failure.holder->program + " (PID " +
                    std::to_string(failure.holder->pid) + ")\n";
        else
            text += "no holder found: no process the system shows has the port open\n";
    }
    // Without advice, as when the device could not be examined after the refusal, the report stays
    // at its first line. The errno goes along for a service because EPERM and EACCES lead to
    // different hints there.
    if (failure.problem == Problem::Permission && failure.permission) {
        text += who == AdviceFor::Service
                    ? ServicePermissionAdvice(*failure.permission, failure.error, unit)
                    : PersonPermissionAdvice(*failure.permission);
    }
    return text;
}
