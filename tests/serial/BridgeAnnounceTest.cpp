// The file in which a running bridge says which port it holds and where its bus is reached.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "serial/BridgeAnnounce.h"
#include "tests/support/TempDirTest.h"

namespace {

BridgeAnnouncement Example() {
    return {::getpid(), "/dev/ttyUSB0", "COM1", "broker.lan", 1883, false, "plant/tervolt", "hall"};
}

TEST(BridgeAnnounceText, ReadsBackWhatItWritesAndRefusesWhatIsIncomplete) {
    BridgeAnnouncement back;
    ASSERT_TRUE(ParseAnnouncement(FormatAnnouncement(Example()), back));
    EXPECT_EQ(back.pid, ::getpid());
    EXPECT_EQ(back.device, "/dev/ttyUSB0");
    EXPECT_EQ(back.brokerHost, "broker.lan");
    EXPECT_EQ(back.brokerPort, 1883);
    EXPECT_EQ(back.baseTopic, "plant/tervolt");
    EXPECT_EQ(back.bus, "hall");

    const std::string good = FormatAnnouncement(Example());
    struct Case {
        const char* what;
        std::string from, to;
    };
    const Case bad[] = {{"no bus", "bus=hall\n", ""},
                        {"port out of range", "broker_port=1883", "broker_port=70000"},
                        {"pid not a number", "pid=", "pid=x"},
                        {"tls not 0 or 1", "tls=0", "tls=2"}};
    for (const Case& c : bad) {
        std::string text = good;
        text.replace(text.find(c.from), c.from.size(), c.to);
        EXPECT_FALSE(ParseAnnouncement(text, back)) << c.what;
    }
}

class BridgeAnnounceFile : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ::setenv("RUNTIME_DIRECTORY", std::filesystem::current_path().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("RUNTIME_DIRECTORY");
        TempDirTest::TearDown();
    }
};

TEST_F(BridgeAnnounceFile, EveryUserMayReadItAndItGoesAtTheEnd) {
    const mode_t saved = ::umask(077);
    std::string error;
    {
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
    EXPECT_FALSE(FindBridgeFor("/dev/ttyUSB0"));
}

TEST_F(BridgeAnnounceFile, AFileThatAnotherBridgeWroteSinceStays) {
    std::string error;
    BridgeAnnounce announce;
    ASSERT_TRUE(announce.Write(Example(), error)) << error;
    BridgeAnnouncement other = Example();
    other.pid = ::getpid() + 1;
    WriteFile("hall.announce", FormatAnnouncement(other));
    announce.Remove();
    EXPECT_TRUE(std::filesystem::exists("hall.announce"));
}

}  // namespace
