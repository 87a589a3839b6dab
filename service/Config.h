#pragma once
// The service's configuration file (INI): [serial] for the line, a section per face,
// [interlock], [log]. Every key is checked: an unknown section or key, a bad
// value or a missing required key is an error naming the file and its line.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "link/BusVocabulary.h"
#include "serial/PortOpen.h"
#include "service/Log.h"
#include "service/core/Interlocks.h"
#include "service/net/Endpoints.h"
#include "startup/PasswordFile.h"  // the password_file named here is read as tervoltctl reads its own

struct ServiceConfig {
    // [serial]
    std::string port;                     // "COMn" or a device path
    std::vector<std::uint8_t> addresses;  // boards on the bus, in polling order
    std::string bus;  // name in topics and ids; required with discovery, else from the port
    std::string namesFile = "name.txt";  // channel captions, relative to the working folder
    int pollInterval = 100;              // ms between two status polls of one board
    int maxStateAge = 1000;  // ms: each board is polled at least this often, whatever waits
    // Quiet time after a reply before the next request, in microseconds.
    long quietGapUs = std::chrono::round<std::chrono::microseconds>(kQuietGap).count();

    // [mqtt], the MQTT face: present or not.
    bool mqttFace = false;
    bool mqttReadOnly = false;  // its commands are refused; it shows the bus
    std::string host = "localhost";
    int brokerPort = 0;    // 0: 1883, or 8883 with TLS
    std::string clientId;  // default "tervoltd-<host>-<bus>"
    std::string username;
    std::string passwordFile;
    int keepalive = 30;
    std::string baseTopic = "tervolt";
    // Answers to requests go only to topics below this; "<base>/<bus>/response/" by default.
    std::string responsePrefix;
    std::string caFile;
    std::string caPath;
    std::string certFile;
    std::string keyFile;

    // [homeassistant]
    bool discovery = true;
    std::string discoveryPrefix = "homeassistant";

    // [modbus], the Modbus TCP face: present or not.
    bool modbusFace = false;
    std::vector<Endpoint> modbusListen;  // default 127.0.0.1:502
    std::vector<Network> modbusAllowFrom;
    bool modbusReadOnly = false;
    bool modbusOpen = false;  // listening wider than loopback without allow_from is meant
    std::optional<std::uint8_t> modbusDefaultUnit;
    int modbusStaleAfter = 3;
    int modbusWriteTimeoutMs = 400;
    int modbusMaxClients = 16;
    int modbusIdleTimeoutS = 60;

    // [http], the web page and HTTP API: present or not.
    bool httpFace = false;
    std::optional<Endpoint> httpListen;  // default 127.0.0.1:8080
    bool httpReadOnly = false;
    std::string httpPasswordFile;  // "user:hash" lines; every request needs credentials then
    std::string httpCertFile;      // with httpKeyFile: TLS
    std::string httpKeyFile;
    int httpMaxClients = 256;
    int httpEventBufferKiB = 64;   // unread events an event stream may hold before it is dropped
    int httpRequestTimeoutS = 10;  // a request must be whole within this
    // Host names served besides the listener's own address (and "localhost" on loopback): a
    // request to any other name is refused.
    std::vector<std::string> httpServerNames;
    std::vector<Network> httpTrustedProxies;  // their X-Forwarded-Host counts

    // [interlock]
    InterlockSettings interlock;
    std::vector<int> interlockLines;  // where each group is, for errors

    // [log]
    LogLevel logLevel = LogLevel::Info;

    // Not from the file: this machine's name, for the default client id and the status holder.
    std::string hostName;

    // Where each setting stands, for errors and warnings about it: the file, the line of each
    // "section.key" (its first), and of each "[section]" (its first).
    std::string file;
    std::map<std::string, int> keyLines;
    std::map<std::string, int> sectionLines;
    // The line of the key or, when it is not set, of its section; 0 when neither is in the file.
    int LineOf(const std::string& section, const std::string& key = "") const;
    // "FILE:LINE: " for the key (as LineOf), "FILE: " when neither is in the file; empty for a
    // configuration that was not read from a file.
    std::string Where(const std::string& section, const std::string& key = "") const;

    // The web face's address for people and other machines ("https://plc1:8443/"): this
    // machine's name where it listens on every address; empty without [http].
    std::string WebAddress() const;

    bool Tls() const { return !caFile.empty() || !caPath.empty(); }
    int BrokerPort() const { return brokerPort != 0 ? brokerPort : (Tls() ? 8883 : 1883); }
};

struct ConfigError {
    std::string file;
    int line = 0;  // 0: the error is not on one line (a missing key)
    std::string message;
    std::string Text() const;
};

// Reads and checks the file; on failure returns nothing and fills `error`.
std::optional<ServiceConfig> LoadConfig(const std::string& path, ConfigError& error);

// What the run needs from the file system, checked before it starts: the TLS files and folder
// must be there and readable (errors); a missing channel name file is a warning, since
// discovery then names every relay "Channel n", and so is a TLS key that any user may read.
// Settings that stand but do nothing are warnings too: an [interlock] without a group, a
// [homeassistant] without the MQTT face that does the discovery. Each names FILE:LINE.
struct FileCheck {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    void Add(const FileCheck& more);
};
FileCheck CheckFiles(const ServiceConfig& config);

// The serial port, without opening it (an open may reset a board, and the service may hold
// it): a port that is absent now is a warning, since it may be plugged in later; one that is
// there but not a character device, or that this user may not read and write, is an error
// that says why and what to do (advice for `who`).
FileCheck CheckPort(const ServiceConfig& config, AdviceFor who);

// What the checking user may bind: CAP_NET_BIND_SERVICE in the effective set, or ports from
// net.ipv4.ip_unprivileged_port_start on.
struct BindPrivilege {
    bool capability = false;
    int unprivilegedStart = 1024;
};
// This process's, from /proc/self/status (CapEff) and /proc/sys.
BindPrivilege BindPrivilegeOfThisProcess();
// A listening face's port that `privilege` may not bind is a warning: the check's user cannot
// start the service that way (the unit gives the capability).
FileCheck CheckListenPorts(const ServiceConfig& config, const BindPrivilege& privilege);

// "tervoltd-<host>-<bus>", the host name reduced to [A-Za-z0-9_.-].
std::string DefaultClientId(const std::string& host, const std::string& bus);
// gethostname(), or "localhost" when it fails.
std::string ThisHostName();
