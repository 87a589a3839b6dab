#pragma once
// While tervoltd holds a serial port, it says so in a small file, so that a program that
// finds the port busy can tell the user which bridge holds it and how to reach the same bus:
// through the broker, through the web face, or both. The file holds no secret: the device, the
// broker's host and port, the base topic, the bus name and the web face's address.
//
// The folder: $RUNTIME_DIRECTORY when systemd sets it (the unit's RuntimeDirectory=, which is
// /run/tervoltd, readable by every user); else /run/tervoltd when it exists and the
// bridge may write there; else <the user's runtime folder>/tervolt/mqtt, which only that user
// can read. One file per bus, <bus>.announce, written when the bridge starts and removed when
// it stops; one left by a bridge that was killed is recognised as such and ignored.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

constexpr const char* kBridgeSystemFolder = "/run/tervoltd";

struct BridgeAnnouncement {
    pid_t pid = 0;
    std::string device;  // the device the bridge opens, symbolic links resolved where possible
    std::string port;    // as its configuration names it: "COM1", "/dev/serial/by-id/..."
    // brokerHost to baseTopic: the MQTT face's broker, meaningful only with `mqtt`.
    std::string brokerHost;
    int brokerPort = 0;
    bool tls = false;
    std::string baseTopic;
    std::string bus;
    // Last, and `mqtt` true unless said, so that an initialiser that lists the fields up to
    // `bus` (from when the file held the broker only) keeps its meaning; both have default
    // member initialisers, which keeps -Wmissing-field-initializers quiet there.
    bool mqtt = true;   // false: no MQTT face, the broker fields above say nothing
    std::string web{};  // the web face's base URL, "http://127.0.0.1:8080/"; empty: none
};

// The broker fields are written as a group, and only with `mqtt`; `web` only when set.
std::string FormatAnnouncement(const BridgeAnnouncement& announcement);
// False when `text` lacks pid, device, port or bus, has only some of the broker fields, or
// holds a bad value; `why` then names it. A file with neither broker nor web is a service that
// holds the port and announced no way to the bus.
bool ParseAnnouncement(const std::string& text, BridgeAnnouncement& announcement,
                       std::string* why = nullptr);

// The --broker URL of tervoltctl that reaches the announced bus (mqtt://HOST[:PORT]/BASE/BUS,
// mqtts:// with TLS, the port only when it is not the default); empty without `mqtt`. Here, not
// beside tervoltctl's URL parser, so that the panel can say it without linking MQTT.
std::string AnnouncedBrokerUrl(const BridgeAnnouncement& announcement);

// Where a bridge started now writes its file; empty with `error` when nowhere.
std::string BridgeAnnounceFolder(std::string& error);
// Where readers look, in order.
std::vector<std::string> BridgeAnnounceFolders();

// The file of a running bridge; removed by Remove or the destructor.
class BridgeAnnounce {
public:
    BridgeAnnounce() = default;
    ~BridgeAnnounce() { Remove(); }
    BridgeAnnounce(const BridgeAnnounce&) = delete;
    BridgeAnnounce& operator=(const BridgeAnnounce&) = delete;

    // Writes (atomically, readable by all) into BridgeAnnounceFolder(); false with `error`.
    bool Write(const BridgeAnnouncement& announcement, std::string& error);
    // Removes the file while it is still this process's.
    void Remove();
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The device `path` leads to (symbolic links resolved), or `path` itself when it leads nowhere.
std::string DeviceBehind(const std::string& path);

// The announcement of a live tervoltd whose device is `device`; with `holder` nonzero,
// only the one with that PID.
std::optional<BridgeAnnouncement> FindBridgeFor(const std::string& device, pid_t holder = 0);
