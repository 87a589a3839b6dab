/*
 * Publishes small key=value files that say which process holds a serial port, and finds them
 * again. Write checks an announcement, picks a folder, yields to a live owner of the same file and
 * renames a finished copy into place; Remove deletes it if it still carries this process's PID.
 * FindBridgeFor scans the folders and accepts a file only when it parses, names the wanted device
 * and its process still runs. FormatAnnouncement and ParseAnnouncement must change together,
 * because Write parses its own output before saving it.
 */
#include "serial/BridgeAnnounce.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "serial/BoardRecord.h"

namespace fs = std::filesystem;

namespace {

// Write's temporary file ends in .tmp instead, so a scan that compares extensions with this one
// passes over it.
constexpr const char* kSuffix = ".announce";
// FindBridgeFor reads no more than this many bytes of a file; the rest is cut off before parsing.
constexpr std::size_t kLongestFile = 4096;

// The digit check comes first because from_chars alone would accept a minus sign, or "80x" by
// stopping at the x. A number too big for long is reported by from_chars and refused. `value` may
// have changed even when the result is false.
bool Number(const std::string& text, long low, long high, long& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    return parsed.ec == std::errc() && value >= low && value <= high;
}

// Values are stored without escaping, so a line end inside one would start a new field: a device
// of "x\npid=1" would replace the PID.
bool Clean(const std::string& value) {
    for (const char c : value)
        if (c == '\n' || c == '\r' || c == '\0') return false;
    return true;
}

// An empty runtime folder must stay empty here, or the result would be the absolute path
// /tervolt/mqtt.
std::string UserFolder() {
    const std::string runtime = RuntimeFolder();
    return runtime.empty() ? std::string() : runtime + "/tervolt/mqtt";
}

std::string SystemdFolder() {
    const char* dir = std::getenv("RUNTIME_DIRECTORY");
    if (dir == nullptr || dir[0] != '/') return {};
    // systemd lists several folders with ':' when the unit names several.
    const std::string all = dir;
    // Without a colon, find gives npos and substr keeps the whole string: "/run/a:/run/b" gives
    // "/run/a", and "/run/a" stays as it is.
    return all.substr(0, all.find(':'));
}

// The process still runs and is a bridge, not a later process that got its PID.
bool LiveBridge(pid_t pid) {
    // Signal 0 only tests whether the process exists; EPERM means it does, but under another user.
    // PIDs of 0 and below are stopped first, since kill takes them for process groups.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    // The kernel cuts comm to 15 characters, so a longer program name could not be compared whole
    // here.
    return name == "tervoltd";
}

}  // namespace

std::string FormatAnnouncement(const BridgeAnnouncement& a) {
    std::ostringstream out;
    out << "pid=" << a.pid << "\ndevice=" << a.device << "\nport=" << a.port << "\n";
    if (a.mqtt)
        out << "broker_host=" << a.brokerHost << "\nbroker_port=" << a.brokerPort
            << "\ntls=" << (a.tls ? 1 : 0) << "\nbase_topic=" << a.baseTopic << "\n";
    out << "bus=" << a.bus << "\n";
    if (!a.web.empty()) out << "web=" << a.web << "\n";
    return out.str();
}

// The result is built in a local and assigned last, so `announcement` is untouched on failure.
// Unknown keys are ignored.
bool ParseAnnouncement(const std::string& text, BridgeAnnouncement& announcement,
                       std::string* why) {
    const auto fail = [why](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    std::map<std::string, std::string> fields;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::size_t equals = line.find('=');
        // The split is at the first equals sign, so "base_topic=a=b" gives "a=b". When a key
        // appears twice, the last one wins.
        if (equals == std::string::npos) continue;
        fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    // operator[] adds an empty entry for a missing key. That does no harm for these four, but a
    // broker key looked up this way here would spoil the count below.
    for (const char* key : {"pid", "device", "port", "bus"})
        if (fields[key].empty()) return fail(std::string("no ") + key);
    BridgeAnnouncement a;
    long pid = 0;
    if (!Number(fields["pid"], 1, INT_MAX, pid))
        return fail("pid " + fields["pid"] + " is no process number");
    a.pid = static_cast<pid_t>(pid);
    a.device = fields["device"];
    a.port = fields["port"];
    a.bus = fields["bus"];

    // The broker as a whole or not at all: a part of it would name a wrong broker.
    const char* const brokerKeys[] = {"broker_host", "broker_port", "tls", "base_topic"};
    // Counts keys present, even with empty values: a lone "tls=" gives 1, turns `mqtt` on and then
    // fails for want of broker_host.
    std::size_t given = 0;
    for (const char* key : brokerKeys) given += fields.count(key);
    a.mqtt = given != 0;
    if (a.mqtt) {
        for (const char* key : brokerKeys)
            if (fields[key].empty()) return fail(std::string("no ") + key + " beside the others");
        long port = 0, tls = 0;
        if (!Number(fields["broker_port"], 1, 65535, port))
            return fail("broker_port " + fields["broker_port"] + " is no port (1 to 65535)");
        if (!Number(fields["tls"], 0, 1, tls))
            return fail("tls " + fields["tls"] + " is not 0 or 1");
        a.brokerHost = fields["broker_host"];
        a.brokerPort = static_cast<int>(port);
        a.tls = tls == 1;
        a.baseTopic = fields["base_topic"];
    }

    if (const auto web = fields.find("web"); web != fields.end()) {
        // Shown to the user as a link: an http or https URL with something after the scheme,
        // and nothing that would end it early.
        const std::string& url = web->second;
        const std::size_t scheme = url.rfind("http://", 0) == 0    ? 7
                                   : url.rfind("https://", 0) == 0 ? 8
                                                                   : 0;
        // The cast keeps bytes above 0x7f from turning negative where char is signed, so UTF-8
        // text is not taken for control characters.
        const bool plain = std::none_of(url.begin(), url.end(), [](char c) {
            return static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
        });
        if (scheme == 0 || url.size() == scheme || !plain)
            return fail("web \"" + url + "\" is no http:// or https:// address");
        a.web = url;
    }
    announcement = a;
    return true;
}

std::string AnnouncedBrokerUrl(const BridgeAnnouncement& a) {
    if (!a.mqtt) return {};
    std::string text = a.tls ? "mqtts://" : "mqtt://";
    // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart
    // from the port's: "::1" becomes "[::1]".
    text += a.brokerHost.find(':') != std::string::npos ? "[" + a.brokerHost + "]" : a.brokerHost;
    if (a.brokerPort != 0 && a.brokerPort != (a.tls ? 8883 : 1883))
        text += ":" + std::to_string(a.brokerPort);
    return text + "/" + a.baseTopic + "/" + a.bus;
}

std::string BridgeAnnounceFolder(std::string& error) {
    if (const std::string systemd = SystemdFolder(); !systemd.empty()) return systemd;
    // Creating a file in a folder takes both write and search permission on it.
    if (::access(kBridgeSystemFolder, W_OK | X_OK) == 0) return kBridgeSystemFolder;
    const std::string user = UserFolder();
    if (user.empty()) {
        error = "no runtime folder for this user";
        return {};
    }
    std::error_code ec;
    fs::create_directories(user, ec);
    if (ec) {
        error = user + ": " + ec.message();
        return {};
    }
    return user;
}

// Under systemd the first folder may be /run/tervoltd itself; the duplicate is dropped so that it
// is scanned once.
std::vector<std::string> BridgeAnnounceFolders() {
    std::vector<std::string> folders;
    for (const std::string& folder :
         {SystemdFolder(), std::string(kBridgeSystemFolder), UserFolder()})
        if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    return folders;
}

bool BridgeAnnounce::Write(const BridgeAnnouncement& announcement, std::string& error) {
    for (const std::string* value :
         {&announcement.device, &announcement.port, &announcement.brokerHost,
          &announcement.baseTopic, &announcement.bus, &announcement.web})
        if (!Clean(*value)) {
            error = "a line end in \"" + *value + "\"";
            return false;
        }
    // What readers would refuse is not written: they would take the port for one that no
    // service announced.
    {
        BridgeAnnouncement back;
        std::string why;
        if (!ParseAnnouncement(FormatAnnouncement(announcement), back, &why)) {
            error = "the announcement would not read back: " + why;
            return false;
        }
    }
    const std::string folder = BridgeAnnounceFolder(error);
    if (folder.empty()) return false;
    const std::string path = folder + "/" + announcement.bus + kSuffix;
    // Another live bridge's file stays as it is: it tells the truth about that bridge.
    {
        std::ifstream in(path);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        BridgeAnnouncement current;
        // The write goes on in three cases: nothing there parses, the file is our own from an
        // earlier Write, or its bridge is gone.
        if (ParseAnnouncement(text, current) && current.pid != ::getpid() &&
            LiveBridge(current.pid)) {
            error = path + " belongs to the tervoltd with pid " + std::to_string(current.pid) +
                    ", which still runs; left as it is";
            return false;
        }
    }
    // It lies in the target's folder because rename cannot cross file systems, and the PID keeps
    // two processes from sharing one temporary file.
    const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = temporary + ": " + std::strerror(errno);
        return false;
    }
    // Readable by every user whatever the umask: it tells them where the bus is.
    ::fchmod(fd, 0644);
    const std::string text = FormatAnnouncement(announcement);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Kept now because close may change errno before the message is built.
    const int writeError = errno;
    ::close(fd);
    // The rename replaces the old file in one step, so a reader sees either the old text or the
    // whole new one.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(written ? errno : writeError);
        ::unlink(temporary.c_str());
        return false;
    }
    m_path = path;
    return true;
}

void BridgeAnnounce::Remove() {
    if (m_path.empty()) return;
    // Another bridge of the same bus name may have written it since; that one stays.
    std::ifstream in(m_path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    BridgeAnnouncement current;
    if (ParseAnnouncement(text, current) && current.pid == ::getpid()) ::unlink(m_path.c_str());
    // Cleared whether or not the file was deleted, so the destructor does nothing after an
    // explicit Remove.
    m_path.clear();
}

std::string DeviceBehind(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::optional<BridgeAnnouncement> FindBridgeFor(const std::string& device, pid_t holder) {
    // Both sides are resolved before comparing, so a by-id link and the /dev/ttyUSB0 it leads to
    // count as the same device.
    const std::string wanted = DeviceBehind(device);
    for (const std::string& folder : BridgeAnnounceFolders()) {
        std::error_code ec;
        // A folder that cannot be opened sets `ec` and yields no entries, and the search moves on
        // to the next one.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& path = it->path();
            if (path.extension() != kSuffix || !it->is_regular_file(ec)) continue;
            std::ifstream in(path);
            std::string text(kLongestFile, '\0');
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            text.resize(static_cast<std::size_t>(in.gcount()));
            BridgeAnnouncement a;
            if (!ParseAnnouncement(text, a)) continue;
            if (DeviceBehind(a.device) != wanted) continue;
            if (holder != 0 && a.pid != holder) continue;
            // Tested last, as it needs a /proc read. The file of a dead bridge is passed over, not
            // deleted.
            if (!LiveBridge(a.pid)) continue;
            return a;
        }
    }
    return std::nullopt;
}
