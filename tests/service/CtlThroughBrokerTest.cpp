// tervoltctl through the broker: a real mosquitto, the bridge program, a board on a
// pseudo-terminal, and tervoltctl as a whole process, as a rig script runs it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "link/BusVocabulary.h"
#include "tests/ctl/Program.h"
#include "tests/service/MqttFixture.h"
#include "tests/support/CaseName.h"

using namespace std::chrono_literals;

namespace {

// The simulated board is plugged in under this COM number and the bridge's configuration names the
// same one, which is how the two meet. The busy-port test also gives it to tervoltctl, as COM11.
constexpr unsigned kCom = 11;

// Gives each test its own directory, broker, board and bridge, all fresh, so a test may assume
// released relays and an empty list of channel commands on the wire. Derived fixtures change the
// bridge's configuration through the two virtual functions. The stages are public because the
// table outside the class takes their addresses.
class CtlThroughBroker : public ::testing::Test {
protected:
    // The environment is set before any program starts, so that the bridge and tervoltctl are
    // started with the same two directories. TERVOLT_BROKER and TERVOLT_MQTT_PASSWORD_FILE are
    // cleared so that settings of the machine running the tests cannot stand in for the arguments
    // under test.
    void SetUp() override {
        // The bridge announces itself here, and tervoltctl looks here too.
        std::filesystem::create_directories(m_dir.Path() + "/run");
        ::setenv("RUNTIME_DIRECTORY", (m_dir.Path() + "/run").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_dir.Path() + "/cfg").c_str(), 1);
        ::unsetenv("TERVOLT_BROKER");
        ::unsetenv("TERVOLT_MQTT_PASSWORD_FILE");
        // Broker, board, bridge, in this order: the configuration written for the bridge names the
        // broker's port and the board's COM number, and both are in place when it starts.
        m_broker = std::make_unique<Broker>(m_dir);
        ASSERT_TRUE(m_broker->Start());
        m_board = std::make_unique<PtyBoard>(m_dir.Path() + "/cfg/tervolt/ports", kCom,
                                             std::vector<std::uint8_t>{1});
        ASSERT_TRUE(m_board->Plug());
        // MqttExtra() is spliced in before [homeassistant], so its lines are read as keys of
        // [mqtt]. Extra() comes after the key of [log], so it has to open a section of its own.
        // Both must end in a newline if they are not empty.
        m_bridge = std::make_unique<BridgeRun>(
            m_dir, "[serial]\nport = COM" + std::to_string(kCom) +
                       "\naddresses = 1\nbus = rig\n[mqtt]\nhost = 127.0.0.1\nport = " +
                       std::to_string(m_broker->Port()) + "\n" + MqttExtra() +
                       "[homeassistant]\ndiscovery = off\n[log]\nlevel = debug\n" + Extra());
        ASSERT_TRUE(m_bridge->Start());
        Probe probe(m_broker->Port());
        // A test begins once the bridge has reported board 1 online; otherwise its first command
        // would race the start of the bridge.
        ASSERT_TRUE(probe.WaitFor("tervolt/rig/1/availability", "online")) << m_bridge->Log();
    }
    // More configuration for the fixtures below: keys of [mqtt], and sections after the rest.
    virtual std::string MqttExtra() const { return ""; }
    virtual std::string Extra() const { return ""; }
    // Taken down in the reverse of the start order, so the bridge ends while its board and its
    // broker are still there.
    void TearDown() override {
        m_bridge.reset();
        m_board.reset();
        m_broker.reset();
        ::unsetenv("RUNTIME_DIRECTORY");
    }

public:
    // Stages for the table below.
    void StopBridge() { ASSERT_EQ(m_bridge->Terminate(), 0) << m_bridge->Log(); }
    // Channel n is bit n-1, so the mask here is 0x10. The board goes on answering with relay 5
    // stuck, which is what separates status 1, a wrong state, from status 3, no reply.
    void StickRelay5() { m_board->SetStuck(ChannelBit(5)); }
    // Waits until the bridge has published the board as offline, so that the command that follows
    // meets a board already known to be silent. A failed ASSERT leaves this function but not the
    // test that called it; the failure is still recorded.
    void SilenceBoard() {
        m_board->SetSilent(true);
        Probe probe(m_broker->Port());
        ASSERT_TRUE(probe.WaitFor("tervolt/rig/1/availability", "offline")) << m_bridge->Log();
    }

protected:
    // The bus name is the last part of the path. Another name, such as hall9, reaches the same
    // broker but a bus without a bridge.
    std::string Url(const std::string& bus = "rig") const {
        return "mqtt://127.0.0.1:" + std::to_string(m_broker->Port()) + "/tervolt/" + bus;
    }

    // What a finished tervoltctl leaves behind: its exit status and its two output streams, kept
    // apart because the tests check which one a text went to.
    struct Result {
        int status;
        std::string out, err;
    };
    // Runs tervoltctl as a process of its own and blocks until it ends, for at most 30 s. The
    // output is taken after the wait, when the process has written all of it. Tests that need
    // several clients at once, or a look at a running one, use Program directly.
    static Result Ctl(std::vector<std::string> args) {
        Program p(TERVOLTCTL, std::move(args));
        const int status = p.Wait(30s);
        return {status, p.out, p.err};
    }

    // Declared first and so destroyed last: the board's port directory and the bridge's runtime
    // directory lie inside it.
    TempDir m_dir;
    std::unique_ptr<Broker> m_broker;
    std::unique_ptr<PtyBoard> m_board;
    std::unique_ptr<BridgeRun> m_bridge;
};

// ---- Commands and their exit status ----

struct BrokerCase {
    const char* what;
    void (CtlThroughBroker::*stage)();  // may be null
    std::vector<std::string> args;      // "URL" stands for the bus's broker URL, "URL:x" for bus x
    // As the tests here expect them: 0 done and confirmed, 1 a wrong state or is-on for a released
    // relay, 2 arguments or a password file refused before anything is sent, 3 no answer from the
    // board, 4 broker or bridge out of reach or unwilling, 5 the port is busy.
    int status;
    // Part of the expected standard output; an empty string asks for nothing, as errHas does for
    // the error stream.
    const char* outHas;
    const char* errHas;
};

// Adds the table's rows to the fixture, so every row runs against a broker, a board and a bridge
// of its own and no row sees the relays another one switched.
class BrokerCommands : public CtlThroughBroker, public ::testing::WithParamInterface<BrokerCase> {};

// Runs one row: first the stage, then the arguments with the broker's address filled in, then the
// checks of status and output.
TEST_P(BrokerCommands, ExitStatusAndOutput) {
    const BrokerCase& c = GetParam();
    // The stage runs after SetUp, on a bus that is already online, so it changes a working setup
    // into the one the row is about.
    if (c.stage) (this->*c.stage)();
    std::vector<std::string> args;
    // The port is not known when the table is built, so the address is put in here. "URL" becomes
    // the address of bus rig; "URL:hall9" starts with "URL:", so what follows its four characters,
    // hall9, becomes the bus name; everything else is passed on unchanged.
    for (const std::string& a : c.args)
        args.push_back(a == "URL" ? Url() : a.rfind("URL:", 0) == 0 ? Url(a.substr(4)) : a);
    const Result r = Ctl(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err << m_bridge->Log();
    // Finding an empty string succeeds at position 0, so a row with "" here or in errHas passes
    // whatever was printed.
    EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, BrokerCommands,
    ::testing::Values(
        BrokerCase{"on confirmed", nullptr, {"--broker", "URL", "on", "3"}, 0, "address 1: on 3 (0x00000004)", ""},
        BrokerCase{"set all at once", nullptr, {"--broker", "URL", "set", "0x0000ff00"}, 0, "on 9-16", ""},
        BrokerCase{"status", nullptr, {"--broker", "URL", "status"}, 0, "CH32  off", ""},
        BrokerCase{"is-on released", nullptr, {"--broker", "URL", "is-on", "4"}, 1, "off", ""},
        BrokerCase{"toggle", nullptr, {"--broker", "URL", "toggle", "2"}, 0, "on 2", ""},
        BrokerCase{"toggle all", nullptr, {"--broker", "URL", "toggle", "all"}, 0, "on 1-32", ""},
        BrokerCase{"pulse ends released", nullptr, {"--broker", "URL", "pulse", "6", "--ms", "50"}, 0, "on none", ""},
        BrokerCase{"pulse of all ends released", nullptr, {"--broker", "URL", "pulse", "all", "--ms", "50"}, 0, "on none", ""},
        BrokerCase{"cycle ends pulled in", nullptr, {"--broker", "URL", "cycle", "6", "--off-ms", "50"}, 0, "on 6", ""},
        BrokerCase{"wrong state", &CtlThroughBroker::StickRelay5, {"--broker", "URL", "on", "5"}, 1, "", "not confirmed"},
        BrokerCase{"silent board", &CtlThroughBroker::SilenceBoard, {"--broker", "URL", "on", "1"}, 3, "", "no reply"},
        BrokerCase{"board the bridge does not serve", nullptr, {"--broker", "URL", "-a", "9", "on", "1"}, 3, "", "address 9"},
        BrokerCase{"bridge offline", &CtlThroughBroker::StopBridge, {"--broker", "URL", "on", "1"}, 4, "", "is offline"},
        BrokerCase{"bus that no bridge serves", nullptr, {"--broker", "URL:hall9", "on", "1"}, 4, "", "no bridge serves bus hall9"},
        BrokerCase{"no broker", nullptr, {"--broker", "mqtt://127.0.0.1:1/tervolt/rig", "status"}, 4, "", "cannot reach the broker 127.0.0.1:1"},
        BrokerCase{"no broker, over TLS", nullptr, {"--broker", "mqtts://127.0.0.1:1/tervolt/rig", "status"}, 4, "", "cannot reach the broker 127.0.0.1:1"},
        BrokerCase{"scan needs the line", nullptr, {"--broker", "URL", "scan"}, 2, "", "needs the line itself"},
        BrokerCase{"password in the url", nullptr, {"--broker", "mqtt://u:p@127.0.0.1/tervolt/rig", "status"}, 2, "", "--password-file"}),
    CaseName{});
// clang-format on

TEST(CtlThroughBrokerLogin, ARefusedLoginIsStatus4AndSaysSo) {
    // No bridge or board is needed: both runs of tervoltctl end before a bridge would matter, the
    // first at the broker's login and the second at the password file.
    TempDir dir;
    Broker broker(dir, true);
    ASSERT_TRUE(broker.Start());
    // The wrong password sits in a file with mode 0600, so the check of the file's mode passes and
    // the login itself is what fails.
    const std::string file = dir.Write("wrong.password", "not it\n");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const std::string url = "mqtt://" + std::string(Broker::kUser) +
                            "@127.0.0.1:" + std::to_string(broker.Port()) + "/tervolt/rig";
    Program p(TERVOLTCTL, {"--broker", url, "--password-file", file, "status"});
    EXPECT_EQ(p.Wait(30s), 4) << p.err;
    EXPECT_NE(p.err.find("refused the login"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("--password-file"), std::string::npos) << p.err;

    // A password any user may read is refused before anything is sent, as the bridge refuses
    // its own, in the same words.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // Same address and same file as before, with the mode alone changed. Status 2 instead of 4
    // shows that the run ended at the file and not at the broker's refusal.
    Program open(TERVOLTCTL, {"--broker", url, "--password-file", file, "status"});
    EXPECT_EQ(open.Wait(30s), 2) << open.err;
    EXPECT_NE(open.err.find("the password file " + file +
                            " may be read or written by any user (mode 0644); allow its owner "
                            "and group only: chmod 640 " +
                            file),
              std::string::npos)
        << open.err;
}

// No bridge runs here, so the complaint has to come from tervoltctl's own test of its answer
// topic. It must name that topic and the right that is lacking, rather than report a bridge that
// does not answer.
TEST(CtlThroughBrokerLogin, AnAnswerTopicTheUserMayNotWriteIsNamedWithTheRightItNeeds) {
    // Read, but not write, on its answer topic: the message tervoltctl sends itself there
    // never comes back.
    TempDir dir;
    // The user may read the bridge's status and everything below the response prefix, but has no
    // line that grants writing. The subscription is therefore allowed while the message published
    // to the same topic is dropped.
    const std::string acl = dir.Write("acl", "user " + std::string(Broker::kUser) +
                                                 "\ntopic read tervolt/rig/status\n"
                                                 "topic read tervolt/rig/response/#\n");
    // The third argument adds lines to the broker's own configuration; here it points the broker
    // at the ACL file written above.
    Broker broker(dir, true, "acl_file " + acl + "\n");
    ASSERT_TRUE(broker.Start());
    const std::string file = dir.Write("mqtt.password", std::string(Broker::kPassword) + "\n");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    Program p(TERVOLTCTL, {"--broker",
                           "mqtt://" + std::string(Broker::kUser) +
                               "@127.0.0.1:" + std::to_string(broker.Port()) + "/tervolt/rig",
                           "--password-file", file, "status"});
    EXPECT_EQ(p.Wait(30s), 4) << p.err;
    // The expected text stops after "tervoltctl-" because the rest of the topic differs from run
    // to run and cannot be written down here.
    EXPECT_NE(p.err.find("did not pass back the message published on tervolt/rig/response/"
                         "tervoltctl-"),
              std::string::npos)
        << p.err;
    // The advice has to name the user as well as the topic, since an ACL rule is written for a
    // user.
    EXPECT_NE(p.err.find("the broker's ACL must let the user " + std::string(Broker::kUser) +
                         " read and write tervolt/rig/response/tervoltctl-"),
              std::string::npos)
        << p.err;
}

// ---- Servers that are no MQTT broker ----

// A TCP server on 127.0.0.1 that takes each connection and either closes it at once or answers
// it as a web server does; served on its own thread until it is destroyed.
class NotABroker {
public:
    // Leaves sin_port at 0, so the kernel picks a free port, and asks for it afterwards with
    // getsockname. If a step fails, the constructor returns with m_port still 0 and no thread
    // running; the test checks Port() before it goes on.
    explicit NotABroker(bool http) : m_http(http) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listen, 8) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        // getsockname has overwritten the address with the bound one; the port in it is in network
        // byte order.
        m_port = ntohs(address.sin_port);
        // Wakes the serving thread for the end: Serve polls it next to the listening socket.
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        // Started last, because Serve reads m_listen and m_stop from its first step on.
        m_thread = std::thread([this] { Serve(); });
    }
    // Signals, joins, then closes. Closing the descriptors first would leave Serve polling numbers
    // that the process may already have given to something else. After a constructor that gave up
    // early there is no thread to join and m_stop may still be -1.
    ~NotABroker() {
        if (m_thread.joinable()) {
            const std::uint64_t one = 1;
            // An eventfd takes an eight-byte count; adding 1 makes it readable, so the poll in
            // Serve returns at once. Without it the join could wait for the rest of the 30 s
            // timeout.
            if (::write(m_stop, &one, sizeof one) < 0) {
            }
            m_thread.join();
        }
        if (m_stop >= 0) ::close(m_stop);
        ::close(m_listen);
    }
    int Port() const { return m_port; }

private:
    // Handles one connection at a time, which is enough for a single tervoltctl per server.
    // Whatever happens to a client, its socket is closed before the next one is taken.
    void Serve() {
        for (;;) {
            pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_stop, POLLIN, 0}};
            // Ends on the stop signal, on a poll error, or after 30 s without a connection. The
            // stop is looked at before accepting, so it wins when a client arrives at the same
            // moment.
            if (::poll(fds, 2, 30'000) <= 0 || fds[1].revents != 0) return;
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            // A client may have gone again between the poll and the accept; the loop then waits
            // for the next one.
            if (client < 0) continue;
            // Without m_http the connection is closed straight away and the client sees the end of
            // the stream where it expected an answer to its CONNECT.
            if (m_http) {
                // What an HTTP server says to bytes it cannot read, after they came.
                pollfd in{client, POLLIN, 0};
                char buffer[256];
                // Waits up to 5 s for the client's first bytes, so that the answer follows a
                // request as it would from a real web server. What the bytes say does not matter.
                if (::poll(&in, 1, 5000) > 0 && ::read(client, buffer, sizeof buffer) >= 0) {
                    // The body is 150 bytes long, as the Content-Length says, so the answer is a
                    // complete HTTP message.
                    const std::string answer =
                        "HTTP/1.1 400 Bad Request\r\nServer: nginx\r\nContent-Type: "
                        "text/html\r\nContent-Length: 150\r\nConnection: close\r\n\r\n" +
                        std::string(150, 'x');
                    if (::write(client, answer.data(), answer.size()) < 0) {
                    }
                }
            }
            ::close(client);
        }
    }
    bool m_http;
    // -1 means not opened yet; the destructor tests m_stop for it.
    int m_listen = -1;
    int m_stop = -1;
    int m_port = 0;
    std::thread m_thread;
};

// Both servers accept the TCP connection, so "connection refused" would be wrong for either.
// tervoltctl has to tell a peer that hung up from one that spoke another protocol, and end with
// status 4 for both.
TEST(CtlThroughBrokerReach, AServerThatIsNoBrokerIsNamedForWhatItDid) {
    struct Case {
        const char* what;
        bool http;
        const char* said;
    };
    for (const Case& c : {Case{"closes at once", false, "closed the connection before answering"},
                          Case{"answers in HTTP", true, "not an MQTT broker"}}) {
        SCOPED_TRACE(c.what);
        NotABroker server(c.http);
        // Port 0 means the server could not be set up; the failure is then the test's own and not
        // tervoltctl's.
        ASSERT_GT(server.Port(), 0);
        const std::string where = "127.0.0.1:" + std::to_string(server.Port());
        Program p(TERVOLTCTL, {"--broker", "mqtt://" + where + "/tervolt/rig", "status"});
        EXPECT_EQ(p.Wait(30s), 4) << p.err;
        EXPECT_NE(p.err.find("cannot reach the broker " + where + ": " + c.said), std::string::npos)
            << p.err;
        // A library code is no MQTT reason.
        EXPECT_EQ(p.err.find("Granted QoS"), std::string::npos) << p.err;
        // mosquitto numbers its library errors and the MQTT 5 reasons separately. A library error
        // looked up in the table of reasons would read as "Granted QoS 1" or "Unknown reason",
        // which tells the user nothing.
        EXPECT_EQ(p.err.find("Unknown reason"), std::string::npos) << p.err;
    }
}

// ---- The busy port names the bridge and the way through its broker ----

TEST_F(CtlThroughBroker, ABusyPortNamesTheBridgeAndTheBrokerUrlThatReachesTheSameBus) {
    // The bridge holds the serial port, so asking for it directly has to fail with status 5. The
    // message must then carry enough for the user to take the other way.
    const Result direct = Ctl({"-p", "COM" + std::to_string(kCom), "on", "4"});
    ASSERT_EQ(direct.status, 5) << direct.err;
    // The PID has to be that of the bridge this fixture started, not merely some number.
    EXPECT_NE(direct.err.find("tervoltd (PID " + std::to_string(m_bridge->Pid()) + ")"),
              std::string::npos)
        << direct.err;
    const std::string marker = "--broker ";
    const std::size_t at = direct.err.find(marker);
    ASSERT_NE(at, std::string::npos) << direct.err;
    // Cuts the address out of the message, from behind the marker up to the next space or newline.
    // With the nine-character marker at 40, the address starts at 49; if the next blank is at 85,
    // the length is 85 - 40 - 9 = 36. If no blank follows, the length is huge and substr stops at
    // the end of the text.
    const std::string url =
        direct.err.substr(at + marker.size(),
                          direct.err.find_first_of(" \n", at + marker.size()) - at - marker.size());
    EXPECT_EQ(url, Url());
    // Nothing went through the broker unasked; the route given works.
    EXPECT_EQ(m_board->Bitmap(0), 0u);
    // Uses the address exactly as it was printed, so the advice is shown to work and not just to
    // look right.
    const Result through = Ctl({"--broker", url, "on", "4"});
    EXPECT_EQ(through.status, 0) << through.err;
    EXPECT_EQ(m_board->Bitmap(0), ChannelBit(4));
}

// ---- Ten clients at once ----

TEST_F(CtlThroughBroker, TenClientsAtOnceAreEachConfirmedAndNoneIsLost) {
    // Each Program starts its process when it is constructed, so all ten are running before the
    // first wait below. The pointers keep them in place while the vector grows.
    std::vector<std::unique_ptr<Program>> clients;
    for (int channel = 1; channel <= 10; ++channel)
        clients.push_back(std::make_unique<Program>(
            TERVOLTCTL,
            std::vector<std::string>{"--broker", Url(), "on", std::to_string(channel)}));
    for (int channel = 1; channel <= 10; ++channel) {
        // Channels count from 1 and the vector from 0. Waiting one after the other costs nothing,
        // since the processes run side by side meanwhile.
        Program& p = *clients[static_cast<std::size_t>(channel - 1)];
        EXPECT_EQ(p.Wait(30s), 0) << "channel " << channel << ": " << p.err;
        // Each saw its own channel confirmed in the board's reply.
        EXPECT_NE(p.out.find(" on "), std::string::npos) << p.out;
    }
    // Channels 1 to 10 are bits 0 to 9, which make 0x3FF. A lost command would leave a hole, and a
    // command that wrote a whole stale bitmap would clear what another client had set.
    EXPECT_EQ(m_board->Bitmap(0), 0x3FFu);
    // Asks once more through the broker, so the state the bridge reports is checked as well as the
    // board's. CH10 and CH11 are the two sides of the edge between switched and untouched
    // channels.
    const Result status = Ctl({"--broker", Url(), "--format", "env", "status"});
    EXPECT_NE(status.out.find("CH10=1"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("CH11=0"), std::string::npos) << status.out;
}

// ---- Toggles and pulses are the bridge's to carry out ----

// The channel commands for board 1's `channel` on the wire since frame `from`, as "on"/"off".
std::vector<std::string> ChannelCommands(PtyBoard& board, std::size_t from, int channel) {
    std::vector<std::string> commands;
    // A copy taken once: the bridge goes on talking to the board, and frames that arrive during
    // the loop are left out. If `from` is at or past the end, the result is empty.
    const auto frames = board.Frames();
    for (std::size_t i = from; i < frames.size(); ++i) {
        const RelayFrame& f = frames[i].bytes;
        // Other traffic, such as the bridge's status queries, is skipped, as are other boards and
        // channels. kFrameD4 holds the channel number in these two commands.
        if ((f[kFrameCommand] == CMD_CHANNEL_ON || f[kFrameCommand] == CMD_CHANNEL_OFF) &&
            f[kFrameAddress] == 1 && f[kFrameD4] == channel)
            commands.push_back(f[kFrameCommand] == CMD_CHANNEL_ON ? "on" : "off");
    }
    return commands;
}

// Two toggles must cancel out, whichever client comes first. If both clients worked out the new
// state themselves, a released relay would get "on" twice and stay pulled in.
TEST_F(CtlThroughBroker, TwoTogglesAtOnceSwitchTwice) {
    // Read here and written after, both would send the same: each is the bridge's to resolve.
    for (int pair = 0; pair < 5; ++pair) {
        SCOPED_TRACE(pair);
        // Remembers how many frames there were, so that the check below sees this pair's commands
        // and not those of earlier rounds.
        const std::size_t mark = m_board->FrameCount();
        // Nonzero if relay 3 is pulled in; the other relays are masked out.
        const RelayBitmap before = m_board->Bitmap(0) & ChannelBit(3);
        // Both processes are started before either is waited for, so their requests can overlap.
        Program first(TERVOLTCTL, {"--broker", Url(), "toggle", "3"});
        Program second(TERVOLTCTL, {"--broker", Url(), "toggle", "3"});
        EXPECT_EQ(first.Wait(30s), 0) << first.err;
        EXPECT_EQ(second.Wait(30s), 0) << second.err;
        EXPECT_EQ(m_board->Bitmap(0) & ChannelBit(3), before);
        // The end state alone would also fit if neither toggle had run. The wire has to show two
        // commands, the first the opposite of the starting state: from released that is "on",
        // "off".
        const std::vector<std::string> expected =
            before ? std::vector<std::string>{"off", "on"} : std::vector<std::string>{"on", "off"};
        EXPECT_EQ(ChannelCommands(*m_board, mark, 3), expected);
    }
}

// One command pulses two relays, and tervoltctl must not answer until the later one is over. The
// time, the frames and the final bitmap are checked, since each could be right without the others.
TEST_F(CtlThroughBroker, TwoRelaysPulsedAtOnceAreHeldTogetherAndAnsweredWhenBothEnded) {
    const std::size_t mark = m_board->FrameCount();
    const auto started = TestClock::now();
    const Result r = Ctl({"--broker", Url(), "pulse", "7,8", "--ms", "800"});
    const auto took = TestClock::now() - started;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("address 1: on none"), std::string::npos) << r.out;
    // Only the lower bound says something here: the time includes starting the process and
    // reaching the broker, so it may well be longer than the pulse.
    EXPECT_GE(took, 800ms) << "answered before the pulses ended";
    EXPECT_EQ(ChannelCommands(*m_board, mark, 7), (std::vector<std::string>{"on", "off"}));
    EXPECT_EQ(ChannelCommands(*m_board, mark, 8), (std::vector<std::string>{"on", "off"}));
    // Both on before either went off: asked at once, not one after the other.
    std::vector<std::uint8_t> order;
    // Collects the channel commands for all relays in wire order, from the beginning, as this
    // test's board has seen none before. Pulsing one relay after the other would give on, off, on,
    // off, and order[1] would then be an "off".
    for (const auto& f : m_board->Frames())
        if (f.bytes[kFrameCommand] == CMD_CHANNEL_ON || f.bytes[kFrameCommand] == CMD_CHANNEL_OFF)
            order.push_back(f.bytes[kFrameCommand]);
    // An ASSERT, because the lines below index into the vector.
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], CMD_CHANNEL_ON);
    EXPECT_EQ(order[1], CMD_CHANNEL_ON);
    EXPECT_EQ(m_board->Bitmap(0), 0u);
}

// The timing of a pulse lies with the bridge, so the broker going away in the middle must neither
// lengthen it nor cause a second closing command. The client, on the other hand, has to say that
// it no longer knows the outcome.
TEST_F(CtlThroughBroker, APulseAcrossABrokerRestartIsClosedOnTimeByTheBridge) {
    const std::size_t mark = m_board->FrameCount();
    Program pulse(TERVOLTCTL, {"--broker", Url(), "pulse", "3", "--ms", "2000"});
    // The broker may stop only after the relay has pulled in; before that the request itself could
    // be lost and there would be no pulse to observe.
    ASSERT_TRUE(WaitUntil([&] { return (m_board->Bitmap(0) & ChannelBit(3)) != 0; }))
        << pulse.err << m_bridge->Log();
    // Taken when the test noticed the relay, a little after it switched. The measured time can
    // therefore be shorter than the real pulse, which is why the lower bound below is 1700 ms for
    // a pulse of 2000 ms.
    const auto pulledIn = TestClock::now();
    m_broker->Stop();
    ASSERT_TRUE(m_broker->Start());
    // tervoltctl lost its way to the bridge: it says so, and sends nothing of its own.
    EXPECT_EQ(pulse.Wait(30s), 4) << pulse.err;
    // The broker publishes the bridge's will as it stops: either may come first.
    EXPECT_TRUE(pulse.err.find("pulse 3: lost the broker") != std::string::npos ||
                pulse.err.find("pulse 3: the bridge for bus rig went offline") != std::string::npos)
        << pulse.err;
    EXPECT_NE(pulse.err.find("the pulse's end is the bridge's to send"), std::string::npos)
        << pulse.err;
    // The relay must release without any client asking for it. The 5 s limit just keeps a stuck
    // relay from hanging the test; the real bound is checked below.
    ASSERT_TRUE(WaitUntil([&] { return (m_board->Bitmap(0) & ChannelBit(3)) == 0; }, 5000ms))
        << m_bridge->Log();
    const auto held = TestClock::now() - pulledIn;
    EXPECT_GT(held, 1700ms);
    EXPECT_LT(held, 2700ms);
    // Exactly one command each way: neither tervoltctl on leaving nor the bridge on reconnecting
    // may send a further one.
    EXPECT_EQ(ChannelCommands(*m_board, mark, 3), (std::vector<std::string>{"on", "off"}));
}

// ---- Watch follows the bridge's topics ----

TEST_F(CtlThroughBroker, WatchFollowsStateAndAvailabilityAndEndsWhenTheBridgeGoes) {
    // Keeps one watch running while the test changes things around it. Each step waits for one
    // more line than the step before: the first state, relay 7 on, the board silent, the board
    // back.
    Program watch(TERVOLTCTL, {"--broker", Url(), "watch"});
    // Counts the newlines in watch.out as it is at each call. It holds a reference, so ReadUntil
    // can ask again as more output arrives.
    auto lines = [&] { return std::count(watch.out.begin(), watch.out.end(), '\n'); };
    ASSERT_TRUE(watch.ReadUntil([&](const std::string&) { return lines() >= 1; }, 10s))
        << watch.err;
    // The first line comes without a change on the board, so a watcher knows where it starts from.
    EXPECT_NE(watch.out.find("address 1: on none"), std::string::npos) << watch.out;
    // Switched by a second tervoltctl, so the watch has to learn of it from the bridge's topics.
    // Channel 7 is bit 6, hence 0x00000040 in the line expected below.
    ASSERT_EQ(Ctl({"--broker", Url(), "on", "7"}).status, 0);
    ASSERT_TRUE(watch.ReadUntil([&](const std::string&) { return lines() >= 2; }, 10s))
        << watch.err;
    EXPECT_NE(watch.out.find("on 7 (0x00000040) +7"), std::string::npos) << watch.out;
    m_board->SetSilent(true);
    ASSERT_TRUE(watch.ReadUntil([&](const std::string&) { return lines() >= 3; }, 10s))
        << watch.err;
    EXPECT_NE(watch.out.find("address 1: silent"), std::string::npos) << watch.out;
    m_board->SetSilent(false);
    ASSERT_TRUE(watch.ReadUntil([&](const std::string&) { return lines() >= 4; }, 10s))
        << watch.err;
    EXPECT_NE(watch.out.find("(answering again)"), std::string::npos) << watch.out;
    // The watch has no end of its own; the bridge going offline must end it with status 4 instead
    // of leaving it waiting.
    ASSERT_EQ(m_bridge->Terminate(), 0);
    EXPECT_EQ(watch.Wait(10s), 4) << watch.err;
    EXPECT_NE(watch.err.find("went offline"), std::string::npos) << watch.err;
}

// ---- The bridge's answers, seen by a client of the test's own ----

TEST_F(CtlThroughBroker, EachRequestIsAnsweredOnceWithItsOwnCorrelationData) {
    // A plain MQTT 5 client in place of tervoltctl, so that the answers can be checked down to
    // their properties. Each request names its own response topic, which tells the answers apart
    // without relying on their order.
    V5Client client(m_broker->Port());
    ASSERT_TRUE(client.Ok());
    client.Subscribe("tervolt/rig/response/#");
    // The length is given because the data starts with a zero byte, at which a C string would end.
    // The eight bytes are 00, ff, 10, a space and "corr"; they must come back unaltered, though
    // they are not valid text.
    const std::string binary("\x00\xff\x10 corr", 8);
    client.Request("tervolt/rig/1/relay/8/set", "ON", "tervolt/rig/response/a", binary);
    client.Request("tervolt/rig/1/get", "", "tervolt/rig/response/b", "second");
    client.Request("tervolt/rig/1/all/set", "sideways", "tervolt/rig/response/c", "bad");
    client.Request("tervolt/rig/1/relay/8/set", "OFF", "", "");  // no answer wanted
    // Correlation data as it came: empty stays empty, none stays none.
    client.Request("tervolt/rig/1/get", "", "tervolt/rig/response/d", std::string());
    client.Request("tervolt/rig/1/get", "", "tervolt/rig/response/e", std::nullopt);
    // Six requests went out, but the OFF names no response topic, so five answers are due.
    client.Serve(10s, 5);
    client.Serve(500ms);  // and nothing more comes
    // Checked before the map is filled, since a second answer on the same topic would vanish in
    // it.
    ASSERT_EQ(client.m_answers.size(), 5u) << m_bridge->Log();
    std::map<std::string, V5Client::Answer> byTopic;
    for (const auto& a : client.m_answers) byTopic[a.topic] = a;
    using json = nlohmann::json;

    const auto& a = byTopic.at("tervolt/rig/response/a");
    EXPECT_EQ(a.correlation, binary);
    // A retained answer would be handed to whoever subscribes to the topic later.
    EXPECT_FALSE(a.retain);
    const json first = json::parse(a.payload);
    EXPECT_EQ(first["ok"], true);
    EXPECT_EQ(first["address"], 1);
    // The relay is told to go OFF right afterwards, yet the answer has to show the state its own
    // request led to.
    EXPECT_EQ(first["state"]["relays"]["8"], "ON");

    const auto& b = byTopic.at("tervolt/rig/response/b");
    EXPECT_EQ(b.correlation, "second");
    EXPECT_EQ(json::parse(b.payload)["ok"], true);

    const auto& c = byTopic.at("tervolt/rig/response/c");
    EXPECT_EQ(c.correlation, "bad");
    const json bad = json::parse(c.payload);
    // The topic is valid but "sideways" is no relay command: such a request still gets an answer,
    // with a code for programs and a text for people.
    EXPECT_EQ(bad["ok"], false);
    EXPECT_EQ(bad["code"], "bad-request");
    EXPECT_FALSE(bad["error"].get<std::string>().empty());

    // An empty correlation property and a missing one are different things in MQTT 5, and the
    // asker must get back the kind it sent.
    EXPECT_EQ(byTopic.at("tervolt/rig/response/d").correlation, std::optional<std::string>(""));
    EXPECT_EQ(byTopic.at("tervolt/rig/response/e").correlation, std::nullopt);
}

// A retained command would be delivered again each time the bridge subscribes, and would switch
// the relay long after it was meant. The bridge has to refuse it and tell the asker why.
TEST_F(CtlThroughBroker, ARetainedRequestIsAnsweredAndNotCarriedOut) {
    V5Client client(m_broker->Port());
    ASSERT_TRUE(client.Ok());
    client.Subscribe("tervolt/rig/response/#");
    client.Request("tervolt/rig/1/relay/7/set", "ON", "tervolt/rig/response/r", "kept",
                   std::nullopt, true);
    client.Serve(10s, 1);
    // An empty retained message makes the broker forget the one it keeps for this topic.
    client.Request("tervolt/rig/1/relay/7/set", "", "", std::nullopt, std::nullopt, true);
    ASSERT_EQ(client.AnswersWith("kept"), 1u) << m_bridge->Log();
    const auto answer = nlohmann::json::parse(client.m_answers.front().payload);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["code"], "bad-request") << answer.dump();
    EXPECT_NE(answer["error"].get<std::string>().find("retained"), std::string::npos);
    // Leaves the bridge time to switch the relay wrongly before the board is looked at.
    client.Serve(300ms);
    EXPECT_EQ(m_board->Bitmap(0) & ChannelBit(7), 0u);
}

TEST_F(CtlThroughBroker, AResponseTopicOutsideTheResponsePrefixIsRefusedAndNothingRuns) {
    // Answers written with the bridge's rights onto its own topics would pass for its status,
    // a state or a command; one deeper than the broker allows would get the bridge disconnected.
    std::string deep = "tervolt/rig/response/";
    // The topic has 254 levels: three from the prefix, 250 times "l", and the "x". It lies below
    // the permitted prefix, so its depth is the one thing wrong with it.
    for (int i = 0; i < 250; ++i) deep += "l/";
    deep += "x";
    // Collects every status message from here on, so that even a short drop of the bridge's
    // connection would show up.
    Probe watch(m_broker->Port(), "tervolt/rig/status");
    V5Client client(m_broker->Port());
    ASSERT_TRUE(client.Ok());
    // Subscribes to everything, so an answer is seen wherever it goes. The option keeps the broker
    // from returning the client's own requests, which carry the same correlation data "x" and
    // would be taken for answers.
    client.Subscribe("#", MQTT_SUB_OPT_NO_LOCAL);  // not its own requests
    const std::vector<std::string> hostile = {
        "tervolt/rig/status",
        "tervolt/rig/1/relay/9/set",
        "tervolt/rig/1/availability",
        "tervolt/other/1/relay/9/set",
        "homeassistant/device/tervolt_rig_1/config",
        "elsewhere/answers",
        deep,
    };
    for (const std::string& topic : hostile)
        client.Request("tervolt/rig/1/relay/9/set", "ON", topic, "x");
    // A good request after them shows they were all handled.
    client.Request("tervolt/rig/1/get", "", "tervolt/rig/response/fine", "ok");
    client.Serve(10s, [&] { return client.AnswersWith("ok") > 0; });
    client.Serve(300ms);  // and nothing more comes
    // Each of the refused requests asked for relay 9 ON, so a single one that ran would show here.
    EXPECT_EQ(m_board->Bitmap(0) & ChannelBit(9), 0u);
    EXPECT_EQ(client.AnswersWith("ok"), 1u);
    for (const auto& a : client.m_answers)
        if (a.correlation == "x") ADD_FAILURE() << "answered on " << a.topic.substr(0, 60);
    // The two log texts belong to two separate checks, one for the prefix and one for the depth;
    // both must have been reached.
    EXPECT_TRUE(m_bridge->WaitForLog("answers go only to topics below tervolt/rig/response/"))
        << m_bridge->Log();
    EXPECT_TRUE(m_bridge->WaitForLog("too deep or too long")) << m_bridge->Log();
    // Connected and serving all along: the status never said otherwise.
    for (const Probe::Message& m : watch.Messages())
        EXPECT_EQ(m.payload, "online") << "the status went " << m.payload;
    EXPECT_EQ(m_bridge->Log().find("lost the broker"), std::string::npos) << m_bridge->Log();
}

// A silent board makes every command wait for its timeout, which is how the last request comes to
// outlive its deadline of one second in the queue.
TEST_F(CtlThroughBroker, ARequestWhoseAskerGaveUpIsNeverSent) {
    // Its Message Expiry passes while it waits behind its asker's own earlier commands to a
    // silent board: it is answered "expired" and never goes on the line, so a retry cannot
    // switch twice.
    SilenceBoard();
    V5Client client(m_broker->Port());
    ASSERT_TRUE(client.Ok());
    client.Subscribe("tervolt/rig/response/#");
    // Forty commands to the silent board form the queue. They share client and response topic with
    // the last one, and the correlation data keeps their answers apart from it.
    for (int i = 0; i < 40; ++i)
        client.Request("tervolt/rig/1/relay/1/set", "ON", "tervolt/rig/response/late", "early");
    // The trailing 1 is the Message Expiry in seconds. Relay 9 is used by no other request here,
    // so a frame for it can come from nowhere else.
    client.Request("tervolt/rig/1/relay/9/set", "ON", "tervolt/rig/response/late", "late", 1);
    client.Serve(15s, [&] { return client.AnswersWith("late") > 0; });
    ASSERT_EQ(client.AnswersWith("late"), 1u) << m_bridge->Log();
    const auto answer = nlohmann::json::parse(client.m_answers.back().payload);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["code"], "expired") << answer.dump();
    // Goes through every frame the board received, since the answer "expired" alone would not
    // prove that the command stayed off the line.
    for (const PtyBoard::Frame& f : m_board->Frames())
        EXPECT_FALSE(f.bytes[kFrameCommand] == CMD_CHANNEL_ON && f.bytes[kFrameD4] == 9)
            << "relay 9 was asked for after its asker gave up";
}

// With the port gone, the bridge cannot send the end of a running pulse when it stops. It still
// ends with status 0, and its log must name the relay left pulled in and the command that was not
// sent.
TEST_F(CtlThroughBroker, StoppingWithTheLineGoneNamesTheRelaysLeftPulledIn) {
    Probe probe(m_broker->Port());
    // A minute is far longer than the test takes, so the pulse is still running when the line
    // goes.
    probe.Publish("tervolt/rig/1/relay/6/pulse", "60000");
    ASSERT_TRUE(probe.WaitFor("tervolt/rig/1/relay/6/state", "ON")) << m_bridge->Log();
    m_board->Pull();
    // The bridge has to have noticed the loss before it is told to stop.
    ASSERT_TRUE(m_bridge->WaitForLog("lost")) << m_bridge->Log();
    EXPECT_EQ(m_bridge->Terminate(), 0);
    EXPECT_NE(m_bridge->Log().find("these relays stay as the pulses left them: board 1 relay 6 "
                                   "OFF (end of pulse)"),
              std::string::npos)
        << m_bridge->Log();
}

// Reads the VmRSS line of /proc/<pid>/status, the process's resident memory in KiB. stol skips the
// blanks after the colon and stops before "kB". Returns -1 if the process is gone or the line is
// missing.
long ResidentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST_F(CtlThroughBroker, AFloodOfLargeRequestsCostsBoundedMemoryAndGivesItBack) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own shadow and quarantine would be measured, not the bridge's memory.
    GTEST_SKIP() << "resident memory means nothing under AddressSanitizer";
#endif
    // 1,200 requests, each with 64 KiB of correlation data: what waits is bounded per asker and
    // in all, the rest is refused "queue-full", and the memory goes back afterwards.
    V5Client client(m_broker->Port());
    ASSERT_TRUE(client.Ok());
    client.Subscribe("tervolt/rig/response/#");
    const long before = ResidentKib(m_bridge->Pid());
    // Catches the -1 of a failed reading, which would spoil every difference taken below.
    ASSERT_GT(before, 0);
    // Just under the 65,535 bytes that MQTT's two-byte length allows for binary data. Over 1,200
    // requests this comes to about 78 MB, far above the growth of 8 MiB allowed below.
    const std::string large(65000, 'c');
    for (int i = 0; i < 1200; ++i) {
        // i % 12 spreads the requests over twelve response topics, 100 for each.
        client.Request("tervolt/rig/1/get", "",
                       "tervolt/rig/response/asker" + std::to_string(i % 12), large);
        // Takes in answers after every twentieth request, so they do not all pile up on the way to
        // this client.
        if (i % 20 == 19) client.Serve(20ms);
    }
    client.Serve(20s, 1200);
    EXPECT_EQ(client.m_answers.size(), 1200u) << "every request answered once";
    std::size_t refused = 0;
    for (const auto& a : client.m_answers)
        if (a.payload.find("\"queue-full\"") != std::string::npos) ++refused;
    // Without a refusal the limit was not reached, and the memory figures would prove nothing
    // about it.
    EXPECT_GT(refused, 0u);
    // The highest value, because by now the flood is over and the current one may already have
    // fallen.
    const long peak = m_bridge->PeakRssKib();
    EXPECT_LT(peak - before, 8 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
    // Given back once all is answered.
    EXPECT_TRUE(WaitUntil([&] { return ResidentKib(m_bridge->Pid()) - before < 4 * 1024; }))
        << ResidentKib(m_bridge->Pid()) << " KiB now, " << before << " KiB before";
}

// Builds its own setup instead of using the fixture, because the bridge must reach the broker
// through a link that the test can cut.
TEST(BridgeAnswers, APulseOutlivesALostBrokerConnectionAndIsAnsweredOnceAfterIt) {
    // The closing edge belongs to the bridge, which owns the line: a lost connection to the
    // broker neither holds the relay in nor loses the answer, and never gives two.
    TempDir dir;
    std::filesystem::create_directories(dir.Path() + "/run");
    ::setenv("RUNTIME_DIRECTORY", (dir.Path() + "/run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.Path() + "/cfg").c_str(), 1);
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    // Sits between bridge and broker: the bridge is configured with link.Port(), while the probe
    // and the client use broker.Port(). Cutting the link therefore disconnects the bridge alone.
    CuttableLink link(broker.Port());
    PtyBoard board(dir.Path() + "/cfg/tervolt/ports", kCom, {1});
    ASSERT_TRUE(board.Plug());
    BridgeRun bridge(dir, "[serial]\nport = COM" + std::to_string(kCom) +
                              "\naddresses = 1\nbus = rig\n[mqtt]\nhost = 127.0.0.1\nport = " +
                              std::to_string(link.Port()) +
                              "\n[homeassistant]\ndiscovery = off\n[log]\nlevel = debug\n");
    ASSERT_TRUE(bridge.Start());
    Probe probe(broker.Port());
    ASSERT_TRUE(probe.WaitFor("tervolt/rig/1/availability", "online")) << bridge.Log();
    V5Client client(broker.Port());
    ASSERT_TRUE(client.Ok());
    client.Subscribe("tervolt/rig/response/#");

    // Bits 2 and 3, together 0xC. The link is cut once both relays are in, so both pulses are
    // under way by then.
    const RelayBitmap both = ChannelBit(3) | ChannelBit(4);
    client.Request("tervolt/rig/1/relay/3/pulse", "1500", "tervolt/rig/response/t", "p3");
    client.Request("tervolt/rig/1/relay/4/pulse", "1500", "tervolt/rig/response/t", "p4");
    ASSERT_TRUE(WaitUntil([&] { return (board.Bitmap(0) & both) == both; })) << bridge.Log();
    const auto pulledIn = TestClock::now();
    // Closed to new connections first, then the existing one is cut. The other way round, the
    // bridge could reconnect in between and the outage would be missed.
    link.SetClosed(true);
    link.Cut();
    ASSERT_TRUE(WaitUntil([&] { return (board.Bitmap(0) & both) == 0; }, 5000ms)) << bridge.Log();
    const auto held = TestClock::now() - pulledIn;
    // Bounds around the 1500 ms asked for. The clock starts when both relays were seen pulled in,
    // somewhat after the first one switched, so the measured time may fall short.
    EXPECT_GT(held, 1200ms);
    EXPECT_LT(held, 2500ms);
    EXPECT_TRUE(bridge.WaitForLog("lost the broker")) << bridge.Log();
    // The answers were decided while the broker was out of reach; it is back now.
    EXPECT_EQ(client.AnswersWith("p3") + client.AnswersWith("p4"), 0u);
    link.SetClosed(false);

    // Stops as soon as two answers are in; the counts below then make sure that it was one for
    // each pulse and not two for the same.
    client.Serve(10s, [&] { return client.AnswersWith("p3") + client.AnswersWith("p4") >= 2; });
    client.Serve(500ms);  // and no second answer comes
    EXPECT_EQ(client.AnswersWith("p3"), 1u) << bridge.Log();
    EXPECT_EQ(client.AnswersWith("p4"), 1u) << bridge.Log();
    for (const auto& a : client.m_answers) {
        const auto answer = nlohmann::json::parse(a.payload);
        EXPECT_EQ(answer["ok"], true) << a.payload;
        // Each answer shows its own relay back; the other may still be pulled in.
        const int relay = a.correlation == "p3" ? 3 : 4;
        EXPECT_EQ(answer["state"]["bitmap"].get<RelayBitmap>() & ChannelBit(relay), 0u)
            << a.payload;
    }
    // The first connection and at least one more: proof that the bridge really lost its way and
    // came back through the link.
    EXPECT_GE(link.Accepted(), 2);
    EXPECT_EQ(bridge.Terminate(), 0);
    ::unsetenv("RUNTIME_DIRECTORY");
}

// Listens in on the topics below board 1 while tervoltctl runs, so m_answers holds its requests
// here, mixed with the states the bridge publishes.
TEST_F(CtlThroughBroker, EveryRequestOfTervoltctlCarriesItsDeadline) {
    V5Client watch(m_broker->Port());
    ASSERT_TRUE(watch.Ok());
    watch.Subscribe("tervolt/rig/1/#");
    ASSERT_EQ(Ctl({"--broker", Url(), "toggle", "3"}).status, 0);
    ASSERT_EQ(Ctl({"--broker", Url(), "cycle", "5", "--off-ms", "50"}).status, 0);
    ASSERT_EQ(Ctl({"--broker", Url(), "status"}).status, 0);
    // The topic and payload each of the three commands must put on the wire. Status sends an empty
    // payload.
    const std::map<std::string, std::string> asked = {{"tervolt/rig/1/relay/3/set", "TOGGLE"},
                                                      {"tervolt/rig/1/relay/5/cycle", "50"},
                                                      {"tervolt/rig/1/get", ""}};
    // Counts the expected topics and passes over the rest. A request sent twice could end the wait
    // early, but the check at the end of the test would then report it.
    watch.Serve(10s, [&] {
        std::size_t seen = 0;
        for (const auto& a : watch.m_answers) seen += asked.count(a.topic);
        return seen >= asked.size();
    });
    std::map<std::string, int> seen;
    for (const auto& a : watch.m_answers) {
        if (!asked.count(a.topic)) continue;
        ++seen[a.topic];
        EXPECT_EQ(a.payload, asked.at(a.topic)) << a.topic;
        // A second short of the 5 s answer wait, as the broker has it left.
        ASSERT_TRUE(a.expiry.has_value()) << a.topic;
        // The broker hands on the expiry less the time it held the message, so 4 s may arrive as
        // 3.
        EXPECT_GE(*a.expiry, 3u) << a.topic;
        EXPECT_LE(*a.expiry, 4u) << a.topic;
    }
    // A topic that never came is created here with the count 0, so it fails like one that came
    // twice.
    for (const auto& [topic, payload] : asked) EXPECT_EQ(seen[topic], 1) << topic;
}

// ---- TLS ----

TEST(CtlThroughBrokerTls, MqttsWithTheBrokersCaAndWithoutIt) {
    // Makes a CA and a server certificate on the spot and tries the TLS listener three ways: with
    // the CA, without it, and with plain MQTT. One relay shows which of the commands got through.
    TempDir dir;
    const std::string d = dir.Path();
    // An elliptic-curve key on P-256, quick to make; -nodes leaves it without a passphrase, so the
    // broker can load it unattended.
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Clients connect to an IP address, and a certificate matches one through an IP entry in
    // subjectAltName.
    dir.Write("server.ext", "subjectAltName=IP:127.0.0.1\n");
    // True if the command ended with status 0; its output is thrown away.
    auto shell = [](const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    };
    // First the CA signs itself, then the server gets a key and a signing request, then the CA
    // signs that request with the extension file. Each step needs the files of the one before, and
    // && stops at the first failure.
    ASSERT_TRUE(shell("openssl req -x509 " + key + " -keyout " + d + "/ca.key -out " + d +
                      "/ca.crt -days 2 -subj /CN=tervolt-test-ca") &&
                shell("openssl req " + key + " -keyout " + d + "/server.key -out " + d +
                      "/server.csr -subj /CN=127.0.0.1") &&
                shell("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " +
                      d + "/ca.key -CAcreateserial -out " + d + "/server.crt -days 2 -extfile " +
                      d + "/server.ext"))
        << "openssl could not make the test's certificates";
    // The bridge on the plain listener, tervoltctl on the TLS one of the same broker.
    const int tlsPort = FreeTcpPort();
    // Adds a second listener to the broker's configuration; the certificate lines after "listener"
    // apply to it, and the plain one stays as it is.
    Broker broker(dir, false,
                  "listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + d +
                      "/ca.crt\ncertfile " + d + "/server.crt\nkeyfile " + d + "/server.key\n");
    ASSERT_TRUE(broker.Start());
    ::setenv("XDG_CONFIG_HOME", (d + "/cfg").c_str(), 1);
    PtyBoard board(d + "/cfg/tervolt/ports", kCom, {1});
    ASSERT_TRUE(board.Plug());
    BridgeRun bridge(dir, "[serial]\nport = COM" + std::to_string(kCom) +
                              "\naddresses = 1\nbus = rig\n[mqtt]\nhost = 127.0.0.1\nport = " +
                              std::to_string(broker.Port()) +
                              "\n[homeassistant]\ndiscovery = off\n");
    ASSERT_TRUE(bridge.Start());
    Probe probe(broker.Port());
    ASSERT_TRUE(probe.WaitFor("tervolt/rig/1/availability", "online")) << bridge.Log();

    const std::string url = "mqtts://127.0.0.1:" + std::to_string(tlsPort) + "/tervolt/rig";
    Program trusted(TERVOLTCTL, {"--broker", url, "--ca-file", d + "/ca.crt", "on", "2"});
    EXPECT_EQ(trusted.Wait(30s), 0) << trusted.err;
    EXPECT_EQ(board.Bitmap(0), ChannelBit(2));
    // The system's CAs do not know the test's CA.
    Program untrusted(TERVOLTCTL, {"--broker", url, "off", "2"});
    EXPECT_EQ(untrusted.Wait(30s), 4) << untrusted.err;
    // OpenSSL's own words have to reach the user, since they tell a certificate problem from a
    // broker that is down.
    EXPECT_NE(untrusted.err.find("certificate verify failed"), std::string::npos) << untrusted.err;
    // Plain MQTT to the TLS port: the listener closes without a word.
    Program plain(
        TERVOLTCTL,
        {"--broker", "mqtt://127.0.0.1:" + std::to_string(tlsPort) + "/tervolt/rig", "off", "2"});
    EXPECT_EQ(plain.Wait(30s), 4) << plain.err;
    // A TLS listener gives a plain client no reason, so tervoltctl has to suggest the other scheme
    // itself.
    EXPECT_NE(
        plain.err.find("(mqtts:// if port " + std::to_string(tlsPort) + " is a TLS listener)"),
        std::string::npos)
        << plain.err;
    // Relay 2 is still pulled in: neither of the two failed runs switched it off.
    EXPECT_EQ(board.Bitmap(0), ChannelBit(2));
}

}  // namespace

namespace {

// Relays 1 and 2 of the board drive one motor, each a direction.
class CtlThroughAnInterlock : public CtlThroughBroker {
protected:
    // The number before the colon is the board, those after it are its relays: relays 1 and 2 of
    // board 1 must not be on together. The text opens its own section, as it follows [log].
    std::string Extra() const override { return "[interlock]\ngroup = 1: 1, 2\n"; }
};

// Tries the refusal through tervoltctl, through a client of the test's own and in the bridge's
// log, then shows that the group can still be switched in the right order.
TEST_F(CtlThroughAnInterlock, ACommandThatWouldBreakAGroupIsRefusedWithItsReason) {
    const Result first = Ctl({"--broker", Url(), "on", "1"});
    ASSERT_EQ(first.status, 0) << first.err << m_bridge->Log();
    const Result second = Ctl({"--broker", Url(), "on", "2"});
    EXPECT_EQ(second.status, 4) << second.out << second.err;
    EXPECT_NE(second.err.find("relay 1 of board 1 is on (interlock group 1: 1, 2)"),
              std::string::npos)
        << second.err;
    // Relay 1 stays in and relay 2 out: a refusal must not release the relay that is in the way.
    EXPECT_EQ(m_board->Bitmap(0), ChannelBit(1));
    // The answer's code says it for programs.
    V5Client client(m_broker->Port());
    ASSERT_TRUE(client.Ok());
    client.Subscribe("tervolt/rig/response/#");
    client.Request("tervolt/rig/1/relay/2/set", "ON", "tervolt/rig/response/m", "m");
    client.Serve(10s, [&] { return client.AnswersWith("m") > 0; });
    ASSERT_EQ(client.AnswersWith("m"), 1u) << m_bridge->Log();
    const auto answer = nlohmann::json::parse(client.m_answers.back().payload);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["code"], "interlock") << answer.dump();
    // The log names the request by its response topic, which is why this client asks under a name
    // of its own, "m".
    EXPECT_TRUE(m_bridge->WaitForLog("refused board 1 relay 2 ON from mqtt tervolt/rig/response/m"))
        << m_bridge->Log();
    // Releasing first lets the other direction in.
    EXPECT_EQ(Ctl({"--broker", Url(), "off", "1"}).status, 0);
    // Works because the command before it returned only after relay 1 was confirmed released.
    EXPECT_EQ(Ctl({"--broker", Url(), "on", "2"}).status, 0);
    EXPECT_EQ(m_board->Bitmap(0), ChannelBit(2));
}

// The same setup with the bridge told to take no commands from MQTT, to show that reading is not
// affected by it.
class CtlThroughAReadOnlyFace : public CtlThroughBroker {
protected:
    // Has no section header, as it is placed among the keys of [mqtt].
    std::string MqttExtra() const override { return "read_only = true\n"; }
};

TEST_F(CtlThroughAReadOnlyFace, ShowsTheBusButSwitchesNothing) {
    const Result on = Ctl({"--broker", Url(), "on", "3"});
    EXPECT_EQ(on.status, 4) << on.out << on.err;
    EXPECT_NE(on.err.find("read-only"), std::string::npos) << on.err;
    // The board is asked directly, so this holds even if the message and the bridge's own state
    // were wrong.
    EXPECT_EQ(m_board->Bitmap(0), 0u);
    const Result status = Ctl({"--broker", Url(), "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("CH3   off"), std::string::npos) << status.out;
}

}  // namespace
