// The service stalls (stopped with SIGSTOP, as a machine under load or a debugger would) while
// its clients give up: a Modbus client closes, an HTTP client times out, tervoltctl's request
// expires. Once the service runs again, none of their commands may reach the line. Real
// processes: mosquitto, tervoltd with all three faces, tervoltctl, and boards on a
// pseudo-terminal that record every frame.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "link/BusVocabulary.h"
#include "tests/ctl/Program.h"
#include "tests/service/MqttFixture.h"
#include "tests/service/http/HttpServiceFixture.h"

using namespace std::chrono_literals;

namespace {

constexpr unsigned kCom = 21;

class StalledService : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_dir.Path() + "/run");
        ::setenv("RUNTIME_DIRECTORY", (m_dir.Path() + "/run").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_dir.Path() + "/cfg").c_str(), 1);
        ::unsetenv("TERVOLT_BROKER");
        m_broker = std::make_unique<Broker>(m_dir);
        ASSERT_TRUE(m_broker->Start());
        m_board = std::make_unique<PtyBoard>(m_dir.Path() + "/cfg/tervolt/ports", kCom,
                                             std::vector<std::uint8_t>{1, 2});
        ASSERT_TRUE(m_board->Plug());
        m_modbusPort = FreeTcpPort();
        m_httpPort = FreeTcpPort();
        m_service = std::make_unique<BridgeRun>(
            m_dir, "[serial]\nport = COM" + std::to_string(kCom) +
                       "\naddresses = 1, 2\nbus = rig\n[mqtt]\nhost = 127.0.0.1\nport = " +
                       std::to_string(m_broker->Port()) +
                       "\n[homeassistant]\ndiscovery = off\n[modbus]\nlisten = 127.0.0.1:" +
                       std::to_string(m_modbusPort) + "\n[http]\nlisten = 127.0.0.1:" +
                       std::to_string(m_httpPort) + "\n[log]\nlevel = debug\n");
        ASSERT_TRUE(m_service->Start());
        Probe probe(m_broker->Port());
        ASSERT_TRUE(probe.WaitFor("tervolt/rig/2/availability", "online")) << m_service->Log();
    }
    void TearDown() override {
        if (m_stopped) ::kill(m_service->Pid(), SIGCONT);
        if (m_service) {
            EXPECT_EQ(m_service->Terminate(), 0) << m_service->Log();
        }
        m_service.reset();
        m_board.reset();
        m_broker.reset();
        ::unsetenv("RUNTIME_DIRECTORY");
    }
    // The process state in /proc: 'T' once stopped.
    char State() const {
        std::ifstream stat("/proc/" + std::to_string(m_service->Pid()) + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
    }
    void Stall() {
        ASSERT_EQ(::kill(m_service->Pid(), SIGSTOP), 0);
        m_stopped = true;
        // The signal takes effect a moment later: nothing may be read before.
        ASSERT_TRUE(WaitUntil([&] { return State() == 'T'; })) << State();
    }
    void Resume() {
        ASSERT_EQ(::kill(m_service->Pid(), SIGCONT), 0);
        m_stopped = false;
    }
    int ConnectModbus() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(m_modbusPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // tervoltd_commands_total by source and outcome, as /metrics has it.
    std::uint64_t Commands(const std::string& sourcePrefix, const std::string& outcome) const {
        const HttpReply reply = Http(m_httpPort, "GET", "/metrics");
        std::uint64_t total = 0;
        std::size_t at = 0;
        const std::string family = "tervoltd_commands_total{";
        while ((at = reply.body.find(family, at)) != std::string::npos) {
            const std::size_t end = reply.body.find('\n', at);
            const std::string line = reply.body.substr(at, end - at);
            at = end;
            if (line.find("source=\"" + sourcePrefix) == std::string::npos ||
                line.find("outcome=\"" + outcome + "\"") == std::string::npos)
                continue;
            total += std::stoull(line.substr(line.rfind(' ') + 1));
        }
        return total;
    }
    // Frames that switch relays (not polls), from `since` on.
    std::vector<PtyBoard::Frame> SwitchesSince(std::size_t since) {
        std::vector<PtyBoard::Frame> switches;
        const std::vector<PtyBoard::Frame> frames = m_board->Frames();
        for (std::size_t i = since; i < frames.size(); ++i)
            if (frames[i].bytes[kFrameCommand] != CMD_QUERY_STATUS) switches.push_back(frames[i]);
        return switches;
    }

    TempDir m_dir;
    std::unique_ptr<Broker> m_broker;
    std::unique_ptr<PtyBoard> m_board;
    std::unique_ptr<BridgeRun> m_service;
    int m_modbusPort = 0;
    int m_httpPort = 0;
    bool m_stopped = false;
};

TEST_F(StalledService, NothingIsSwitchedForClientsThatGaveUpMeanwhile) {
    const int modbus = ConnectModbus();
    ASSERT_GE(modbus, 0);
    // The service has taken the connection before it stalls.
    ASSERT_TRUE(m_service->WaitForLog("Modbus: 127.0.0.1:")) << m_service->Log();
    Stall();
    const std::size_t framesBefore = m_board->FrameCount();

    // FC05 coil 0 (relay 1 of board 1) on; the client gives up and closes below.
    const std::vector<std::uint8_t> write = {0, 1, 0, 0, 0, 6, 1, 0x05, 0, 0, 0xFF, 0};
    ASSERT_EQ(::send(modbus, write.data(), write.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(write.size()));
    // An HTTP client that waits a second for relay 2, then gives up.
    const HttpReply put = SendRaw(
        m_httpPort, RawRequest(m_httpPort, "PUT", "/api/boards/1/relays/2/value", "1"), 1000ms);
    EXPECT_EQ(put.status, 0) << "answered while stopped?";
    // tervoltctl gives up after its answer wait; its request says so with its expiry.
    Program ctl(
        TERVOLTCTL,
        {"--broker", "mqtt://127.0.0.1:" + std::to_string(m_broker->Port()) + "/tervolt/rig", "on",
         "3"});
    const int ctlStatus = ctl.Wait(20s);
    EXPECT_NE(ctlStatus, 0) << ctl.out << ctl.err;
    ::close(modbus);
    EXPECT_EQ(m_board->FrameCount(), framesBefore) << "the service sent while stopped";

    Resume();
    // Each of the three was taken in and dropped, and says so where commands are counted.
    EXPECT_TRUE(WaitUntil([&] {
        return Commands("modbus 127.0.0.1:", "withdrawn") >= 1 &&
               Commands("http 127.0.0.1", "withdrawn") >= 1 && Commands("mqtt", "expired") >= 1;
    })) << "modbus withdrawn "
        << Commands("modbus 127.0.0.1:", "withdrawn") << ", http withdrawn "
        << Commands("http 127.0.0.1", "withdrawn") << ", mqtt expired "
        << Commands("mqtt", "expired") << "\n"
        << m_service->Log();
    // Polls go on; nothing else went out.
    ASSERT_TRUE(WaitUntil([&] { return m_board->FrameCount() >= framesBefore + 4; }));
    for (const PtyBoard::Frame& f : SwitchesSince(framesBefore))
        ADD_FAILURE() << "sent after the stall: " << Hex(f.bytes);
    EXPECT_EQ(m_board->Bitmap(0), 0u);
    EXPECT_EQ(m_board->Bitmap(1), 0u);
}

// Requests the broker has handed to the service when it is told to stop are read and answered
// before it disconnects: none is left unanswered in its socket. The service is stopped first,
// so that all of them wait there when the stop comes.
TEST_F(StalledService, EveryRequestDeliveredBeforeAStopIsAnsweredOnce) {
    V5Client client(m_broker->Port());
    ASSERT_TRUE(client.Ok());
    client.Subscribe("tervolt/rig/response/#");
    Probe seen(m_broker->Port(), "tervolt/rig/1/get");
    Stall();
    constexpr int kRequests = 40;
    for (int i = 0; i < kRequests; ++i)
        client.Request("tervolt/rig/1/get", "", "tervolt/rig/response/stop",
                       "r" + std::to_string(i));
    client.Serve(100ms);
    // Every one has passed the broker, to the service's socket as to this probe.
    ASSERT_TRUE(seen.WaitForCount(kRequests, 10s)) << seen.Count();
    ASSERT_EQ(::kill(m_service->Pid(), SIGTERM), 0);
    Resume();
    client.Serve(10s, kRequests);
    client.Serve(300ms);  // and no second answer comes
    for (int i = 0; i < kRequests; ++i) {
        const std::string correlation = "r" + std::to_string(i);
        EXPECT_EQ(client.AnswersWith(correlation), 1u) << correlation << "\n" << m_service->Log();
    }
    for (const auto& a : client.m_answers) {
        const auto answer = nlohmann::json::parse(a.payload);
        if (answer["ok"] == false) {
            EXPECT_EQ(answer["code"], "stopping") << a.payload;
        }
    }
    EXPECT_EQ(m_service->Terminate(), 0) << m_service->Log();
    m_service.reset();
}

}  // namespace
