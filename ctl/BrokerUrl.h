#pragma once
// Where a bus served by tervoltd is reached: mqtt://[USER@]HOST[:PORT]/BASE/BUS, or
// mqtts:// for TLS. The last path level is the bus name, the levels before it the base topic,
// as the bridge's configuration has them. A password never appears here.
#include <string>

struct BrokerUrl {
    bool tls = false;
    std::string user;  // empty: no login
    std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
    int port = 0;      // 0: 1883, or 8883 with TLS
    std::string base;  // "tervolt", or several levels "plant/hall-2"
    std::string bus;

    int Port() const { return port != 0 ? port : (tls ? 8883 : 1883); }
    // "<base>/<bus>", the prefix of every topic of the bus.
    std::string Prefix() const { return base + "/" + bus; }
};

// Reads `text`; false with a reason that names the part at fault.
bool ParseBrokerUrl(const std::string& text, BrokerUrl& url, std::string& error);

// The URL that ParseBrokerUrl reads back to `url` (the port only when it is not the default).
std::string FormatBrokerUrl(const BrokerUrl& url);
