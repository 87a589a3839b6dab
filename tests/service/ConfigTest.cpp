// The configuration file: every kind of error names its line; the program stops with status 2.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>
#include <algorithm>

#include <fstream>
#include <regex>

#include "service/Config.h"
#include "tests/service/MqttFixture.h"
#include "tests/support/CaseName.h"
#include "tests/support/PseudoTerminal.h"

namespace {

const std::string kGood =
    "[serial]\nport = COM3\naddresses = 1, 2\nbus = hall\n[mqtt]\nhost = broker.lan\n";
// The Modbus face alone: no broker at all.
const std::string kHttp = "[serial]\nport = COM3\naddresses = 1, 2\nbus = hall\n[http]\n";
const std::string kModbus = "[serial]\nport = COM3\naddresses = 1, 2\nbus = hall\n[modbus]\n";

// Loads three files with one error object: one with the bare minimum to see the defaults, one that
// sets most keys to see them parsed, and one whose poll interval pushes another default up.
TEST(ServiceConfig, AGoodFileAndItsDefaults) {
    TempDir dir;
    ConfigError error;
    const auto config = LoadConfig(dir.Write("a.ini", kGood), error);
    // ASSERT and not EXPECT, because the lines below dereference the result: a failed load gives
    // nothing to dereference, and the test has to end here with the error's text.
    ASSERT_TRUE(config) << error.Text();
    EXPECT_EQ(config->port, "COM3");
    EXPECT_EQ(config->addresses, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(config->bus, "hall");
    // The file says nothing of the host, so the expected value comes from the same function the
    // loader's default is measured by; a literal name would hold on one machine only.
    EXPECT_EQ(config->hostName, ThisHostName());
    EXPECT_EQ(config->clientId, DefaultClientId(ThisHostName(), "hall"));
    // The port follows from TLS when no port key is set: 1883 here, and 8883 in the second file,
    // where ca_file is given.
    EXPECT_EQ(config->BrokerPort(), 1883);
    EXPECT_EQ(config->baseTopic, "tervolt");
    EXPECT_TRUE(config->discovery);
    EXPECT_EQ(config->discoveryPrefix, "homeassistant");
    EXPECT_EQ(config->pollInterval, 100);
    // The gap is held in microseconds while the key is written in milliseconds with at most three
    // decimals, so that 1.5 in the next file becomes 1500 and "3.6458" is refused among the bad
    // cases.
    EXPECT_EQ(config->quietGapUs, 3646);
    EXPECT_EQ(config->maxStateAge, 1000);

    // Without discovery no id lasts in Home Assistant, so the bus may take the port's name.
    const auto path = LoadConfig(
        dir.Write("b.ini",
                  "; comment\n[serial]\nport = /dev/serial/by-id/usb-FTDI:x.y-port0 ; inline\n"
                  "addresses = 7\npoll_interval = 250\nquiet_gap = 1.5\n[mqtt]\nca_file = "
                  "/etc/ssl/ca.pem\nbase_topic = plant/hall2\n"
                  "[homeassistant]\ndiscovery = off\n"),
        error);
    ASSERT_TRUE(path) << error.Text();
    EXPECT_EQ(path->port, "/dev/serial/by-id/usb-FTDI:x.y-port0");
    // With no bus key the name is the last part of the port's path, and the characters a bus name
    // may not hold become underscores: "usb-FTDI:x.y-port0" turns into "usb-FTDI_x_y-port0". The
    // line above also shows that " ; inline" is cut from the value while the colon and dots inside
    // it stay.
    EXPECT_EQ(path->bus, "usb-FTDI_x_y-port0");
    EXPECT_EQ(path->BrokerPort(), 8883);
    EXPECT_EQ(path->baseTopic, "plant/hall2");
    EXPECT_EQ(path->pollInterval, 250);
    EXPECT_EQ(path->quietGapUs, 1500);
    // Unset, the state age allowed follows a poll interval longer than its default.
    const auto slow =
        LoadConfig(dir.Write("c.ini", kGood + "[serial]\npoll_interval = 2000\n"), error);
    // The file opens [serial] a second time after [mqtt]. A section may come back and add keys;
    // only a key that is set twice is refused.
    ASSERT_TRUE(slow) << error.Text();
    // The default of 1000 ms would be shorter than one poll cycle of 2000 ms, so the larger value
    // wins. Written out in the file, such a short age is an error instead, as the bad cases show.
    EXPECT_EQ(slow->maxStateAge, 2000);
}

// Reads the interlock section into masks of channels for each board, and the read-only switch of
// the MQTT face.
TEST(ServiceConfig, InterlocksAndReadOnlyFaces) {
    TempDir dir;
    ConfigError error;
    // The first appended key, read_only, still belongs to the [mqtt] section that kGood leaves
    // open. The key "group" may be repeated, and each line adds one group, whereas a second "host"
    // is an error.
    const auto config = LoadConfig(
        dir.Write("i.ini", kGood + "read_only = yes\n[interlock]\ngroup = 1: 1, 2\n"
                                   "group = 2: 5-7\nmode = switch-over\ndead_time = 250\n"),
        error);
    ASSERT_TRUE(config) << error.Text();
    EXPECT_TRUE(config->mqttReadOnly);
    // The size is asserted before the groups are indexed, and the groups keep the order of their
    // lines in the file.
    ASSERT_EQ(config->interlock.groups.size(), 2u);
    EXPECT_EQ(config->interlock.groups[0].address, 1);
    // A group reads "board: channels", so "1: 1, 2" is board 1 with the bits of channels 1 and 2
    // set.
    EXPECT_EQ(config->interlock.groups[0].channels, ChannelBit(1) | ChannelBit(2));
    EXPECT_EQ(config->interlock.groups[1].address, 2);
    // A range includes both ends: "5-7" sets the bits of 5, 6 and 7.
    EXPECT_EQ(config->interlock.groups[1].channels, ChannelBit(5) | ChannelBit(6) | ChannelBit(7));
    EXPECT_EQ(config->interlock.mode, InterlockMode::SwitchOver);
    // The value is a bare number of milliseconds; "2s" is refused among the bad cases.
    EXPECT_EQ(config->interlock.deadTime, std::chrono::milliseconds(250));
    // Without the section: no group, refuse, no dead time; the face may switch.
    const auto plain = LoadConfig(dir.Write("p.ini", kGood), error);
    ASSERT_TRUE(plain) << error.Text();
    EXPECT_FALSE(plain->mqttReadOnly);
    EXPECT_TRUE(plain->interlock.groups.empty());
    EXPECT_EQ(plain->interlock.mode, InterlockMode::Refuse);
}

TEST(ServiceConfig, AModbusFaceWithoutABroker) {
    TempDir dir;
    ConfigError error;
    // The section header alone turns the face on. With no listen key it serves loopback only,
    // which is why this file needs none of the extra keys tried below.
    const auto plain = LoadConfig(dir.Write("m.ini", kModbus), error);
    ASSERT_TRUE(plain) << error.Text();
    EXPECT_FALSE(plain->mqttFace);
    EXPECT_TRUE(plain->modbusFace);
    ASSERT_EQ(plain->modbusListen.size(), 1u);
    EXPECT_EQ(plain->modbusListen[0].Text(), "127.0.0.1:502");
    // Wider than loopback: with a list of who may come in, read-only, or said to be meant.
    for (const char* extra :
         {"allow_from = 10.0.0.0/8, fd00::/8\n", "read_only = yes\n", "open = true\n"}) {
        const auto wide = LoadConfig(
            dir.Write("w.ini", kModbus + "listen = 0.0.0.0:1502, [::1]:1502\n" + extra), error);
        ASSERT_TRUE(wide) << extra << error.Text();
        EXPECT_EQ(wide->modbusListen.size(), 2u);
    }
}

TEST(ServiceConfig, AnHttpFaceBeyondLoopbackNeedsPasswordsOrReadOnly) {
    TempDir dir;
    ConfigError error;
    // As with Modbus, the default listener is on loopback, so a file with neither passwords nor
    // read_only loads.
    const auto plain = LoadConfig(dir.Write("h.ini", kHttp), error);
    ASSERT_TRUE(plain) << error.Text();
    EXPECT_TRUE(plain->httpFace);
    EXPECT_FALSE(plain->mqttFace);
    EXPECT_EQ(plain->httpListen->Text(), "127.0.0.1:8080");
    for (const char* extra : {"password_file = /etc/tervolt/web.passwd\n", "read_only = true\n"}) {
        // The password file need not exist for this: LoadConfig is content that the key is set,
        // and the file itself is looked at later by CheckFiles.
        const auto wide =
            LoadConfig(dir.Write("w.ini", kHttp + "listen = [::]:8443\n" + extra), error);
        ASSERT_TRUE(wide) << extra << error.Text();
        EXPECT_EQ(wide->httpListen->Text(), "[::]:8443");
    }
}

TEST(ServiceConfig, HttpServerNamesAndTrustedProxies) {
    TempDir dir;
    ConfigError error;
    const auto config = LoadConfig(
        dir.Write("h.ini", kHttp + "server_name = Rig.Example., rig-7.local,10.0.0.5, [FD00::1], "
                                   "::2\ntrusted_proxy = 127.0.0.1, 10.1.0.0/16\n"),
        error);
    ASSERT_TRUE(config) << error.Text();
    // Names are stored in one form so that they can be compared: lower case, without the final
    // dot, without the brackets of an IPv6 address and without the blanks around commas.
    // "Rig.Example." becomes "rig.example" and "[FD00::1]" becomes "fd00::1".
    EXPECT_EQ(config->httpServerNames, (std::vector<std::string>{"rig.example", "rig-7.local",
                                                                 "10.0.0.5", "fd00::1", "::2"}));
    ASSERT_EQ(config->httpTrustedProxies.size(), 2u);
    EXPECT_EQ(config->httpTrustedProxies[1].prefix, 16);
    const auto plain = LoadConfig(dir.Write("p.ini", kHttp), error);
    ASSERT_TRUE(plain) << error.Text();
    EXPECT_TRUE(plain->httpServerNames.empty());
    EXPECT_TRUE(plain->httpTrustedProxies.empty());
}

// Runs CheckFiles twice on one loaded configuration and changes only the file's mode in between:
// 0644 is an error, 0600 leaves just the warning about the missing TLS.
TEST(ServiceConfig, TheHttpPasswordFileIsCheckedBeforeTheStart) {
    TempDir dir;
    ConfigError error;
    // "openssl passwd -6 -salt tervolt 'open sesame'"
    const std::string open =
        dir.Write("open.passwd",
                  "anna:$6$tervolt$MqKzdNGBpAXn."
                  "4YANyuTtFbQShPivkuRlBJy4hk2ypMjw7e6vo8UFpNoYZhYZGAaPolB/VmKQejMw79VX25EZ1\n");
    ::chmod(open.c_str(), 0644);
    auto config = LoadConfig(
        dir.Write("h.ini", kHttp + "listen = 0.0.0.0:8080\npassword_file = " + open + "\n"), error);
    // Loading succeeds although the file's mode is wrong, because modes are a matter for
    // CheckFiles. It also shows that a password_file is enough to let the face listen on 0.0.0.0.
    ASSERT_TRUE(config) << error.Text();
    FileCheck check = CheckFiles(*config);
    ASSERT_EQ(check.errors.size(), 1u);
    EXPECT_NE(check.errors[0].find("may be read or written by any user"), std::string::npos)
        << check.errors[0];
    // Without TLS beyond loopback the passwords cross the network readable: said, not refused.
    ::chmod(open.c_str(), 0600);
    // The file is looked at anew on each call, so the same configuration passes once the mode is
    // right, without being loaded again.
    check = CheckFiles(*config);
    // The text after << is evaluated only when the expectation fails, so errors[0] is not touched
    // while the list is empty. The same holds for the front() calls in the tests below.
    EXPECT_TRUE(check.errors.empty()) << check.errors[0];
    // Searches the whole list, so neither the number of warnings nor their order matters here.
    EXPECT_TRUE(std::any_of(check.warnings.begin(), check.warnings.end(), [](const std::string& w) {
        return w.find("[http] listen 0.0.0.0:8080 asks for passwords without TLS") !=
               std::string::npos;
    }));
}

// The web page's address as another machine (Home Assistant's device link) reaches it.
TEST(ServiceConfig, TheWebAddressOfTheHttpFace) {
    TempDir dir;
    const std::string host = ThisHostName();
    struct Case {
        std::string http;  // the [http] section, or none
        std::string address;
    };
    const Case cases[] = {
        {"", ""},
        {"[http]\n", "http://127.0.0.1:8080/"},
        {"[http]\nlisten = [::1]:8081\n", "http://[::1]:8081/"},
        {"[http]\nlisten = 0.0.0.0:80\nread_only = true\n", "http://" + host + ":80/"},
        {"[http]\nlisten = [::]:8443\nread_only = true\ncert_file = /c\nkey_file = /k\n",
         "https://" + host + ":8443/"},
        {"[http]\nlisten = 192.168.1.5:8080\nread_only = true\n", "http://192.168.1.5:8080/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.http);
        ConfigError error;
        // The [http] section follows kGood, so one file turns on two faces. The first case adds
        // nothing, and the address is then empty.
        const auto config = LoadConfig(dir.Write("w.ini", kGood + c.http), error);
        ASSERT_TRUE(config) << error.Text();
        EXPECT_EQ(config->WebAddress(), c.address);
    }
}

TEST(ServiceConfig, TheDefaultClientIdHoldsTheHostAndTheBus) {
    // Two machines with the same bus name must not knock each other off the broker.
    EXPECT_EQ(DefaultClientId("plc-a", "line1"), "tervoltd-plc-a-line1");
    // Only the host differs here, so the host alone must be enough to keep two ids apart.
    EXPECT_NE(DefaultClientId("plc-a", "line1"), DefaultClientId("plc-b", "line1"));
    // Replacement goes by byte, not by letter: the a-umlaut is the two bytes C3 A4 in UTF-8 and
    // gives two underscores, and the blank gives a third.
    EXPECT_EQ(DefaultClientId("h\xC3\xA4ll 2", "x"), "tervoltd-h__ll_2-x");
    // An empty host name is replaced by "localhost", so the id never has an empty middle part.
    EXPECT_EQ(DefaultClientId("", "x"), "tervoltd-localhost-x");
}

// One faulty file together with the error it must give. The line is counted from 1 over the whole
// text, base included, and the message is a part of the error's text, not all of it.
struct BadCase {
    const char* what;
    std::string text;
    int line;  // 0: not on one line
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.what; }

// Holds nothing itself; TEST_P needs a fixture class that carries the parameter.
class BridgeConfigErrors : public ::testing::TestWithParam<BadCase> {};

// Writes one case's text, loads it and checks the error in three ways: the line field, a part of
// the message, and the position at the start of the text.
TEST_P(BridgeConfigErrors, NamesTheLine) {
    const BadCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.Write("bad.ini", c.text);
    ConfigError error;
    // No ASSERT is needed, since the result is not used: if the load succeeds by mistake, the
    // checks on the error still run and add to the report.
    EXPECT_FALSE(LoadConfig(path, error));
    EXPECT_EQ(error.line, c.line) << error.Text();
    EXPECT_NE(error.Text().find(c.message), std::string::npos) << error.Text();
    const std::string where = c.line > 0 ? path + ":" + std::to_string(c.line) + ": " : path + ": ";
    // Calling rfind with position 0 matches only at the very start, so the result is 0 exactly
    // when the text begins with the prefix. A plain find would also accept it further inside.
    EXPECT_EQ(error.Text().rfind(where, 0), 0u) << error.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeConfigErrors,
    ::testing::Values(
        BadCase{"syntax", kGood + "this line is neither\n", 7, "expected"},
        BadCase{"unknown section", kGood + "[mqqt]\nhost = x\n", 8,
                "unknown section [mqqt]; did you mean [mqtt]?"},
        BadCase{"unknown section without keys", kModbus + "[htpt]\n", 6,
                "unknown section [htpt]; did you mean [http]?"},
        BadCase{"unknown key", "[serial]\nport = COM3\nadress = 1\n", 3,
                "unknown key \"adress\" in [serial]; did you mean \"addresses\"?"},
        BadCase{"key before section", "port = COM3\n", 1, "before any [section]"},
        BadCase{"address range", "[serial]\nport = COM1\naddresses = 1, 256\n", 3, "\"256\""},
        BadCase{"address config", "[serial]\nport = COM1\naddresses = 245\n", 3,
                "configuration address"},
        BadCase{"address twice", "[serial]\nport = COM1\naddresses = 2, 2\n", 3, "twice"},
        BadCase{"address empty item", "[serial]\nport = COM1\naddresses = 1,,2\n", 3,
                "not a board address"},
        BadCase{"bus with slash", "[serial]\nport = COM1\naddresses = 1\nbus = a/b\n", 4,
                "only letters"},
        BadCase{"poll interval too short", "[serial]\npoll_interval = 5\n", 2,
                "\"5\" is not a number from 10 to 60000"},
        BadCase{"poll interval with a unit", "[serial]\npoll_interval = 1s\n", 2,
                "\"1s\" is not a number"},
        BadCase{"quiet gap too long", "[serial]\nquiet_gap = 100.5\n", 2,
                "\"100.5\" is not a number of milliseconds from 0 to 100"},
        BadCase{"quiet gap negative", "[serial]\nquiet_gap = -1\n", 2, "milliseconds"},
        BadCase{"quiet gap, four decimals", "[serial]\nquiet_gap = 3.6458\n", 2, "milliseconds"},
        BadCase{"quiet gap, bare dot", "[serial]\nquiet_gap = 3.\n", 2, "milliseconds"},
        BadCase{"state age below the poll interval",
                kGood + "[serial]\npoll_interval = 200\nmax_state_age = 150\n", 9,
                "max_state_age 150 ms is shorter than the poll cycle (200 ms: poll_interval, or "
                "the time the 2 boards take to be polled back to back): set max_state_age = 200 "
                "or more"},
        BadCase{"state age below what eight boards take",
                "[serial]\nport = COM1\naddresses = 1, 2, 3, 4, 5, 6, 7, 8\nbus = b\n"
                "max_state_age = 120\n[mqtt]\n",
                5, "set max_state_age = 163 or more"},
        BadCase{"state age with a unit", "[serial]\nmax_state_age = 1s\n", 2,
                "\"1s\" is not a number from 10 to 3600000"},
        BadCase{"broker port", kGood + "port = 70000\n", 7, "not a number from 1 to 65535"},
        BadCase{"keepalive", kGood + "keepalive = soon\n", 7, "not a number"},
        BadCase{"password inline", kGood + "password = hunter2\n", 7, "password_file"},
        BadCase{"wildcard base", kGood + "base_topic = a/#\n", 7, "not a topic prefix"},
        BadCase{"empty level", kGood + "base_topic = a//b\n", 7, "not a topic prefix"},
        BadCase{"discovery word", kGood + "[homeassistant]\ndiscovery = maybe\n", 8,
                "not on or off"},
        BadCase{"log level", kGood + "[log]\nlevel = loud\n", 8, "not error, warning"},
        BadCase{"repeated key", kGood + "host = other\n", 7, "set again (first on line 6)"},
        BadCase{"long line", kGood + "client_id = " + std::string(5000, 'c') + "\n", 7, "too long"},
        // A missing key names its section's line; a cross-check names the key that is set.
        BadCase{"no port", "; bus 1\n[serial]\naddresses = 1\n", 2, "port is missing"},
        BadCase{"no addresses", "[serial]\nport = COM1\n", 1, "addresses is missing"},
        BadCase{"no serial section", "[http]\n", 0, "[serial] port is missing"},
        BadCase{"no bus with discovery", "[serial]\nport = COM1\naddresses = 1\n[mqtt]\n", 1,
                "add a line such as \"bus = line1\" to [serial]"},
        BadCase{"password without user", kGood + "password_file = /p\n", 7, "username is not"},
        BadCase{"cert without key", kGood + "ca_file = /c\ncert_file = /x\n", 8, "go together"},
        BadCase{"key without cert", kGood + "ca_file = /c\nkey_file = /x\n", 8, "go together"},
        BadCase{"cert without tls", kGood + "cert_file = /x\nkey_file = /y\n", 7, "needs ca_file"},
        BadCase{"response prefix over the buses", kGood + "response_prefix = tervolt\n", 7,
                "[mqtt] response_prefix: "},
        BadCase{"no face", "[serial]\nport = COM1\naddresses = 1\nbus = b\n", 0,
                "no face serves the bus: add a section for one (the sections that can serve: "
                "[mqtt], [modbus], [http])"},
        // tervolt-mqtt's files served the broker without a section: the move is named.
        BadCase{"a 1.2 file with discovery and no [mqtt]",
                "[serial]\nport = COM1\naddresses = 1\nbus = line1\n[homeassistant]\n"
                "discovery = on\n",
                5, "tervolt-mqtt (1.2 and before)"},
        BadCase{"a 1.2 file says what to add",
                "[serial]\nport = COM1\naddresses = 1\nbus = line1\n[homeassistant]\n", 5,
                "add a line \"[mqtt]\""},
        BadCase{"modbus open to the network", kModbus + "listen = 0.0.0.0:1502\n", 6,
                "[modbus] listen 0.0.0.0:1502 lets any host on the network switch the relays"},
        BadCase{"modbus listen name", kModbus + "listen = plc.lan:502\n", 6,
                "not a numeric IPv4 or IPv6 address"},
        BadCase{"modbus listen port", kModbus + "listen = 127.0.0.1:70000\n", 6,
                "not a port from 1 to 65535"},
        BadCase{"modbus allow_from", kModbus + "allow_from = 10.0.0.0/33\n", 6,
                "prefix length out of range"},
        BadCase{"modbus default unit off the bus", kModbus + "default_unit = 7\n", 6,
                "[modbus] default_unit 7 is no board of this bus"},
        BadCase{"http open to the network", kHttp + "listen = 0.0.0.0:8080\n", 6,
                "[http] listen 0.0.0.0:8080 lets any host on the network switch the relays: set "
                "password_file"},
        BadCase{"http listen on two addresses", kHttp + "listen = 127.0.0.1:80, [::1]:80\n", 6,
                "names several; the web face listens on one ADDRESS:PORT"},
        BadCase{"http cert without key", kHttp + "cert_file = /c.pem\n", 6, "go together"},
        BadCase{"http key without cert", kHttp + "max_clients = 5\nkey_file = /k.pem\n", 7,
                "go together"},
        BadCase{"http event buffer", kHttp + "event_buffer = 2\n", 6, "from 4 to 1024"},
        BadCase{"http server name with a port", kHttp + "server_name = rig.example:8443\n", 6,
                "[http] server_name: \"rig.example:8443\" is not a host name or address: give it "
                "without a port"},
        BadCase{"http server name as a URL", kHttp + "server_name = http://rig.example\n", 6,
                "without a scheme or a path"},
        BadCase{"http server name list with a hole", kHttp + "server_name = a.example, , b\n", 6,
                "an empty name"},
        BadCase{"http server name with a blank", kHttp + "server_name = rig example\n", 6,
                "\"rig example\" is not a host name"},
        BadCase{"http server name wildcard", kHttp + "server_name = *.example\n", 6,
                "\"*.example\" is not a host name"},
        BadCase{"http trusted proxy by name", kHttp + "trusted_proxy = proxy.local\n", 6,
                "[http] trusted_proxy: "},
        BadCase{"read_only word", kGood + "read_only = perhaps\n", 7, "not true or false"},
        BadCase{"interlock channel twice", kGood + "[interlock]\ngroup = 1: 1, 1\n", 8,
                "[interlock] group"},
        BadCase{"interlock channel out of range", kGood + "[interlock]\ngroup = 1: 1, 33\n", 8,
                "[interlock] group"},
        BadCase{"interlock board not on the bus",
                kGood + "[interlock]\ngroup = 1: 1, 2\ngroup = 9: 1, 2\n", 9, "board 9"},
        BadCase{"interlock mode", kGood + "[interlock]\nmode = maybe\n", 8,
                "not refuse or switch-over"},
        BadCase{"interlock dead time", kGood + "[interlock]\ndead_time = 2s\n", 8, "milliseconds"},
        BadCase{"unknown interlock key", kGood + "[interlock]\ngroups = 1: 1, 2\n", 8,
                "unknown key \"groups\" in [interlock]"}),
    CaseName());

// A slip of the keyboard gets the key it was meant to be; a key in the wrong section is sent
// where it belongs; a word near nothing gets no guess.
TEST(ServiceConfig, AMisspeltKeyGetsTheNearestKnownOne) {
    struct Case {
        const char* section;
        const char* key;
        const char* said;  // after "unknown key ... in [section]"; empty: no suggestion
    };
    // The cases run through the kinds of answer in turn: a near key of the same section, a key
    // that exists only in other sections, which lists all of them, a near key of another section,
    // which names that section too, and no suggestion at all. "x" is as short as a slip can be and
    // still gets no guess.
    const Case cases[] = {
        {"mqtt", "hots", "; did you mean \"host\"?"},
        {"mqtt", "usename", "; did you mean \"username\"?"},
        {"serial", "pol_interval", "; did you mean \"poll_interval\"?"},
        {"serial", "quietgap", "; did you mean \"quiet_gap\"?"},
        {"http", "request_timout", "; did you mean \"request_timeout\"?"},
        {"modbus", "allow_form", "; did you mean \"allow_from\"?"},
        {"interlock", "deadtime", "; did you mean \"dead_time\"?"},
        {"serial", "key_file", "; it belongs in [http] or [mqtt]"},
        {"serial", "listen", "; it belongs in [http] or [modbus]"},
        {"modbus", "hots", "; did you mean \"host\" in [mqtt]?"},
        {"serial", "colour", ""},
        {"mqtt", "x", ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "." + c.key);
        ConfigError error;
        const std::string path =
            dir.Write("s.ini", "[" + std::string(c.section) + "]\n" + c.key + " = 1\n");
        ASSERT_FALSE(LoadConfig(path, error));
        // Compares the whole text and not a part of it. Only so does an empty "said" prove that
        // nothing follows the section's name.
        EXPECT_EQ(error.Text(),
                  path + ":2: unknown key \"" + c.key + "\" in [" + c.section + "]" + c.said);
    }
}

// Discovery is the MQTT face's: a file without [mqtt] has none, needs no bus name and hears
// nothing of Home Assistant.
TEST(ServiceConfig, WithoutMqttThereIsNoDiscovery) {
    TempDir dir;
    for (const std::string& face : {std::string("[http]\n"), std::string("[modbus]\n")}) {
        SCOPED_TRACE(face);
        ConfigError error;
        // There is no bus key here. With [mqtt] in place of these faces the same file would be
        // refused, since discovery is on by default and needs a lasting name.
        const auto config = LoadConfig(
            dir.Write("f.ini", "[serial]\nport = /dev/ttyUSB0\naddresses = 1, 2\n" + face), error);
        ASSERT_TRUE(config) << error.Text();
        EXPECT_FALSE(config->mqttFace);
        EXPECT_FALSE(config->discovery);
        // The last part of /dev/ttyUSB0 serves as the bus name and needs no character replaced.
        EXPECT_EQ(config->bus, "ttyUSB0");
        // A copy is changed because the loaded result is const. Pointing it at a file that is
        // surely absent makes the check below independent of what is installed on the machine.
        ServiceConfig named = *config;
        named.namesFile = dir.Path() + "/none.txt";
        const FileCheck check = CheckFiles(named);
        EXPECT_TRUE(check.errors.empty());
        // A missing name file is a warning while discovery is on, so an empty list shows that the
        // name file is not asked about for these faces.
        EXPECT_TRUE(check.warnings.empty()) << check.warnings.front();
    }
}

// What stands but does nothing, and a key anyone may read: warnings with the file and line.
TEST(ServiceConfig, DoubtfulSettingsAreWarningsThatNameTheirLine) {
    TempDir dir;
    // The name file has to exist. Otherwise the cases with [mqtt], where discovery is on, would
    // get a second warning, and those that expect none would fail.
    const std::string names = dir.Write("name.txt", "[地址码1]\n");
    const std::string open = dir.Write("open.key", "k");
    // Mode 0640 lets the group read but not others, and that counts as closed; 0644 on the other
    // key adds the read bit for others and brings the warning.
    const std::string closed = dir.Write("closed.key", "k");
    const std::string cert = dir.Write("web.crt", "c");
    ::chmod(open.c_str(), 0644);
    ::chmod(closed.c_str(), 0640);
    const std::string head =
        "[serial]\nport = COM3\naddresses = 1\nbus = hall\nnames = " + names + "\n";  // lines 1-5
    struct Case {
        const char* what;
        std::string text;
        std::string warning;  // empty: none
    };
    const Case cases[] = {
        {"plain", head + "[mqtt]\n", ""},
        {"interlock without a group", head + "[mqtt]\n[interlock]\nmode = refuse\n",
         ":7: [interlock] has no group, so nothing is interlocked"},
        {"interlock with a group", head + "[mqtt]\n[interlock]\ngroup = 1: 1, 2\n", ""},
        {"homeassistant without mqtt", head + "[http]\n[homeassistant]\ndiscovery = on\n",
         ":7: [homeassistant] does nothing without [mqtt]"},
        {"http key open to all",
         head + "[http]\ncert_file = " + cert + "\nkey_file = " + open + "\n",
         ":8: [http] key_file " + open + " may be read by any user"},
        {"http key closed", head + "[http]\ncert_file = " + cert + "\nkey_file = " + closed + "\n",
         ""},
        {"mqtt key open to all",
         head + "[mqtt]\nca_file = " + cert + "\ncert_file = " + cert + "\nkey_file = " + open +
             "\n",
         ":9: [mqtt] key_file " + open + " may be read by any user"},
        {"names file missing", head.substr(0, head.find("names")) + "names = none.txt\n[mqtt]\n",
         ":5: the channel name file none.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigError error;
        const std::string path = dir.Write("w.ini", c.text);
        const auto config = LoadConfig(path, error);
        ASSERT_TRUE(config) << error.Text();
        const FileCheck check = CheckFiles(*config);
        EXPECT_TRUE(check.errors.empty()) << check.errors.front();
        if (c.warning.empty()) {
            EXPECT_TRUE(check.warnings.empty()) << check.warnings.front();
        } else {
            // Exactly one warning is asked for, so a setting that brings a second, unrelated one
            // fails the case. The assertion also guards the index on the next line.
            ASSERT_EQ(check.warnings.size(), 1u);
            EXPECT_EQ(check.warnings[0].rfind(path + c.warning, 0), 0u) << check.warnings[0];
        }
    }
}

// An error about a file a key names gives that key's line.
TEST(ServiceConfig, FileErrorsNameTheKeysLine) {
    TempDir dir;
    // Nothing is ever written at this path; it stands for whatever file a key names in vain.
    const std::string none = dir.Path() + "/none";
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"mqtt ca_file", kGood + "keepalive = 30\nca_file = " + none + "\n",
         ":8: [mqtt] ca_file " + none + ": No such file"},
        {"mqtt ca_path", kGood + "ca_path = " + none + "\n", ":7: [mqtt] ca_path " + none},
        {"http cert_file", kHttp + "cert_file = " + none + "\nkey_file = " + none + "\n",
         ":6: [http] cert_file " + none},
        {"http password_file", kHttp + "read_only = true\npassword_file = " + none + "\n",
         ":7: [http] password_file: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigError error;
        const std::string path = dir.Write("e.ini", c.text);
        const auto config = LoadConfig(path, error);
        // A file that does not exist is no reason for LoadConfig to fail. It keeps the line of
        // each key, and CheckFiles uses it for the error afterwards.
        ASSERT_TRUE(config) << error.Text();
        const FileCheck check = CheckFiles(*config);
        // More than one error is allowed: in the cert_file case the key file is missing as well.
        // Only the first is compared, so the certificate has to be reported before the key.
        ASSERT_FALSE(check.errors.empty());
        EXPECT_EQ(check.errors[0].rfind(path + c.error, 0), 0u) << check.errors[0];
    }
}

// A port below the unprivileged start needs CAP_NET_BIND_SERVICE; the check says so for each
// listener the checking user could not open.
TEST(ServiceConfig, APrivilegedPortWithoutTheCapabilityIsAWarning) {
    TempDir dir;
    ConfigError error;
    const std::string path = dir.Write(
        "p.ini",
        kModbus + "listen = 127.0.0.1:502, 127.0.0.1:1502\n[http]\nlisten = 127.0.0.1:80\n");
    const auto config = LoadConfig(path, error);
    ASSERT_TRUE(config) << error.Text();
    struct Case {
        const char* what;
        BindPrivilege privilege;
        std::vector<std::string> warnings;
    };
    // The privilege is a pair: whether the user has the capability, and the first port open to
    // everyone. With a start of 100, port 502 is free and only 80 is below it. With a start of 0
    // no port is below it, and with the capability the start does not matter.
    const Case cases[] = {
        {"no capability",
         {false, 1024},
         {path + ":6: [modbus] listen 127.0.0.1:502: this user lacks CAP_NET_BIND_SERVICE",
          path + ":8: [http] listen 127.0.0.1:80: this user lacks"}},
        {"the capability", {true, 1024}, {}},
        {"every port unprivileged", {false, 0}, {}},
        {"start between the two", {false, 100}, {path + ":8: [http] listen 127.0.0.1:80"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The privilege is passed in and not asked of the system, so the result is the same
        // whether root or another user runs the tests.
        const FileCheck check = CheckListenPorts(*config, c.privilege);
        EXPECT_TRUE(check.errors.empty());
        // Equal sizes make the loop's index valid for both lists and rule out a warning that no
        // case expects. The order is that of the file, Modbus before HTTP here.
        ASSERT_EQ(check.warnings.size(), c.warnings.size());
        for (std::size_t i = 0; i < c.warnings.size(); ++i)
            EXPECT_EQ(check.warnings[i].rfind(c.warnings[i], 0), 0u) << check.warnings[i];
    }
}

TEST(ServiceConfig, AMissingOrUnreadableFile) {
    TempDir dir;
    ConfigError error;
    EXPECT_FALSE(LoadConfig(dir.Path() + "/none.ini", error));
    EXPECT_NE(error.Text().find("No such file"), std::string::npos) << error.Text();
    // A directory exists, so a test for mere existence would let it through; its kind has to be
    // checked as well.
    EXPECT_FALSE(LoadConfig(dir.Path(), error));
    EXPECT_NE(error.Text().find("not a regular file"), std::string::npos) << error.Text();
}

TEST(ServiceConfig, PasswordFileGivesItsFirstLineAndIsClosedToOthers) {
    TempDir dir;
    std::string password, error;
    // Only the first line counts, and its end may be CR LF: "p@ss word\r\nsecond\n" gives "p@ss
    // word", with the blank inside kept.
    const std::string file = dir.Write("pw", "p@ss word\r\nsecond\n");
    struct Case {
        mode_t mode;
        bool accepted;
    };
    // Group-readable is how the service reads it (640 with the service's group).
    for (const Case c : {Case{0600, true}, Case{0640, true}, Case{0400, true}, Case{0644, false},
                         Case{0602, false}, Case{0666, false}}) {
        // The mode appears in decimal in a failure's trace, so 0644 reads as 420.
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        // Emptied before each call, so that a password left by an accepted mode cannot hide what a
        // refused one does to the variable.
        password.clear();
        // The bits for others decide: 0644 has the read bit, 0602 the write bit and 0666 both, and
        // each of them is refused. 0600, 0640 and 0400 give others nothing.
        EXPECT_EQ(ReadPasswordFile(file, password, error), c.accepted) << error;
        if (c.accepted) {
            EXPECT_EQ(password, "p@ss word");
        } else {
            EXPECT_NE(error.find(file + " may be read or written by any user"), std::string::npos)
                << error;
            EXPECT_NE(error.find("chmod 640"), std::string::npos) << error;
            // A refusal must leave no password behind, not just return false.
            EXPECT_EQ(password, "");
        }
    }
    // The file is not empty, but its first line is, and an empty password is refused. The mode is
    // set to 0600 first, so that the refusal cannot come from the permissions.
    const std::string empty = dir.Write("empty", "\n");
    chmod(empty.c_str(), 0600);
    EXPECT_FALSE(ReadPasswordFile(empty, password, error));
    EXPECT_NE(error.find("empty"), std::string::npos);
    EXPECT_FALSE(ReadPasswordFile(dir.Path() + "/none", password, error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    // The message is checked after every call because the three failures share one error string,
    // which the next call overwrites.
    EXPECT_FALSE(ReadPasswordFile(dir.Path(), password, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

TEST(ServiceConfig, TlsFilesMustBeThereAndReadable) {
    TempDir dir;
    const std::string file = dir.Write("ca.pem", "x");
    ::chmod(file.c_str(), 0640);  // also the key: closed to others
    const std::string folder = dir.Path();
    const std::string none = dir.Path() + "/none.pem";
    struct Case {
        const char* what;
        std::string ca, caPath, cert, key;
        std::string error;  // empty: no error
    };
    // The four paths stand in the order ca, caPath, cert, key, and an empty one means the key is
    // not set and nothing is checked for it. ca_file must be a regular file and ca_path a
    // directory, so each is also tried with the other's kind. One file serves for all roles, as
    // its content is not examined here.
    const Case cases[] = {
        {"all there", file, folder, file, file, ""},
        {"ca_file missing", none, "", "", "", "[mqtt] ca_file " + none + ": No such file"},
        {"ca_file a folder", folder, "", "", "", "ca_file " + folder + ": not a regular file"},
        {"ca_path missing", "", none, "", "", "[mqtt] ca_path " + none + ": No such file"},
        {"ca_path a file", "", file, "", "", "ca_path " + file + ": Not a directory"},
        {"cert_file missing", file, "", none, file, "[mqtt] cert_file " + none},
        {"key_file missing", file, "", file, none, "[mqtt] key_file " + none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built by hand and not loaded, so there is no configuration file or line to name. The
        // expected text is therefore searched for anywhere and not compared from the start.
        ServiceConfig config;
        // Discovery is on in a fresh configuration, and the absent name file would then be a
        // warning, which the test below rules out.
        config.discovery = false;
        config.caFile = c.ca;
        config.caPath = c.caPath;
        config.certFile = c.cert;
        config.keyFile = c.key;
        const FileCheck check = CheckFiles(config);
        EXPECT_TRUE(check.warnings.empty());
        if (c.error.empty()) {
            EXPECT_TRUE(check.errors.empty()) << check.errors.front();
        } else {
            // Each case spoils one path only, so a second error would mean that a good or unset
            // path was refused.
            ASSERT_EQ(check.errors.size(), 1u);
            EXPECT_NE(check.errors[0].find(c.error), std::string::npos) << check.errors[0];
        }
    }
}

TEST(ServiceConfig, AMissingNameFileIsAWarningWhenDiscoveryIsOn) {
    TempDir dir;
    // A fresh configuration has discovery on without being told, and the first check relies on
    // that.
    ServiceConfig config;
    config.namesFile = dir.Path() + "/name.txt";
    const FileCheck missing = CheckFiles(config);
    EXPECT_TRUE(missing.errors.empty());
    ASSERT_EQ(missing.warnings.size(), 1u);
    EXPECT_NE(missing.warnings[0].find(config.namesFile + " is missing"), std::string::npos)
        << missing.warnings[0];
    config.discovery = false;
    // The file is still missing; only the switch has changed, so the warning hangs on discovery
    // and not on the file alone.
    EXPECT_TRUE(CheckFiles(config).warnings.empty());
    config.discovery = true;
    // Writes to the very path namesFile holds, so the last check differs from the first only in
    // that the file now exists.
    dir.Write("name.txt", "[地址码1]\n");
    EXPECT_TRUE(CheckFiles(config).warnings.empty());
}

// The program: status 2 and the file's line on standard error; --check passes a good file.
TEST(BridgeProgram, BadConfigurationStopsWithStatusTwo) {
    TempDir dir;
    const std::string bad = dir.Write("bad.ini", kGood + "[mqtt]\nhots = x\n");
    // The pair is not const, because std::tie assigns the later runs to the same two variables.
    auto [status, output] = RunBridgeToEnd(dir, {"--config", bad});
    EXPECT_EQ(status, 2);
    EXPECT_NE(output.find(bad + ":8: unknown key \"hots\""), std::string::npos) << output;

    std::tie(status, output) = RunBridgeToEnd(dir, {"--config", dir.Path() + "/none.ini"});
    EXPECT_EQ(status, 2) << output;
    // This configuration loads without an error; the fault lies in the file it names. The run
    // still has to end with 2, the same status as for a faulty line.
    std::tie(status, output) = RunBridgeToEnd(
        dir,
        {"--config",
         dir.Write("pw.ini", kGood + "username = u\npassword_file = " + dir.Path() + "/none\n")});
    EXPECT_EQ(status, 2) << output;
    EXPECT_NE(output.find("password file"), std::string::npos) << output;
    // With no arguments at all the program ends with the same status, not with 0 or a usage status
    // of its own.
    std::tie(status, output) = RunBridgeToEnd(dir, {});
    EXPECT_EQ(status, 2) << output;
    std::tie(status, output) =
        RunBridgeToEnd(dir, {"--config", dir.Write("good.ini", kGood), "--check"});
    EXPECT_EQ(status, 0) << output;
    // The commented example that is installed is itself a good file (its name file is missing
    // here: a warning).

    std::tie(status, output) = RunBridgeToEnd(dir, {"--config", TERVOLT_EXAMPLE_INI, "--check"});
    EXPECT_EQ(status, 0) << output;
    // Its names key is commented out: the warning names the [serial] line.
    std::ifstream example(TERVOLT_EXAMPLE_INI);
    // Counts from 1 and adds one for each line read before the header, so a header on the third
    // line gives 3. Counting it here lets the comments at the top of the example grow without a
    // change to the test.
    int serialLine = 1;
    for (std::string line; std::getline(example, line) && line != "[serial]";) ++serialLine;
    // A key that is not set has no line of its own, so the warning falls back to its section's
    // line.
    EXPECT_NE(output.find("warning: " + std::string(TERVOLT_EXAMPLE_INI) + ":" +
                          std::to_string(serialLine) + ": the channel name file"),
              std::string::npos)
        << output;
}

// What --check passes, the run accepts, and the other way round: both name the file.
TEST(BridgeProgram, CheckAndRunRefuseTheSameFiles) {
    TempDir dir;
    const std::string pw = dir.Write("open.password", "secret\n");
    chmod(pw.c_str(), 0644);
    const std::string none = dir.Path() + "/missing-ca.pem";
    struct Case {
        const char* what;
        std::string extra;
        std::string message;
    };
    const Case cases[] = {
        {"ca_file missing", "ca_file = " + none + "\n",
         "ca_file " + none + ": No such file or directory"},
        {"password file open to all", "username = u\npassword_file = " + pw + "\n",
         pw + " may be read or written by any user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ini = dir.Write("c.ini", kGood + c.extra);
        // The same file is given to both ways of starting, and status and message must agree. A
        // check made in only one of them would show up here as a difference.
        for (const bool check : {true, false}) {
            std::vector<std::string> args = {"--config", ini};
            if (check) args.push_back("--check");
            const auto [status, output] = RunBridgeToEnd(dir, args);
            EXPECT_EQ(status, 2) << output;
            EXPECT_NE(output.find(c.message), std::string::npos) << output;
        }
    }
}

// --check looks at the port without opening it: absent now is a warning (it may be plugged in
// later), there but unusable by the checking user is an error with what to do.
TEST(BridgeProgram, CheckSaysWhatIsWrongWithThePort) {
    TempDir dir;
    // The checking user may have to be another than root: the files must be readable to it.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    // Two terminals are needed because the modes differ: one has to open for the checking user and
    // the other has to refuse it within the same test.
    PseudoTerminal usable;
    PseudoTerminal refused;
    ASSERT_TRUE(usable.IsOpen() && refused.IsOpen());
    // Root opens any device: it checks as nobody, to whom a terminal of 0620 is closed. Any other
    // user is refused a terminal of its own with mode 0.
    const bool root = geteuid() == 0;
    if (root) {
        // The terminal belongs to root here, and nobody can open it only through the bits for
        // others.
        ASSERT_EQ(chmod(usable.SlaveName().c_str(), 0666), 0);
    } else {
        ASSERT_EQ(chmod(refused.SlaveName().c_str(), 0), 0);
    }
    const std::string regular = dir.Write("not-a-tty", "");
    // The path is fixed before the file exists, because the expected messages already contain it;
    // the loop writes the file anew for each case.
    const std::string ini = dir.Path() + "/port.ini";
    struct Case {
        const char* what;
        std::string port;
        int status;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {"absent now",
         dir.Path() + "/ttyUSB9",
         0,
         {"warning: " + ini + ":2: [serial] port: cannot open " + dir.Path() +
              "/ttyUSB9: No such file",
          "plugged in later", "configuration is good (see the warnings)"}},
        {"no device",
         regular,
         2,
         {"error: bad configuration: " + ini + ":2: [serial] port " + regular +
          " is no serial device"}},
        {"refused",
         refused.SlaveName(),
         2,
         {"error: bad configuration: " + ini + ":2: [serial] port: cannot open " +
              refused.SlaveName() + ": Permission denied",
          "udev rule"}},
        {"usable", usable.SlaveName(), 0, {"configuration is good\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Discovery is switched off so that no missing name file adds a warning; the "usable" case
        // must be free of them.
        dir.Write("port.ini",
                  "[serial]\nport = " + c.port +
                      "\naddresses = 1\nbus = hall\n[mqtt]\n[homeassistant]\ndiscovery = off\n");
        std::vector<std::string> argv = {TERVOLTD, "--config", ini, "--check"};
        // The program is started through setpriv, which changes the ids and then runs it in its
        // own place, so the status waited for is the program's. Clearing the groups matters too:
        // one kept from root could open the terminal.
        if (root)
            argv.insert(argv.begin(),
                        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        const std::string log = dir.Path() + "/check.log";
        // Removed before each run, so that no text of an earlier case can satisfy or spoil this
        // one.
        unlink(log.c_str());
        Child child;
        // JOURNAL_STREAM is overridden so that one inherited from the place the tests run in
        // cannot change the form of the lines; the cases expect "warning:" and "error:" in words.
        ASSERT_TRUE(child.Start(argv, {{"JOURNAL_STREAM", ""}, {"INVOCATION_ID", ""}}, log));
        const auto status = child.Wait(std::chrono::seconds(10));
        // Both parts are needed: the wait may come back with no status, and WEXITSTATUS has a
        // meaning only for a child that exited by itself and was not ended by a signal.
        ASSERT_TRUE(status && WIFEXITED(*status));
        std::ifstream in(log);
        const std::string output((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(WEXITSTATUS(*status), c.status) << output;
        for (const std::string& part : c.says)
            EXPECT_NE(output.find(part), std::string::npos) << part << "\n" << output;
    }
}

// What --check says of whole files: the faces without a broker pass without a word of Home
// Assistant, a tervolt-mqtt file is told what to add, and each error or warning that comes from
// a key names the file and its line.
TEST(BridgeProgram, CheckNamesTheLineAndTheMove) {
    TempDir dir;
    const std::string none = dir.Path() + "/none.pem";
    struct Case {
        const char* what;
        std::string text;
        int status;
        std::vector<std::string> says;  // each after "c.ini"
        const char* never;              // nowhere in the output
    };
    const std::string serial = "[serial]\nport = " + dir.Path() + "/ttyUSB9\naddresses = 1, 2\n";
    const Case cases[] = {
        {"http alone", serial + "[http]\n", 0, {": configuration is good"}, "Home Assistant"},
        {"modbus alone",
         serial + "[modbus]\nlisten = 127.0.0.1:1502\n",
         0,
         {": configuration is good"},
         "Home Assistant"},
        {"a tervolt-mqtt file",
         serial + "bus = line1\n[homeassistant]\ndiscovery = on\n",
         2,
         {":5: no face serves the bus: [homeassistant] without [mqtt] is a configuration of "
          "tervolt-mqtt (1.2 and before), which served the broker without a section; tervoltd "
          "serves MQTT only with one: add a line \"[mqtt]\""},
         "is good"},
        {"a misspelt key",
         serial + "[http]\nlisten = 127.0.0.1:8080\nread_olny = true\n",
         2,
         {":6: unknown key \"read_olny\" in [http]; did you mean \"read_only\"?"},
         "is good"},
        {"an unreadable file a key names",
         serial + "bus = b\n[mqtt]\nca_file = " + none + "\n[homeassistant]\ndiscovery = off\n",
         2,
         {":6: [mqtt] ca_file " + none + ": No such file"},
         "is good"},
        {"a cross-key error",
         serial + "[modbus]\nlisten = 0.0.0.0:1502\n",
         2,
         {":5: [modbus] listen 0.0.0.0:1502 lets any host"},
         "is good"},
        {"an interlock without a group",
         serial + "[http]\n[interlock]\n",
         0,
         {":5: [interlock] has no group", ": configuration is good (see the warnings)"},
         "Home Assistant"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ini = dir.Write("c.ini", c.text);
        const auto [status, output] = RunBridgeToEnd(dir, {"--config", ini, "--check"});
        EXPECT_EQ(status, c.status) << output;
        for (const std::string& part : c.says)
            EXPECT_NE(output.find(ini + part), std::string::npos) << part << "\n" << output;
        // Looks through the whole output for the words that must not appear: "is good" after an
        // error, or Home Assistant where no broker is served.
        EXPECT_EQ(output.find(c.never), std::string::npos) << output;
    }
}

// A user without CAP_NET_BIND_SERVICE is told that the port of its check is closed to it.
TEST(BridgeProgram, CheckWarnsOfAPrivilegedPortTheUserMayNotOpen) {
    // Stays at 1024 if the file cannot be opened, because a read from a stream that failed to open
    // leaves the variable as it was.
    int start = 1024;
    std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> start;
    // With a start of 502 or lower the port is open to any user and there would be nothing to warn
    // about.
    if (start <= 502) GTEST_SKIP() << "every port is open to every user here";
    TempDir dir;
    // If root runs the test, the program runs as nobody, who needs the right to search this
    // directory and, further down, to read the file in it.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string ini =
        dir.Write("low.ini", "[serial]\nport = " + dir.Path() +
                                 "/ttyUSB9\naddresses = 1\n[modbus]\nlisten = 127.0.0.1:502\n");
    ASSERT_EQ(chmod(ini.c_str(), 0644), 0);
    // Root has the capability: it checks as nobody, who has none.
    std::vector<std::string> argv = {TERVOLTD, "--config", ini, "--check"};
    if (geteuid() == 0)
        argv.insert(argv.begin(),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    const std::string log = dir.Path() + "/check.log";
    Child child;
    ASSERT_TRUE(child.Start(argv, {{"JOURNAL_STREAM", ""}, {"INVOCATION_ID", ""}}, log));
    const auto status = child.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status && WIFEXITED(*status));
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)), {});
    // A port the user may not open is only a warning, and so is the absent serial device; the
    // check still ends with 0.
    EXPECT_EQ(WEXITSTATUS(*status), 0) << output;
    // The message carries the start read above and not a fixed 1024, so the test also holds on a
    // system where it has been changed.
    EXPECT_NE(output.find("warning: " + ini +
                          ":5: [modbus] listen 127.0.0.1:502: this user lacks "
                          "CAP_NET_BIND_SERVICE and may listen only on ports from " +
                          std::to_string(start)),
              std::string::npos)
        << output;
}

// The "<N>" prefix only where standard error is the journal's stream; a process that inherited
// JOURNAL_STREAM but writes to a file or terminal keeps its times.
TEST(BridgeProgram, JournalLinesOnlyOnTheJournalsStream) {
    TempDir dir;
    // The section has no port, so the program is sure to report a bad configuration as the first
    // thing it writes.
    const std::string bad = dir.Write("bad.ini", "[serial]\n");
    // The file must exist before it is examined, since its device and inode numbers are what the
    // test needs.
    const std::string log = dir.Write("journal.log", "");
    struct stat info {};
    ASSERT_EQ(stat(log.c_str(), &info), 0);
    // systemd writes JOURNAL_STREAM as device and inode in decimal with a colon between them.
    // Giving the log file's own pair makes the program take this file for the journal.
    const std::string ours = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    struct Case {
        const char* what;
        std::string journalStream;
        const char* line;  // the first line, as a pattern
    };
    // "<3>" is the prefix by which the journal learns the priority, 3 being an error. The journal
    // keeps the time itself, so that line has none, while the other form has a date, a time and
    // the word "error".
    const Case cases[] = {
        {"the log file is the stream", ours, "<3>bad configuration: .*"},
        {"inherited from elsewhere", "8:1234",
         "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} error: bad configuration: .*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied and not removed: a new file could get another inode, and the pair worked out
        // above would no longer fit.
        ASSERT_EQ(truncate(log.c_str(), 0), 0);
        Child child;
        ASSERT_TRUE(
            child.Start({TERVOLTD, "--config", bad}, {{"JOURNAL_STREAM", c.journalStream}}, log));
        ASSERT_TRUE(child.Wait(std::chrono::seconds(10)));
        std::ifstream in(log);
        std::string line;
        std::getline(in, line);
        // regex_match has to cover the whole line, so a time in front of "<3>" or a prefix in
        // front of the date fails the case.
        EXPECT_TRUE(std::regex_match(line, std::regex(c.line))) << line;
    }
}

}  // namespace
