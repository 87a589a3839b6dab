// The bridge as systemd's Type=notify service sees it: READY=1 only once the configuration is
// loaded and the line tried, watchdog pings while it runs, STOPPING=1 at the end; a bad
// configuration never says ready. The notify socket is the test's own.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/service/MqttFixture.h"
#include "tests/support/PseudoTerminal.h"

namespace {

class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : m_path(path) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (m_fd < 0 || path.size() >= sizeof address.sun_path) return;
        path.copy(address.sun_path, path.size());
        if (bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~NotifySocket() {
        if (m_fd >= 0) close(m_fd);
        unlink(m_path.c_str());
    }
    bool IsOpen() const { return m_fd >= 0; }
    // The next datagram, or nothing when none came within `timeout`.
    std::optional<std::string> Next(std::chrono::milliseconds timeout) {
        pollfd fd{m_fd, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buffer[512];
        const ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
        if (got < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(got));
    }

private:
    std::string m_path;
    int m_fd = -1;
};

std::string Config(const std::string& port, const std::string& extra = "") {
    return "[serial]\nport = " + port + "\naddresses = 1\nbus = hall\n" + extra +
           "[mqtt]\nhost = 127.0.0.1\nport = " + std::to_string(FreeTcpPort()) +
           "\n[homeassistant]\ndiscovery = off\n";
}

TEST(ServiceNotify, ReadyAfterTheLineIsTriedThenWatchdogPingsAndStopping) {
    TempDir dir;
    PseudoTerminal line;
    ASSERT_TRUE(line.IsOpen());
    NotifySocket notify(dir.Path() + "/notify");
    ASSERT_TRUE(notify.IsOpen());
    const std::string ini = dir.Write("bus.ini", Config(line.SlaveName()));
    const std::string log = dir.Path() + "/bridge.log";
    Child bridge;
    // A watchdog of 400 ms: a ping at least every 100 ms.
    ASSERT_TRUE(bridge.Start({TERVOLTD, "--config", ini},
                             {{"NOTIFY_SOCKET", dir.Path() + "/notify"},
                              {"WATCHDOG_USEC", "400000"},
                              {"JOURNAL_STREAM", ""}},
                             log));
    const auto readLog = [&] {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    EXPECT_EQ(notify.Next(kWait), "READY=1");
    // Not before the line was tried (here: opened); the broker is not there, which is no
    // reason to fail the start: the bridge keeps trying it.
    EXPECT_NE(readLog().find("serial line open: " + line.SlaveName()), std::string::npos)
        << readLog();
    for (int ping = 0; ping < 3; ++ping) EXPECT_EQ(notify.Next(kWait), "WATCHDOG=1") << ping;
    bridge.Signal(SIGTERM);
    std::optional<std::string> last;
    while (const auto message = notify.Next(kWait)) {
        last = message;
        if (*message != "WATCHDOG=1") break;
    }
    EXPECT_EQ(last, "STOPPING=1");
    const auto status = bridge.Wait(kWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readLog();
}

TEST(ServiceNotify, ABadStartNeverSaysReadyAndNoWatchdogUnasked) {
    TempDir dir;
    PseudoTerminal line;
    ASSERT_TRUE(line.IsOpen());
    struct Case {
        const char* what;
        std::string config;
        std::map<std::string, std::string> env;
        int status;
        std::vector<std::string> messages;  // what the socket gets before the end
    };
    const Case cases[] = {
        {"a bad configuration", Config(line.SlaveName(), "colour = red\n"), {}, 2, {}},
        {"no watchdog asked", Config(line.SlaveName()), {}, 0, {"READY=1", "STOPPING=1"}},
        // A child that inherited the watchdog of its parent does not ping for it.
        {"another process's watchdog",
         Config(line.SlaveName()),
         {{"WATCHDOG_USEC", "400000"}, {"WATCHDOG_PID", "1"}},
         0,
         {"READY=1", "STOPPING=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NotifySocket notify(dir.Path() + "/notify");
        ASSERT_TRUE(notify.IsOpen());
        std::map<std::string, std::string> env = c.env;
        env["NOTIFY_SOCKET"] = dir.Path() + "/notify";
        env["JOURNAL_STREAM"] = "";
        if (!env.count("WATCHDOG_USEC")) env["WATCHDOG_USEC"] = "";
        Child bridge;
        ASSERT_TRUE(bridge.Start({TERVOLTD, "--config", dir.Write("bus.ini", c.config)}, env,
                                 dir.Path() + "/bridge.log"));
        std::vector<std::string> got;
        if (c.status == 0) {
            // Runs until told to stop, a while after it said ready.
            const auto ready = notify.Next(kWait);
            if (ready) got.push_back(*ready);
            if (const auto early = notify.Next(std::chrono::milliseconds(300)))
                got.push_back(*early);
            bridge.Signal(SIGTERM);
        }
        const auto status = bridge.Wait(kWait);
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.status);
        while (const auto message = notify.Next(std::chrono::milliseconds(0)))
            got.push_back(*message);
        EXPECT_EQ(got, c.messages);
    }
}

}  // namespace
