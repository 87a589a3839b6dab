#include <gtest/gtest.h>

#include "tests/support/CaseName.h"

#include "ctl/BrokerUrl.h"
#include "serial/BridgeAnnounce.h"

namespace {

// A refused row leaves the parts at their neutral values and uses `base` for the words the error
// must contain, so `ok` decides how that field is read.
struct UrlCase {
    const char* what;
    const char* text;
    bool ok;
    // Expected parts when ok; the error's telling words otherwise (in `base`).
    bool tls = false;
    const char* user = "";
    const char* host = "";
    int port = 0;
    const char* base = "";
    const char* bus = "";
};

// The path is split at its last slash: "plant/hall-2/tervolt/line-a" gives the base
// "plant/hall-2/tervolt" and the bus "line-a". A trailing slash therefore leaves an empty bus and
// is refused, as are ports outside 1 to 65535.
class BrokerUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(BrokerUrls, Parse) {
    const UrlCase& c = GetParam();
    BrokerUrl url;
    std::string error;
    // Fatal on purpose: if the verdict is wrong, neither the parts nor the error text can be
    // compared sensibly.
    ASSERT_EQ(ParseBrokerUrl(c.text, url, error), c.ok) << error;
    if (!c.ok) {
        EXPECT_NE(error.find(c.base), std::string::npos) << error;
        // After a refusal the contents of `url` mean nothing, so the comparisons below are
        // skipped.
        return;
    }
    EXPECT_EQ(url.tls, c.tls);
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.host, c.host);
    // Port() fills in the default when the URL names no port, 1883 for mqtt and 8883 for mqtts. An
    // explicit port wins: mqtts with 1883 stays at 1883.
    EXPECT_EQ(url.Port(), c.port);
    EXPECT_EQ(url.base, c.base);
    EXPECT_EQ(url.bus, c.bus);
    // What is printed for people reads back the same.
    BrokerUrl again;
    // For the user "ops@site", read from "ops%40site", this means that the printed form must carry
    // the name in a way the parser can undo.
    ASSERT_TRUE(ParseBrokerUrl(FormatBrokerUrl(url), again, error)) << FormatBrokerUrl(url);
    // A second print equal to the first shows that the printed form is stable. The user, port and
    // prefix are compared as well, since two prints could agree while both had lost the same part.
    EXPECT_EQ(FormatBrokerUrl(again), FormatBrokerUrl(url));
    EXPECT_EQ(again.user, url.user);
    EXPECT_EQ(again.Port(), url.Port());
    EXPECT_EQ(again.Prefix(), url.Prefix());
    // The URL told for a port that tervoltd announced (also in the panel, without this
    // parser) is the one printed here.
    if (url.user.empty()) {
        // Built field by field from the parsed URL. There is no user among these fields, which is
        // why URLs with one are left out.
        BridgeAnnouncement announced;
        announced.brokerHost = url.host;
        announced.brokerPort = url.Port();
        announced.tls = url.tls;
        announced.baseTopic = url.base;
        announced.bus = url.bus;
        EXPECT_EQ(AnnouncedBrokerUrl(announced), FormatBrokerUrl(url));
        // A bridge without MQTT has no broker URL to tell, so the answer is an empty string even
        // though host and port are filled in.
        announced.mqtt = false;
        EXPECT_EQ(AnnouncedBrokerUrl(announced), "");
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, BrokerUrls,
    ::testing::Values(
        UrlCase{"plain", "mqtt://broker.lan/tervolt/COM1", true, false, "", "broker.lan", 1883, "tervolt", "COM1"},
        UrlCase{"port and user", "mqtt://rig@10.0.0.5:1884/tervolt/hall_2", true, false, "rig", "10.0.0.5", 1884, "tervolt", "hall_2"},
        UrlCase{"tls default port", "mqtts://broker.example.com/tervolt/COM1", true, true, "", "broker.example.com", 8883, "tervolt", "COM1"},
        UrlCase{"tls on the plain port", "mqtts://[fe80::2]:1883/tervolt/COM1", true, true, "", "fe80::2", 1883, "tervolt", "COM1"},
        UrlCase{"base of several levels", "mqtt://h/plant/hall-2/tervolt/line-a", true, false, "", "h", 1883, "plant/hall-2/tervolt", "line-a"},
        UrlCase{"ipv6 with port", "mqtt://[::1]:1885/tervolt/COM1", true, false, "", "::1", 1885, "tervolt", "COM1"},
        UrlCase{"escaped user", "mqtt://ops%40site@h/tervolt/COM1", true, false, "ops@site", "h", 1883, "tervolt", "COM1"},
        UrlCase{"password in the url", "mqtt://rig:secret@h/tervolt/COM1", false, false, "", "", 0, "--password-file"},
        UrlCase{"other scheme", "http://h/tervolt/COM1", false, false, "", "", 0, "mqtt://"},
        UrlCase{"no path", "mqtt://h", false, false, "", "", 0, "/BASE/BUS"},
        UrlCase{"bus only", "mqtt://h/COM1", false, false, "", "", 0, "/BASE/BUS"},
        UrlCase{"trailing slash", "mqtt://h/tervolt/COM1/", false, false, "", "", 0, "no bus name"},
        UrlCase{"wildcard in the base", "mqtt://h/ter+volt/COM1", false, false, "", "", 0, "no base topic"},
        UrlCase{"empty level in the base", "mqtt://h/a//COM1", false, false, "", "", 0, "no base topic"},
        UrlCase{"escape in the bus", "mqtt://h/tervolt/COM%201", false, false, "", "", 0, "no bus name"},
        UrlCase{"port zero", "mqtt://h:0/tervolt/COM1", false, false, "", "", 0, "no port"},
        UrlCase{"port too big", "mqtt://h:65536/tervolt/COM1", false, false, "", "", 0, "no port"},
        UrlCase{"empty port", "mqtt://h:/tervolt/COM1", false, false, "", "", 0, "no port"},
        UrlCase{"signed port", "mqtt://h:+5/tervolt/COM1", false, false, "", "", 0, "no port"},
        UrlCase{"no host", "mqtt:///tervolt/COM1", false, false, "", "", 0, "names no host"},
        UrlCase{"empty user", "mqtt://@h/tervolt/COM1", false, false, "", "", 0, "user name"},
        UrlCase{"bad escape", "mqtt://a%4@h/tervolt/COM1", false, false, "", "", 0, "user name"},
        UrlCase{"unclosed ipv6", "mqtt://[::1/tervolt/COM1", false, false, "", "", 0, "closing ']'"},
        UrlCase{"query", "mqtt://h/tervolt/COM1?x=1", false, false, "", "", 0, "query"}),
    CaseName{});
// clang-format on

}  // namespace
