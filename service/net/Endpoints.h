#pragma once
// Where a listening face listens and whom it lets in: "HOST:PORT" and "[V6]:PORT" endpoints,
// addresses and networks ("10.0.0.0/8", "fd00::/8"), parsed and matched without a lookup.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Endpoint {
    std::string host;  // a numeric address, as written
    int port = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
    bool loopback = false;
    // "[::]:PORT" takes IPv4 clients too (they come as v4-mapped addresses), unless an IPv4
    // address on the same port is listed beside it: then each family has its own listener.
    bool dualStack = false;
    std::string Text() const;  // "127.0.0.1:502", "[::1]:502"
};

// "127.0.0.1:502", "[::1]:1502", "0.0.0.0:502"; a host name is refused (a service must not
// hang on a name lookup at start, and a name may mean another address tomorrow).
std::optional<Endpoint> ParseEndpoint(const std::string& text, std::string& why);
// Several, separated by commas.
bool ParseEndpoints(const std::string& text, std::vector<Endpoint>& out, std::string& why);

struct Network {
    int family = AF_INET;
    std::array<std::uint8_t, 16> bytes{};
    int prefix = 32;
    std::string text;
    bool Contains(const sockaddr_storage& address) const;
};
// "10.0.0.7", "10.0.0.0/8", "::1", "fd00::/8". A v4-mapped one ("::ffff:10.0.0.0/104") is
// the IPv4 network it names, as the clients it should match are seen as IPv4.
std::optional<Network> ParseNetwork(const std::string& text, std::string& why);
bool ParseNetworks(const std::string& text, std::vector<Network>& out, std::string& why);
bool AllowedBy(const std::vector<Network>& networks, const sockaddr_storage& address);
// "10.0.0.7:50122" or "[fd00::1]:50122", for logs and command sources.
std::string PeerText(const sockaddr_storage& address);
