// What the broker refuses, and why a connection fails, told in the bridge's log: TLS with a CA
// made for the test, an ACL that lets the bridge read but not write, a client that takes the
// bridge's client id.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "tests/service/MqttFixture.h"

namespace {

bool Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA of the test's own, a server certificate it signed for 127.0.0.1, and a second CA that
// signed nothing the broker shows.
struct Certificates {
    std::string ca, otherCa, server, serverKey;

    bool Make(const TempDir& dir) {
        const std::string d = dir.Path();
        ca = d + "/ca.crt";
        otherCa = d + "/other-ca.crt";
        server = d + "/server.crt";
        serverKey = d + "/server.key";
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        dir.Write("server.ext", "subjectAltName=IP:127.0.0.1\n");
        return Shell("openssl req -x509 " + key + " -keyout " + d + "/ca.key -out " + ca +
                     " -days 2 -subj /CN=tervolt-test-ca") &&
               Shell("openssl req -x509 " + key + " -keyout " + d + "/other-ca.key -out " +
                     otherCa + " -days 2 -subj /CN=tervolt-other-ca") &&
               Shell("openssl req " + key + " -keyout " + serverKey + " -out " + d +
                     "/server.csr -subj /CN=127.0.0.1") &&
               Shell("openssl x509 -req -in " + d + "/server.csr -CA " + ca + " -CAkey " + d +
                     "/ca.key -CAcreateserial -out " + server + " -days 2 -extfile " + d +
                     "/server.ext");
    }
};

std::string ServiceConfig(const std::string& host, int port, const std::string& extra) {
    return "[serial]\nport = COM3\naddresses = 1\nbus = bus1\n[mqtt]\nhost = " + host +
           "\nport = " + std::to_string(port) + "\n" + extra + "[log]\nlevel = debug\n";
}

TEST(BridgeBrokerErrors, TlsFailuresNameTheirCauseAndAreRetriedWithBackoff) {
    TempDir dir;
    Certificates certs;
    ASSERT_TRUE(certs.Make(dir)) << "openssl could not make the test's certificates";
    const int tlsPort = FreeTcpPort();
    Broker broker(dir, false,
                  "listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + certs.ca +
                      "\ncertfile " + certs.server + "\nkeyfile " + certs.serverKey + "\n");
    ASSERT_TRUE(broker.Start());
    struct Case {
        const char* what;
        std::string host;
        int port;
        std::string ca;
        std::string log;  // empty: connects
    };
    const Case cases[] = {
        {"the CA that signed the broker", "127.0.0.1", tlsPort, certs.ca, ""},
        {"another CA", "127.0.0.1", tlsPort, certs.otherCa, "TLS: certificate verify failed"},
        {"a host name the certificate does not name", "localhost", tlsPort, certs.ca,
         "TLS: host name mismatch"},
        {"plain MQTT to the TLS port", "127.0.0.1", tlsPort, "",
         "if port " + std::to_string(tlsPort) + " is a TLS listener, set ca_file or ca_path"},
        {"TLS to the plain port", "127.0.0.1", broker.Port(), certs.ca,
         "is port " + std::to_string(broker.Port()) + " a TLS listener?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir own;  // a log of its own
        BridgeRun bridge(
            own, ServiceConfig(c.host, c.port, c.ca.empty() ? "" : "ca_file = " + c.ca + "\n"));
        ASSERT_TRUE(bridge.Start());
        if (c.log.empty()) {
            EXPECT_TRUE(bridge.WaitForLog("connected to the broker")) << bridge.Log();
            EXPECT_EQ(bridge.Log().find("A TLS error occurred"), std::string::npos);
        } else {
            EXPECT_TRUE(bridge.WaitForLog(c.log)) << bridge.Log();
            // Not the library's bare words, and retried with the backoff.
            EXPECT_TRUE(bridge.WaitForLog("trying again in 2 s")) << bridge.Log();
            const std::string log = bridge.Log();
            EXPECT_EQ(log.find("A TLS error occurred."), std::string::npos) << log;
            EXPECT_EQ(log.find("The connection was lost."), std::string::npos) << log;
            EXPECT_EQ(log.find("connected to the broker"), std::string::npos) << log;
            EXPECT_NE(log.find("error: cannot reach the broker"), std::string::npos) << log;
        }
        EXPECT_EQ(bridge.Terminate(), 0) << bridge.Log();
    }
}

TEST(BridgeBrokerErrors, AUserThatMayReadButNotWriteGetsNotAuthorizedNamingTheTopic) {
    TempDir dir;
    const std::string acl =
        dir.Write("acl", "user " + std::string(Broker::kUser) + "\ntopic read tervolt/#\n");
    Broker broker(dir, true, "acl_file " + acl + "\n");
    ASSERT_TRUE(broker.Start());
    PtyBoard board(dir.Path() + "/cfg/tervolt/ports", 3, {1});
    ASSERT_TRUE(board.Plug());
    const std::string password = dir.Write("mqtt.password", std::string(Broker::kPassword));
    chmod(password.c_str(), 0600);
    BridgeRun bridge(dir, ServiceConfig("127.0.0.1", broker.Port(),
                                        "username = " + std::string(Broker::kUser) +
                                            "\npassword_file = " + password + "\n"));
    ASSERT_TRUE(bridge.Start());
    EXPECT_TRUE(bridge.WaitForLog(
        "the broker refused the publish on tervolt/bus1/status: Not authorized (135)"))
        << bridge.Log();
    EXPECT_TRUE(bridge.WaitForLog("the broker refused the publish on tervolt/bus1/1/relay/"))
        << bridge.Log();
    // The states of one board are 35 refused publishes: the log holds at most 20 of them.
    ASSERT_TRUE(WaitUntil([&] { return board.FrameCount() >= 10; }));
    const std::string log = bridge.Log();
    std::size_t lines = 0;
    for (std::size_t at = log.find("refused the publish"); at != std::string::npos;
         at = log.find("refused the publish", at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 2u);
    EXPECT_LE(lines, 20u) << log;
    EXPECT_EQ(bridge.Terminate(), 0);
    EXPECT_NE(bridge.Log().find("more refused publishes were not logged"), std::string::npos)
        << bridge.Log();
}

// mosquitto's acl_file grants every subscription; its dynamic security plugin can refuse one.
std::string DynamicSecurityPlugin() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", ec)) {
        const auto plugin = entry.path() / "mosquitto_dynamic_security.so";
        if (std::filesystem::exists(plugin, ec)) return plugin.string();
    }
    return {};
}

TEST(BridgeBrokerErrors, ARefusedSubscriptionIsAnErrorNamingTheTopic) {
    TempDir dir;
    const std::string plugin = DynamicSecurityPlugin();
    ASSERT_FALSE(plugin.empty()) << "mosquitto_dynamic_security.so not found under /usr/lib";
    const std::string rules = dir.Path() + "/dynsec.json";
    ASSERT_TRUE(Shell("mosquitto_ctrl dynsec init " + rules + " bridge 's3cret'"));
    // The user may publish and subscribe to anything but the relays' set topics.
    nlohmann::json security;
    std::ifstream(rules) >> security;
    security["defaultACLAccess"]["publishClientSend"] = true;
    const nlohmann::json deny = {{"acltype", "subscribePattern"},
                                 {"topic", "tervolt/bus1/+/relay/+/set"},
                                 {"priority", 10},
                                 {"allow", false}};
    auto& acls = security["roles"][0]["acls"];
    acls.insert(acls.begin(), deny);
    std::ofstream(rules) << security.dump();
    Broker broker(dir, false, "plugin " + plugin + "\nplugin_opt_config_file " + rules + "\n");
    ASSERT_TRUE(broker.Start());
    const std::string password = dir.Write("mqtt.password", "s3cret\n");
    chmod(password.c_str(), 0600);
    BridgeRun bridge(dir, ServiceConfig("127.0.0.1", broker.Port(),
                                        "username = bridge\npassword_file = " + password + "\n"));
    ASSERT_TRUE(bridge.Start());
    EXPECT_TRUE(
        bridge.WaitForLog("error: the broker refused the subscription to "
                          "tervolt/bus1/+/relay/+/set: Not authorized (135)"))
        << bridge.Log();
    // The other command topics were granted.
    EXPECT_EQ(bridge.Log().find("refused the subscription to tervolt/bus1/+/relay/+/pulse"),
              std::string::npos)
        << bridge.Log();
    EXPECT_EQ(bridge.Terminate(), 0);
}

TEST(BridgeBrokerErrors, AClientTakingTheBridgesClientIdIsNamedAsSuch) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    BridgeRun bridge(dir, ServiceConfig("127.0.0.1", broker.Port(), "client_id = plant-bridge\n"));
    ASSERT_TRUE(bridge.Start());
    ASSERT_TRUE(bridge.WaitForLog("connected to the broker")) << bridge.Log();

    mosquitto_lib_init();
    mosquitto* other = mosquitto_new("plant-bridge", true, nullptr);
    ASSERT_NE(other, nullptr);
    mosquitto_int_option(other, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    ASSERT_EQ(mosquitto_connect(other, "127.0.0.1", broker.Port(), 30), MOSQ_ERR_SUCCESS);
    mosquitto_loop_start(other);
    // mosquitto closes the first connection without a word; the bridge finds its own will on
    // its status when it is back, names the clash and backs off further each time.
    EXPECT_TRUE(bridge.WaitForLog("another client connected with our client id \"plant-bridge\""))
        << bridge.Log();
    EXPECT_TRUE(bridge.WaitForLog("trying again in 2 s")) << bridge.Log();
    mosquitto_disconnect(other);
    mosquitto_loop_stop(other, false);
    mosquitto_destroy(other);
    EXPECT_EQ(bridge.Log().find("The connection was lost."), std::string::npos) << bridge.Log();
    EXPECT_EQ(bridge.Terminate(), 0);
}

// A broker that stops publishes its clients' wills too (kept here by its persistence): one
// such loss is no id clash.
TEST(BridgeBrokerErrors, ABrokerRestartIsNotTakenForAClientIdClash) {
    TempDir dir;
    Broker broker(dir, false, "persistence true\npersistence_location " + dir.Path() + "/\n");
    ASSERT_TRUE(broker.Start());
    BridgeRun bridge(dir, ServiceConfig("127.0.0.1", broker.Port(), ""));
    ASSERT_TRUE(bridge.Start());
    ASSERT_TRUE(bridge.WaitForLog("subscribing to its commands")) << bridge.Log();
    broker.Stop();
    ASSERT_TRUE(broker.Start());
    auto served = [&] {
        const std::string log = bridge.Log();
        return log.find("subscribing to its commands") != log.rfind("subscribing to its commands");
    };
    ASSERT_TRUE(WaitUntil(served, std::chrono::seconds(20))) << bridge.Log();
    EXPECT_EQ(bridge.Log().find("another client"), std::string::npos) << bridge.Log();
    EXPECT_EQ(bridge.Terminate(), 0);
}

}  // namespace
