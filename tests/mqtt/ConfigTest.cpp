// The configuration file: every kind of error names its line; the program stops with status 2.
#include <gtest/gtest.h>

#include <fstream>

#include "mqtt/Config.h"
#include "tests/mqtt/MqttFixture.h"
#include "tests/support/CaseName.h"

namespace {

const std::string kGood = "[serial]\nport = COM3\naddresses = 1, 2\n[mqtt]\nhost = broker.lan\n";

// The first file shows the defaults: bus is taken from the port and goes into the client id, and
// the broker port is 1883. The second shows how they shift: ca_file moves the broker port to 8883,
// and bus becomes the last part of the device path with ':' and '.' turned into '_'. It names no
// host, so that key may be left out.
TEST(BridgeConfig, AGoodFileAndItsDefaults) {
    TempDir dir;
    ConfigError error;
    const auto config = LoadConfig(dir.Write("a.ini", kGood), error);
    ASSERT_TRUE(config) << error.Text();
    EXPECT_EQ(config->port, "COM3");
    // The extra parentheses keep the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(config->addresses, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(config->bus, "COM3");
    EXPECT_EQ(config->clientId, "tervolt-mqtt-COM3");
    EXPECT_EQ(config->BrokerPort(), 1883);
    EXPECT_EQ(config->baseTopic, "tervolt");
    EXPECT_TRUE(config->discovery);
    EXPECT_EQ(config->discoveryPrefix, "homeassistant");

    const auto path = LoadConfig(
        dir.Write("b.ini",
                  "; comment\n[serial]\nport = /dev/serial/by-id/usb-FTDI:x.y-port0 ; inline\n"
                  "addresses = 7\n[mqtt]\nca_file = /etc/ssl/ca.pem\nbase_topic = plant/hall2\n"),
        error);
    ASSERT_TRUE(path) << error.Text();
    EXPECT_EQ(path->port, "/dev/serial/by-id/usb-FTDI:x.y-port0");
    EXPECT_EQ(path->bus, "usb-FTDI_x_y-port0");
    EXPECT_EQ(path->BrokerPort(), 8883);
    EXPECT_EQ(path->baseTopic, "plant/hall2");
}

struct BadCase {
    const char* what;
    std::string text;
    int line;  // 0: not on one line
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadCase.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.what; }

class BridgeConfigErrors : public ::testing::TestWithParam<BadCase> {};

// The text must also begin with the path: rfind with position 0 can match only at the very start.
TEST_P(BridgeConfigErrors, NamesTheLine) {
    const BadCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.Write("bad.ini", c.text);
    ConfigError error;
    EXPECT_FALSE(LoadConfig(path, error));
    EXPECT_EQ(error.line, c.line) << error.Text();
    EXPECT_NE(error.Text().find(c.message), std::string::npos) << error.Text();
    EXPECT_EQ(error.Text().rfind(path, 0), 0u) << error.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeConfigErrors,
    ::testing::Values(
        BadCase{"syntax", kGood + "this line is neither\n", 6, "expected"},
        BadCase{"unknown section", kGood + "[mqqt]\nhost = x\n", 7, "unknown section [mqqt]"},
        BadCase{"unknown key", "[serial]\nport = COM3\nadress = 1\n", 3, "unknown key \"adress\""},
        BadCase{"key before section", "port = COM3\n", 1, "before any [section]"},
        BadCase{"address range", "[serial]\nport = COM1\naddresses = 1, 256\n", 3, "\"256\""},
        BadCase{"address config", "[serial]\nport = COM1\naddresses = 245\n", 3,
                "configuration address"},
        BadCase{"address twice", "[serial]\nport = COM1\naddresses = 2, 2\n", 3, "twice"},
        BadCase{"address empty item", "[serial]\nport = COM1\naddresses = 1,,2\n", 3,
                "not a board address"},
        BadCase{"bus with slash", "[serial]\nport = COM1\naddresses = 1\nbus = a/b\n", 4,
                "only letters"},
        BadCase{"broker port", kGood + "port = 70000\n", 6, "not a number from 1 to 65535"},
        BadCase{"keepalive", kGood + "keepalive = soon\n", 6, "not a number"},
        BadCase{"password inline", kGood + "password = hunter2\n", 6, "password_file"},
        BadCase{"wildcard base", kGood + "base_topic = a/#\n", 6, "not a topic prefix"},
        BadCase{"empty level", kGood + "base_topic = a//b\n", 6, "not a topic prefix"},
        BadCase{"discovery word", kGood + "[homeassistant]\ndiscovery = maybe\n", 7,
                "not on or off"},
        BadCase{"log level", kGood + "[log]\nlevel = loud\n", 7, "not error, warning"},
        BadCase{"repeated key", kGood + "host = other\n", 6, "set again (first on line 5)"},
        BadCase{"long line", kGood + "client_id = " + std::string(5000, 'c') + "\n", 6, "too long"},
        BadCase{"no port", "[serial]\naddresses = 1\n", 0, "port is missing"},
        BadCase{"no addresses", "[serial]\nport = COM1\n", 0, "addresses is missing"},
        BadCase{"password without user", kGood + "password_file = /p\n", 0, "username is not"},
        BadCase{"cert without key", kGood + "ca_file = /c\ncert_file = /x\n", 0, "go together"},
        BadCase{"cert without tls", kGood + "cert_file = /x\nkey_file = /y\n", 0, "needs ca_file"}),
    CaseName());

// The second path is the directory itself: it exists, so it must be refused for its type and not
// as missing.
TEST(BridgeConfig, AMissingOrUnreadableFile) {
    TempDir dir;
    ConfigError error;
    EXPECT_FALSE(LoadConfig(dir.Path() + "/none.ini", error));
    EXPECT_NE(error.Text().find("No such file"), std::string::npos) << error.Text();
    EXPECT_FALSE(LoadConfig(dir.Path(), error));
    EXPECT_NE(error.Text().find("not a regular file"), std::string::npos) << error.Text();
}

// The line ending is cut off whole, the '\r' included, while the space inside the password stays.
// Later lines are not read as part of it, and an empty first line is an error, not an empty
// password.
TEST(BridgeConfig, PasswordFileGivesItsFirstLine) {
    TempDir dir;
    std::string password, error;
    ASSERT_TRUE(ReadPasswordFile(dir.Write("pw", "p@ss word\r\nsecond\n"), password, error));
    EXPECT_EQ(password, "p@ss word");
    EXPECT_FALSE(ReadPasswordFile(dir.Write("empty", "\n"), password, error));
    EXPECT_NE(error.find("empty"), std::string::npos);
    EXPECT_FALSE(ReadPasswordFile(dir.Path() + "/none", password, error));
}

// The program: status 2 and the file's line on standard error; --check passes a good file.
TEST(BridgeProgram, BadConfigurationStopsWithStatusTwo) {
    TempDir dir;
    const std::string bad = dir.Write("bad.ini", kGood + "[mqtt]\nhots = x\n");
    // The two names are bound here once; the later runs assign to them through std::tie.
    auto [status, output] = RunBridgeToEnd(dir, {"--config", bad});
    EXPECT_EQ(status, 2);
    EXPECT_NE(output.find(bad + ":7: unknown key \"hots\""), std::string::npos) << output;

    std::tie(status, output) = RunBridgeToEnd(dir, {"--config", dir.Path() + "/none.ini"});
    EXPECT_EQ(status, 2) << output;
    // The configuration itself is well formed here; what fails is reading the file it names, and
    // that ends with the same status.
    std::tie(status, output) = RunBridgeToEnd(
        dir,
        {"--config",
         dir.Write("pw.ini", kGood + "username = u\npassword_file = " + dir.Path() + "/none\n")});
    EXPECT_EQ(status, 2) << output;
    EXPECT_NE(output.find("password file"), std::string::npos) << output;
    // Without arguments there is no configuration to load, which also counts as status 2.
    std::tie(status, output) = RunBridgeToEnd(dir, {});
    EXPECT_EQ(status, 2) << output;
    std::tie(status, output) =
        RunBridgeToEnd(dir, {"--config", dir.Write("good.ini", kGood), "--check"});
    EXPECT_EQ(status, 0) << output;
    // The commented example that is installed is itself a good file.
    std::tie(status, output) = RunBridgeToEnd(dir, {"--config", TERVOLT_EXAMPLE_INI, "--check"});
    EXPECT_EQ(status, 0) << output;
}

// "<3>" is the syslog priority for errors, which the journal reads from the start of a line.
// Matching at position 0 with the message right behind it also proves that no time stands before
// or between them.
TEST(BridgeProgram, JournalLinesCarryAPriorityAndNoTime) {
    TempDir dir;
    // A lone section header lacks the required keys, so the first line logged is an error.
    const std::string bad = dir.Write("bad.ini", "[serial]\n");
    const std::string log = dir.Path() + "/journal.log";
    Child child;
    ASSERT_TRUE(child.Start({TERVOLT_MQTT, "--config", bad}, {{"JOURNAL_STREAM", "8:1234"}}, log));
    // The log is read only after the program has ended, so its first line is complete. The limit
    // keeps a hanging program from blocking the test run.
    ASSERT_TRUE(child.Wait(std::chrono::seconds(10)));
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line.rfind("<3>bad configuration: ", 0), 0u) << line;
}

}  // namespace
