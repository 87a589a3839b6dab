/*
 * Checks the parsing of listener endpoints and networks, the dual-stack choice, network membership
 * and the text form of a peer. The tables feed text to a parser and compare the resulting fields
 * or expect a refusal, and the parser's reason string goes into the failure messages. Membership
 * and peer checks take a socket address, which a local helper builds with inet_pton and not with
 * the parsers under test.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "service/net/Endpoints.h"

namespace {

sockaddr_storage Address(const char* text, int port = 1) {
    sockaddr_storage address{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
    } else if (inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    }
    return address;
}

TEST(Endpoints, ParsesWhatAListenerNeedsAndRefusesTheRest) {
    struct Case {
        const char* text;
        const char* shown;  // nullptr: refused
        bool loopback;
    };
    // Port 65536 is one past the 16-bit range, and 0 is refused too. An IPv6 address needs its
    // brackets and a colon before the port.
    for (const Case& c : {
             Case{"127.0.0.1:502", "127.0.0.1:502", true},
             Case{" 0.0.0.0:1502 ", "0.0.0.0:1502", false},
             Case{"[::1]:502", "[::1]:502", true},
             Case{"[::]:502", "[::]:502", false},
             Case{"127.0.0.1", nullptr, false},
             Case{"127.0.0.1:0", nullptr, false},
             Case{"127.0.0.1:65536", nullptr, false},
             Case{"::1:502", nullptr, false},
             Case{"[::1]502", nullptr, false},
             Case{"localhost:502", nullptr, false},
             Case{"127.0.0.1:5x", nullptr, false},
         }) {
        std::string why;
        const std::optional<Endpoint> endpoint = ParseEndpoint(c.text, why);
        if (c.shown == nullptr) {
            EXPECT_FALSE(endpoint) << c.text;
            EXPECT_FALSE(why.empty()) << c.text;
            continue;
        }
        ASSERT_TRUE(endpoint) << c.text << ": " << why;
        EXPECT_EQ(endpoint->Text(), c.shown);
        EXPECT_EQ(endpoint->loopback, c.loopback) << c.text;
    }
    std::vector<Endpoint> list;
    std::string why;
    // Each entry is valid by itself, so the refusal has to come from the repeat.
    EXPECT_FALSE(ParseEndpoints("127.0.0.1:502, 127.0.0.1:502", list, why));
    EXPECT_NE(why.find("twice"), std::string::npos) << why;
}

TEST(Endpoints, TheIpv6WildcardTakesIpv4UnlessAnIpv4ListenerSharesItsPort) {
    struct Case {
        const char* list;
        std::vector<bool> dualStack;  // of each endpoint, in order
    };
    for (const Case& c : {
             Case{"[::]:502", {true}},
             Case{"[::1]:502, [fd00::5]:502", {false, false}},
             Case{"0.0.0.0:502", {false}},
             Case{"[::]:502, 127.0.0.1:502", {false, false}},
             Case{"0.0.0.0:502, [::]:502", {false, false}},
             Case{"127.0.0.1:1502, [::]:502", {false, true}},
             Case{"[::]:502, [::1]:1502", {true, false}},
         }) {
        std::vector<Endpoint> list;
        std::string why;
        ASSERT_TRUE(ParseEndpoints(c.list, list, why)) << c.list << ": " << why;
        std::vector<bool> dualStack;
        for (const Endpoint& endpoint : list) dualStack.push_back(endpoint.dualStack);
        EXPECT_EQ(dualStack, c.dualStack) << c.list;
    }
}

TEST(Endpoints, NetworksLetInWhatTheyHold) {
    struct Case {
        const char* network;
        const char* address;
        bool inside;
    };
    for (const Case& c : {
             Case{"10.0.0.0/8", "10.200.3.4", true},
             Case{"10.0.0.0/8", "11.0.0.1", false},
             Case{"10.0.0.7", "10.0.0.7", true},
             Case{"10.0.0.7", "10.0.0.8", false},
             Case{"192.168.1.0/25", "192.168.1.127", true},
             Case{"192.168.1.0/25", "192.168.1.128", false},
             Case{"0.0.0.0/0", "203.0.113.9", true},
             Case{"fd00::/8", "fd12::1", true},
             Case{"fd00::/8", "fe80::1", false},
             Case{"::1", "::1", true},
             // An IPv4 client on a v6 socket comes as a mapped address.
             Case{"10.0.0.0/8", "::ffff:10.1.2.3", true},
             Case{"fd00::/8", "10.1.2.3", false},
             // A network written mapped is the IPv4 one it names.
             Case{"::ffff:10.0.0.0/104", "10.1.2.3", true},
             Case{"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", true},
             Case{"::ffff:10.0.0.0/104", "11.1.2.3", false},
             Case{"::ffff:10.0.0.7", "10.0.0.7", true},
             Case{"::ffff:0:0/96", "203.0.113.9", true},
             Case{"::ffff:0:0/96", "fd00::1", false},
         }) {
        std::string why;
        const std::optional<Network> network = ParseNetwork(c.network, why);
        ASSERT_TRUE(network) << c.network << ": " << why;
        EXPECT_EQ(network->Contains(Address(c.address)), c.inside) << c.network << " " << c.address;
    }
    // The longest prefixes are 32 and 128. The mapped entry's /8 is shorter than the 96-bit mapped
    // prefix, so no IPv4 network corresponds to it.
    for (const char* bad : {"10.0.0.0/33", "fd00::/129", "10.0.0.0/", "plc.lan", "10.0.0.0/-1",
                            "::ffff:10.0.0.0/8"}) {
        std::string why;
        EXPECT_FALSE(ParseNetwork(bad, why)) << bad;
    }
    // A mapped peer is shown as plain IPv4; a real IPv6 peer gets brackets that set the port
    // apart.
    EXPECT_EQ(PeerText(Address("::ffff:10.1.2.3", 50122)), "10.1.2.3:50122");
    EXPECT_EQ(PeerText(Address("fd00::1", 502)), "[fd00::1]:502");
}

}  // namespace
