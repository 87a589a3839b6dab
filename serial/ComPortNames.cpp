/*
 * Turns what a person types for a port into a device path. ParsePortSpec separates COM numbers
 * from paths, and ResolveComPort then looks for a COMn link in the ports folder before it falls
 * back to counting the devices present. The fallback joins LinkedNumbers, the numbers to skip,
 * with FindSerialDevices, the devices in order. Nothing is cached, so an automatic number can lead
 * to another device once hardware or links change.
 */
#include "serial/ComPortNames.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "serial/BoardRecord.h"

namespace fs = std::filesystem;

namespace {

constexpr UINT kMaxCom = 255;

// "ttyUSB12" with prefix "ttyUSB" gives 12; anything else gives -1.
long NumberAfter(const std::string& name, const std::string& prefix) {
    // A name equal to the prefix has no number and is refused too. The limit of six digits below
    // keeps strtol far from overflow.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
    const std::string digits = name.substr(prefix.size());
    if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return -1;
    return std::strtol(digits.c_str(), nullptr, 10);
}

bool HasRealUart(const ComPortRoots& roots, const std::string& name) {
    // sysfs tells the UART type without opening the port; 0 is PORT_UNKNOWN.
    std::ifstream typeFile(roots.sysTtyDir + "/" + name + "/type");
    int type = 0;
    if (typeFile >> type) return type != PORT_UNKNOWN;
    const std::string path = roots.devDir + "/" + name;
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming the controlling terminal. This path runs only when sysfs gave no number.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    serial_struct info{};
    const bool real = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    ::close(fd);
    return real;
}

std::set<UINT> LinkedNumbers(const ComPortRoots& roots) {
    std::set<UINT> numbers;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(roots.portsDir, ec)) {
        // The link itself is tested, not its target, so a link to an unplugged device still
        // reserves its number.
        if (!entry.is_symlink(ec)) continue;
        const long n = NumberAfter(entry.path().filename().string(), "COM");
        if (n >= 1 && n <= static_cast<long>(kMaxCom)) numbers.insert(static_cast<UINT>(n));
    }
    return numbers;
}

}  // namespace

std::optional<PortSpec> ParsePortSpec(const std::string& text) {
    // Text with a slash is left to the path branch, so "COM1/x" is a path. "com7" gives 7, while
    // "COM1234" fails on length and "COM300" on range.
    if (text.size() > 3 && ::strncasecmp(text.c_str(), "COM", 3) == 0 &&
        text.find('/') == std::string::npos) {
        const std::string digits = text.substr(3);
        if (digits.size() > 3 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        const long n = std::strtol(digits.c_str(), nullptr, 10);
        if (n < 1 || n > static_cast<long>(kMaxCom)) return std::nullopt;
        return PortSpec{static_cast<UINT>(n), {}};
    }
    if (text.find('/') == std::string::npos) return std::nullopt;
    return PortSpec{0, text};
}

ComPortRoots DefaultComPortRoots() {
    ComPortRoots roots;
    roots.portsDir = ComPortsFolder();
    return roots;
}

std::string ComPortsFolder() {
    // Trailing slashes go before a name is added: HOME=/ (a service's user) gives /.config.
    const auto folder = [](std::string path) {
        while (!path.empty() && path.back() == '/') path.pop_back();
        return path;
    };
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // A relative XDG_CONFIG_HOME is ignored, and HOME is used instead.
    if (xdg != nullptr && xdg[0] == '/') {
        base = folder(xdg);
    } else {
        const char* home = std::getenv("HOME");
        base = folder(home ? home : "") + "/.config";
    }
    return base + "/tervolt/ports";
}

std::vector<std::string> FindSerialDevices(const ComPortRoots& roots) {
    struct Kind {
        const char* prefix;
        bool needsUart;
    };
    const Kind kinds[] = {{"ttyS", true}, {"ttyUSB", false}, {"ttyACM", false}};
    std::vector<std::string> devices;
    for (const Kind& kind : kinds) {
        std::vector<std::pair<long, std::string>> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(roots.devDir, ec)) {
            const std::string name = entry.path().filename().string();
            const long n = NumberAfter(name, kind.prefix);
            if (n < 0) continue;
            if (kind.needsUart && !HasRealUart(roots, name)) continue;
            found.emplace_back(n, entry.path().string());
        }
        // Sorting by the number puts ttyUSB2 before ttyUSB10, which sorting by name would not.
        // Each kind is sorted apart, so the order of `kinds` decides first.
        std::sort(found.begin(), found.end());
        for (auto& f : found) devices.push_back(std::move(f.second));
    }
    return devices;
}

ComPortTarget ResolveComPort(UINT portnr, const ComPortRoots& roots) {
    ComPortTarget target;
    if (portnr < 1 || portnr > kMaxCom) return target;
    const std::string link = roots.portsDir + "/COM" + std::to_string(portnr);
    struct stat st {};
    // Only a symbolic link pins a number; a plain file named COMn is ignored and the number is
    // assigned automatically.
    if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        target.fromLink = true;
        std::error_code ec;
        target.linkTarget = fs::read_symlink(link, ec).string();
        if (IsBoardLinkTarget(target.linkTarget)) {
            // Its terminal may belong to someone else by now, unless the board still lives.
            const BoardLinkOwner owner = BoardLinkOwnerOf(target.linkTarget);
            target.boardPid = owner.pid;
            if (!owner.device.empty()) target.linkTarget = owner.device;
            target.deadBoard = !owner.alive;
            // `device` stays empty, which callers must take as a refusal; `linkTarget` still tells
            // them what to report.
            if (target.deadBoard) return target;
        }
        target.device = link;  // opened through the link, so a pinned device may change
        return target;
    }
    const std::set<UINT> linked = LinkedNumbers(roots);
    const std::vector<std::string> devices = FindSerialDevices(roots);
    std::size_t next = 0;
    // `next` advances only on numbers without a link. With COM1 linked and the devices ttyS0 and
    // ttyUSB0, COM2 gives ttyS0 and COM3 gives ttyUSB0; for COM4 the devices run out and `device`
    // stays empty.
    for (UINT n = 1; n <= portnr && next < devices.size(); ++n) {
        if (linked.count(n)) continue;
        if (n == portnr) {
            target.device = devices[next];
            return target;
        }
        ++next;
    }
    return target;
}

ComPortTarget ResolveComPort(UINT portnr) { return ResolveComPort(portnr, DefaultComPortRoots()); }
