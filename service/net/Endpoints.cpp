/*
 * Turns configured text into socket addresses and network masks, and tests client addresses
 * against those masks. The parsers trim their input, accept numeric addresses only and explain a
 * refusal in `why`. The list parsers split at commas, stop at the first bad part and write `out`
 * only when the whole list is good. IPv4-mapped IPv6 addresses are reduced to plain IPv4 both when
 * a network is parsed and when a client is matched or printed, so the two sides compare in the
 * same family.
 */
#include "service/net/Endpoints.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace {

std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Empty parts are kept: an empty text gives one empty part and "a,,b" gives three parts, the
// middle one empty. The endpoint and network parsers then refuse such a part, so a stray comma is
// an error and not ignored. For the last part `comma` is npos, and substr cuts the huge length
// down to the end of the text.
std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(Trim(text.substr(start, comma - start)));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

// The whole text has to be the number: "502x" fails because parsing ends before the text does, and
// from_chars takes neither leading spaces nor a plus sign. `value` is written before the range is
// tested, so after a false return it may hold a number out of range.
bool ParseNumber(const std::string& text, int low, int high, int& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty() && value >= low &&
           value <= high;
}

// A v4-mapped v6 address (an IPv4 client on a v6 socket) as the v4 address it is.
sockaddr_storage Unmapped(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET6) return address;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return address;
    sockaddr_storage v4{};
    auto& in = reinterpret_cast<sockaddr_in&>(v4);
    in.sin_family = AF_INET;
    in.sin_port = v6.sin6_port;
    // The IPv4 address is the last 4 of the 16 bytes. It is already in network order, as is the
    // port, so both are copied without conversion.
    std::memcpy(&in.sin_addr, v6.sin6_addr.s6_addr + 12, 4);
    return v4;
}

}  // namespace

std::string Endpoint::Text() const {
    return (address.ss_family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<Endpoint> ParseEndpoint(const std::string& raw, std::string& why) {
    const std::string text = Trim(raw);
    std::string host;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // For "[::1]:502" the bracket closes at 4, the host is the 3 characters from 1 and the
        // port starts at 6. "[::1]" without a port is refused here, "[::1]:" by the port check
        // below.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            why = "\"" + text + "\" is not [ADDRESS]:PORT";
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        // First and last colon must be the same one. "::1:502" is refused because nothing tells
        // where the address ends and the port begins.
        if (colon == std::string::npos || text.find(':') != colon) {
            why = "\"" + text + "\" is not ADDRESS:PORT (an IPv6 address goes in brackets)";
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    Endpoint endpoint;
    endpoint.host = host;
    if (!ParseNumber(port, 1, 65535, endpoint.port)) {
        why = "\"" + port + "\" in \"" + text + "\" is not a port from 1 to 65535";
        return std::nullopt;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(endpoint.address);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(endpoint.address);
    // Both views lie over the same storage. inet_pton writes an address only when it succeeds, so
    // a failed IPv4 try leaves the storage zeroed for the IPv6 one.
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(endpoint.port));
        endpoint.length = sizeof(sockaddr_in);
        endpoint.loopback = (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(endpoint.port));
        endpoint.length = sizeof(sockaddr_in6);
        endpoint.loopback = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
        endpoint.dualStack = IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
    } else {
        why = "\"" + host +
              "\" is not a numeric IPv4 or IPv6 address (no names: 127.0.0.1, ::1, "
              "0.0.0.0 or this machine's address on the network the clients are on)";
        return std::nullopt;
    }
    return endpoint;
}

bool ParseEndpoints(const std::string& text, std::vector<Endpoint>& out, std::string& why) {
    std::vector<Endpoint> parsed;
    for (const std::string& part : SplitCommas(text)) {
        const std::optional<Endpoint> endpoint = ParseEndpoint(part, why);
        if (!endpoint) return false;
        for (const Endpoint& other : parsed) {
            if (other.Text() == endpoint->Text()) {
                why = endpoint->Text() + " is named twice";
                return false;
            }
        }
        parsed.push_back(*endpoint);
    }
    for (Endpoint& any : parsed) {
        if (!any.dualStack) continue;
        for (const Endpoint& other : parsed)
            if (other.address.ss_family == AF_INET && other.port == any.port) any.dualStack = false;
    }
    out = std::move(parsed);
    return true;
}

std::optional<Network> ParseNetwork(const std::string& raw, std::string& why) {
    const std::string text = Trim(raw);
    const std::size_t slash = text.find('/');
    const std::string host = text.substr(0, slash);
    Network network;
    network.text = text;
    if (inet_pton(AF_INET, host.c_str(), network.bytes.data()) == 1) {
        network.family = AF_INET;
        network.prefix = 32;
    } else if (inet_pton(AF_INET6, host.c_str(), network.bytes.data()) == 1) {
        network.family = AF_INET6;
        network.prefix = 128;
    } else {
        why = "\"" + text + "\" is not an address or a network (10.0.0.7, 10.0.0.0/8, fd00::/8)";
        return std::nullopt;
    }
    // The upper bound is passed by value, so it is still the family's full length (32 or 128)
    // while the same field receives the result. Without a slash that full length stays and the
    // network is a single address.
    if (slash != std::string::npos &&
        !ParseNumber(text.substr(slash + 1), 0, network.prefix, network.prefix)) {
        why = "\"" + text + "\" has a prefix length out of range";
        return std::nullopt;
    }
    in6_addr v6{};
    std::memcpy(v6.s6_addr, network.bytes.data(), sizeof v6.s6_addr);
    if (network.family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6)) {
        if (network.prefix < 96) {
            why = "\"" + text + "\" reaches beyond the IPv4-mapped addresses (::ffff:0:0/96)";
            return std::nullopt;
        }
        network.family = AF_INET;
        network.prefix -= 96;
        std::array<std::uint8_t, 16> v4{};
        std::memcpy(v4.data(), network.bytes.data() + 12, 4);
        network.bytes = v4;
    }
    return network;
}

bool ParseNetworks(const std::string& text, std::vector<Network>& out, std::string& why) {
    std::vector<Network> parsed;
    for (const std::string& part : SplitCommas(text)) {
        const std::optional<Network> network = ParseNetwork(part, why);
        if (!network) return false;
        parsed.push_back(*network);
    }
    out = std::move(parsed);
    return true;
}

bool Network::Contains(const sockaddr_storage& raw) const {
    const sockaddr_storage address = Unmapped(raw);
    if (address.ss_family != family) return false;
    const std::uint8_t* bytesOf =
        family == AF_INET ? reinterpret_cast<const std::uint8_t*>(
                                &reinterpret_cast<const sockaddr_in&>(address).sin_addr)
                          : reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr;
    int left = prefix;
    for (int i = 0; left > 0; ++i, left -= 8) {
        const std::uint8_t mask = left >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - left));
        if ((bytesOf[i] & mask) != (bytes[static_cast<std::size_t>(i)] & mask)) return false;
    }
    return true;
}

// An empty list allows nobody.
bool AllowedBy(const std::vector<Network>& networks, const sockaddr_storage& address) {
    for (const Network& network : networks)
        if (network.Contains(address)) return true;
    return false;
}

std::string PeerText(const sockaddr_storage& raw) {
    const sockaddr_storage address = Unmapped(raw);
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    return "?";
}
