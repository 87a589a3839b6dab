// Reaching the broker by name: every address the name gives is tried in order, and a name
// server that does not answer never stalls the bus. The bridge runs in a mount namespace of
// its own, with a hosts file or a resolver configuration of the test's.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/ctl/Program.h"
#include "tests/service/MqttFixture.h"

using namespace std::chrono_literals;

namespace {

// Whether this machine lets the test bind a file over one of /etc in a namespace of its own.
bool CanBindOverEtc(const TempDir& dir) {
    const std::string probe = dir.Write("probe", "x\n");
    return std::system(
               ("/usr/bin/unshare -m sh -c 'mount --bind " + probe + " /etc/hosts' >/dev/null 2>&1")
                   .c_str()) == 0;
}

std::vector<std::string> WithFileOver(const std::string& file, const std::string& over) {
    return {"/usr/bin/unshare",
            "-m",
            "sh",
            "-c",
            "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
            "sh",
            file,
            over};
}

// A name server of the test's own on 127.0.0.1 that takes every question and answers none.
class SilentNameServer {
public:
    SilentNameServer() : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~SilentNameServer() { close(m_fd); }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;
    bool Bound() const { return m_bound; }

private:
    int m_fd;
    bool m_bound = false;
};

class BrokerReach : public ::testing::Test {
protected:
    void SetUp() override {
        if (!CanBindOverEtc(m_dir)) GTEST_SKIP() << "no mount namespaces here (needs root)";
        ASSERT_TRUE(m_broker.Start());  // on 127.0.0.1 only
        ASSERT_TRUE(m_board.Plug());
    }
    std::string Config(const std::string& host) const {
        return "[serial]\nport = COM9\naddresses = 1\nbus = reach\n[mqtt]\nhost = " + host +
               "\nport = " + std::to_string(m_broker.Port()) +
               "\n[homeassistant]\ndiscovery = off\n[log]\nlevel = debug\n";
    }
    TempDir m_dir;
    Broker m_broker{m_dir};
    PtyBoard m_board{m_dir.Path() + "/cfg/tervolt/ports", 9, {1}};
};

TEST_F(BrokerReach, LocalhostReachesABrokerOnIpv4WhenTheNameGivesIpv6First) {
    // Debian's hosts file names ::1 localhost too; a broker listening on IPv4 alone must still
    // be found, as mosquitto_sub finds it.
    const std::string hosts = m_dir.Write("hosts", "::1 localhost\n127.0.0.1 localhost\n");
    BridgeRun bridge(m_dir, Config("localhost"));
    bridge.RunThrough(WithFileOver(hosts, "/etc/hosts"));
    ASSERT_TRUE(bridge.Start());
    Probe probe(m_broker.Port());
    EXPECT_TRUE(probe.WaitFor("tervolt/reach/1/availability", "online")) << bridge.Log();
    EXPECT_TRUE(bridge.WaitForLog("connected to the broker localhost")) << bridge.Log();
    // ::1 came first and refused; 127.0.0.1 answered.
    EXPECT_NE(bridge.Log().find("(127.0.0.1) to see who holds the bus"), std::string::npos)
        << bridge.Log();
    EXPECT_EQ(bridge.Terminate(), 0);
}

TEST_F(BrokerReach, ANameServerThatNeverAnswersDoesNotStallTheBus) {
    const SilentNameServer silent;
    if (!silent.Bound()) GTEST_SKIP() << "port 53 on 127.0.0.1 is taken";
    const std::string resolv = m_dir.Write("resolv.conf", "nameserver 127.0.0.1\n");
    BridgeRun bridge(m_dir, Config("broker.tervolt-test"));
    bridge.RunThrough(WithFileOver(resolv, "/etc/resolv.conf"));
    ASSERT_TRUE(bridge.Start());
    ASSERT_TRUE(bridge.WaitForLog("serial line open")) << bridge.Log();
    // The board is polled every 100 ms while the name is being looked up.
    const std::size_t before = m_board.FrameCount();
    WaitUntil([] { return false; }, 3000ms);
    const std::size_t polls = m_board.FrameCount() - before;
    EXPECT_GE(polls, 25u) << bridge.Log();
    // A stop is answered at once, lookup or not.
    const auto asked = TestClock::now();
    EXPECT_EQ(bridge.Terminate(), 0);
    EXPECT_LT(TestClock::now() - asked, 2s) << bridge.Log();
}

TEST_F(BrokerReach, TervoltctlReachesTheBrokerByEachAddressAndAnswersASignalWhileItLooksUp) {
    BridgeRun bridge(m_dir, Config("127.0.0.1"));
    ASSERT_TRUE(bridge.Start());
    Probe probe(m_broker.Port());
    ASSERT_TRUE(probe.WaitFor("tervolt/reach/1/availability", "online")) << bridge.Log();
    const std::string port = std::to_string(m_broker.Port());
    {
        // localhost is ::1 first here; the broker listens on 127.0.0.1 alone.
        const std::string hosts = m_dir.Write("hosts", "::1 localhost\n127.0.0.1 localhost\n");
        std::vector<std::string> args = WithFileOver(hosts, "/etc/hosts");
        args.erase(args.begin());
        args.insert(args.end(), {TERVOLTCTL, "--broker",
                                 "mqtt://localhost:" + port + "/tervolt/reach", "on", "5"});
        Program ctl("/usr/bin/unshare", args);
        EXPECT_EQ(ctl.Wait(30s), 0) << ctl.err;
        EXPECT_TRUE(probe.WaitFor("tervolt/reach/1/relay/5/state", "ON"));
    }
    {
        // A name server that never answers: Ctrl+C ends the wait at once with 130.
        const SilentNameServer silent;
        if (!silent.Bound()) GTEST_SKIP() << "port 53 on 127.0.0.1 is taken";
        const std::string resolv = m_dir.Write("resolv.conf", "nameserver 127.0.0.1\n");
        std::vector<std::string> args = WithFileOver(resolv, "/etc/resolv.conf");
        args.erase(args.begin());
        args.insert(args.end(),
                    {TERVOLTCTL, "--broker",
                     "mqtt://broker.tervolt-test:" + port + "/tervolt/reach", "on", "6"});
        Program ctl("/usr/bin/unshare", args);
        // Asked to stop once it waits for the name (the namespace and the program take a moment).
        WaitUntil([] { return false; }, 1000ms);
        const auto asked = TestClock::now();
        ctl.Signal(SIGINT);
        EXPECT_EQ(ctl.Wait(10s), 130) << ctl.err;
        EXPECT_LT(TestClock::now() - asked, 1s);
        EXPECT_NE(ctl.err.find("interrupted"), std::string::npos) << ctl.err;
    }
    EXPECT_EQ(bridge.Terminate(), 0);
}

}  // namespace
