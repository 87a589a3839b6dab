// The file in which a running bridge says which port it holds and where its bus is reached.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "serial/BridgeAnnounce.h"
#include "tests/support/ServiceStandIn.h"
#include "tests/support/TempDirTest.h"

namespace {

// Covers the text form of a bridge announcement and the file that carries it. The text tests parse
// and format without touching the disk, and expect good text to come back byte for byte. The file
// tests work in the current folder, which RUNTIME_DIRECTORY names, so that BridgeAnnounce writes
// and FindBridgeFor looks there. Example() gives a valid announcement with the pid of the test
// process itself; the tests change fields of it before they write. A file that stands for another
// process is placed with FormatAnnouncement and WriteFile, past BridgeAnnounce.
BridgeAnnouncement Example() {
    return {::getpid(), "/dev/ttyUSB0", "COM1", "broker.lan", 1883, false, "plant/tervolt", "hall"};
}

// As a service writes them: the broker as an older tervoltd wrote it, and the web face.
const char* const kHead = "pid=4242\ndevice=/dev/ttyUSB0\nport=COM1\n";
// Every piece ends in a line end, so pieces can be joined, left out or replaced whole. The order
// head, broker, bus, web is the one FormatAnnouncement must produce.
const char* const kBroker =
    "broker_host=broker.lan\nbroker_port=1883\ntls=0\nbase_topic=plant/tervolt\n";
const char* const kBus = "bus=hall\n";

// One text and what it must parse to. An empty `web` means the text has no web line.
struct TextCase {
    const char* what;
    std::string text;
    bool mqtt;
    const char* web;
};

TEST(BridgeAnnounceText, ReadsEveryShapeAServiceWritesAndWritesItBackTheSame) {
    const std::string head = kHead, broker = kBroker, bus = kBus;
    const TextCase cases[] = {
        {"broker only, as an older service wrote it", head + broker + bus, true, ""},
        {"broker and web", head + broker + bus + "web=http://127.0.0.1:8080/\n", true,
         "http://127.0.0.1:8080/"},
        {"web only", head + bus + "web=https://[::1]:8443/\n", false, "https://[::1]:8443/"},
        {"neither: the service holds the port and offers no way to it", head + bus, false, ""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.what);
        BridgeAnnouncement a;
        std::string why;
        ASSERT_TRUE(ParseAnnouncement(c.text, a, &why)) << why;
        EXPECT_EQ(a.pid, 4242);
        EXPECT_EQ(a.device, "/dev/ttyUSB0");
        EXPECT_EQ(a.port, "COM1");
        EXPECT_EQ(a.bus, "hall");
        EXPECT_EQ(a.mqtt, c.mqtt);
        EXPECT_EQ(a.web, c.web);
        // Without broker lines only `mqtt` is checked; the test asks nothing of the other broker
        // fields.
        if (c.mqtt) {
            EXPECT_EQ(a.brokerHost, "broker.lan");
            EXPECT_EQ(a.brokerPort, 1883);
            EXPECT_FALSE(a.tls);
            EXPECT_EQ(a.baseTopic, "plant/tervolt");
        }
        // Byte for byte: an older reader still finds every broker field where it looks.
        EXPECT_EQ(FormatAnnouncement(a), c.text);
    }
}

// Each case makes one edit in a text that is otherwise good, so the refusal can come only from
// that edit, and the reason must name it.
TEST(BridgeAnnounceText, RefusesAFileWithAPartOrAValueThatIsWrong) {
    const std::string head = kHead, broker = kBroker, bus = kBus;
    const std::string good = head + broker + bus + "web=http://127.0.0.1:8080/\n";
    struct Case {
        const char* what;
        // The first match of `from` is replaced. An empty `to` deletes it, and with it the whole
        // line where `from` includes the line end.
        std::string from, to;  // in `good`
        const char* why;
    };
    const Case bad[] = {
        {"no bus", "bus=hall\n", "", "no bus"},
        {"no pid", "pid=4242\n", "", "no pid"},
        {"no device", "device=/dev/ttyUSB0\n", "", "no device"},
        {"no port", "port=COM1\n", "", "no port"},
        {"pid not a number", "pid=4242", "pid=x", "pid x"},
        {"broker port out of range", "broker_port=1883", "broker_port=70000", "70000"},
        {"tls not 0 or 1", "tls=0", "tls=2", "tls 2"},
        {"a broker without its port", "broker_port=1883\n", "", "no broker_port"},
        {"a broker without its host", "broker_host=broker.lan", "broker_host=", "no broker_host"},
        {"only a base topic of the broker", broker, "base_topic=plant/tervolt\n", "no broker_host"},
        {"web in another scheme", "web=http://", "web=ftp://", "ftp://"},
        {"web with nothing after the scheme", "web=http://127.0.0.1:8080/", "web=https://",
         "https://"},
        {"web given empty", "web=http://127.0.0.1:8080/", "web=", "no http://"},
        {"web with a space", "web=http://127.0.0.1:8080/", "web=http://a b/", "a b"},
        {"web with a carriage return", "8080/\n", "8080/\r\n", "8080/\r"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.what);
        std::string text = good;
        // A case whose `from` is not in `good` would test nothing, and replace() would throw at
        // npos.
        const std::size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.from.size(), c.to);
        BridgeAnnouncement a;
        std::string why;
        EXPECT_FALSE(ParseAnnouncement(text, a, &why)) << text;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

class BridgeAnnounceFile : public TempDirTest {
protected:
    // The base class goes first, so that the folder read for the variable is the one in force
    // after its set-up.
    void SetUp() override {
        TempDirTest::SetUp();
        ::setenv("RUNTIME_DIRECTORY", std::filesystem::current_path().c_str(), 1);
    }
    // The variable belongs to the whole process, so it is cleared before later tests can see it.
    void TearDown() override {
        ::unsetenv("RUNTIME_DIRECTORY");
        TempDirTest::TearDown();
    }
};

TEST_F(BridgeAnnounceFile, EveryUserMayReadItAndItGoesAtTheEnd) {
    // Under this mask a file created with mode 0644 would end up as 0600 (0644 without the bits of
    // 077), so the check below shows that the mode does not depend on the caller's mask.
    const mode_t saved = ::umask(077);
    std::string error;
    {
        // The inner scope ends the object's life; the last check of the test needs its destructor
        // to have removed the file.
        BridgeAnnounce announce;
        ASSERT_TRUE(announce.Write(Example(), error)) << error;
        struct stat st {};
        ASSERT_EQ(::stat(announce.Path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(announce.Path(), std::filesystem::current_path().string() + "/hall.announce");
    }
    ::umask(saved);
    EXPECT_FALSE(std::filesystem::exists("hall.announce"));
}

TEST_F(BridgeAnnounceFile, OnlyALiveBridgeIsFound) {
    std::string error;
    BridgeAnnounce announce;
    // This test is no tervoltd: its own file must not count as a bridge's.
    ASSERT_TRUE(announce.Write(Example(), error)) << error;
    // The device matches and the pid is alive, so neither can be the reason that nothing is found.
    EXPECT_FALSE(FindBridgeFor("/dev/ttyUSB0"));
}

TEST_F(BridgeAnnounceFile, AFileThatAnotherBridgeWroteSinceStays) {
    std::string error;
    BridgeAnnounce announce;
    ASSERT_TRUE(announce.Write(Example(), error)) << error;
    BridgeAnnouncement other = Example();
    // The pid is the only field that differs from what `announce` wrote; device, port and bus are
    // the same.
    other.pid = ::getpid() + 1;
    WriteFile("hall.announce", FormatAnnouncement(other));
    announce.Remove();
    EXPECT_TRUE(std::filesystem::exists("hall.announce"));
}

TEST_F(BridgeAnnounceFile, WritesNothingAReaderWouldRefuse) {
    struct Case {
        const char* what;
        // A plain function pointer is enough, as none of the lambdas captures anything.
        void (*spoil)(BridgeAnnouncement&);
        const char* error;
    };
    // Unchecked, the line end in the first case would add a second bus line to the file: the value
    // would turn into a field of its own.
    const Case cases[] = {
        {"a line end in the web address",
         [](BridgeAnnouncement& a) { a.web = "http://127.0.0.1:8080/\nbus=other"; },
         "a line end in"},
        {"a line end in the bus", [](BridgeAnnouncement& a) { a.bus = "hall\r"; }, "a line end in"},
        {"a web address in another scheme", [](BridgeAnnouncement& a) { a.web = "127.0.0.1:8080"; },
         "would not read back: web \"127.0.0.1:8080\""},
        {"an MQTT face without its broker",
         [](BridgeAnnouncement& a) {
             // `mqtt` stays true from Example(), so the announcement promises a broker that it
             // does not name. The valid web address does not make up for that.
             a.brokerHost.clear();
             a.web = "http://127.0.0.1:8080/";
         },
         "would not read back: no broker_host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BridgeAnnouncement a = Example();
        c.spoil(a);
        BridgeAnnounce announce;
        std::string error;
        EXPECT_FALSE(announce.Write(a, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // A refused write must leave no file behind, not even a partial one.
        EXPECT_FALSE(std::filesystem::exists("hall.announce"));
    }
}

TEST_F(BridgeAnnounceFile, ALiveServiceIsFoundByItsDeviceAndTheHoldersPid) {
    // A separate process that a lookup accepts as a service. The test's own pid would not do, as
    // OnlyALiveBridgeIsFound shows.
    ServiceStandIn service;
    ASSERT_TRUE(service.Ready());
    BridgeAnnouncement written = Example();
    written.pid = service.Pid();
    written.mqtt = false;
    written.web = "http://127.0.0.1:8080/";
    WriteFile("hall.announce", FormatAnnouncement(written));

    // The second argument limits the search to the process known to hold the port; left out, any
    // holder will do. The two failing lookups below each change one argument of this one, so each
    // shows that its argument counts.
    const auto found = FindBridgeFor("/dev/ttyUSB0", service.Pid());
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->mqtt);
    EXPECT_EQ(found->web, "http://127.0.0.1:8080/");
    EXPECT_TRUE(FindBridgeFor("/dev/ttyUSB0")) << "any holder";
    EXPECT_FALSE(FindBridgeFor("/dev/ttyUSB0", ::getpid())) << "another holder";
    EXPECT_FALSE(FindBridgeFor("/dev/ttyUSB1", service.Pid())) << "another device";
}

}  // namespace
