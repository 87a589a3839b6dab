// COM numbers to devices: links in the ports folder first, then the devices found.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "serial/ComPortNames.h"

namespace fs = std::filesystem;

namespace {

// Follows a port name from the text a user gives to the device it stands for. ParsePortSpec splits
// COM numbers from paths, ResolveComPort turns a number into a link or a found device, and
// ComPortsFolder says where the links live. The resolver tests build their own ports, device and
// sysfs folders under one temporary root and pass them in as `roots`, so the machine's real ports
// play no part. Devices and links must be in place before a number is resolved.
TEST(PortSpec, ComNumbersAndDevicePathsOnly) {
    // A number runs from 1 to 255 and may have leading zeros; anything else needs a slash to count
    // as a path, so "./ttyS0" passes and "ttyUSB0" does not. The last text ends in a byte above
    // 0x7F, negative where char is signed, which must not pass for a digit.
    const struct {
        const char* text;
        bool ok;
        // 0 for a path, which no valid COM number can be.
        UINT com;
        const char* path;
    } cases[] = {
        {"COM1", true, 1, ""},
        {"com12", true, 12, ""},
        {"COM255", true, 255, ""},
        {"COM007", true, 7, ""},
        {"/dev/ttyUSB0", true, 0, "/dev/ttyUSB0"},
        {"./ttyS0", true, 0, "./ttyS0"},
        {"COM0", false, 0, ""},
        {"COM256", false, 0, ""},
        {"COM1x", false, 0, ""},
        {"COM-1", false, 0, ""},
        {"COM", false, 0, ""},
        {"ttyUSB0", false, 0, ""},
        {"", false, 0, ""},
        {"COM\xb9", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<PortSpec> spec = ParsePortSpec(c.text);
        ASSERT_EQ(spec.has_value(), c.ok);
        // A refused text leaves the optional empty, so there is nothing to look into.
        if (!c.ok) continue;
        EXPECT_EQ(spec->comNumber, c.com);
        EXPECT_EQ(spec->path, c.path);
    }
}

class ComResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X's, so this has to be a writable array.
        char pattern[] = "/tmp/tervolt-com-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        roots.portsDir = m_root + "/config/tervolt/ports";
        roots.devDir = m_root + "/dev";
        roots.sysTtyDir = m_root + "/sys";
        fs::create_directories(roots.portsDir);
        fs::create_directories(roots.devDir);
        fs::create_directories(roots.sysTtyDir);
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code does not throw, so a failed clean-up cannot end the test
        // run.
        fs::remove_all(m_root, ec);
    }
    // An empty ordinary file: it has the name of a device but cannot answer as a terminal.
    void Device(const std::string& name) { std::ofstream(roots.devDir + "/" + name) << ""; }
    // Writes the number and a line end to the device's `type` file, where the resolver looks for
    // the UART type.
    void UartType(const std::string& name, int type) {
        fs::create_directories(roots.sysTtyDir + "/" + name);
        std::ofstream(roots.sysTtyDir + "/" + name + "/type") << type << "\n";
    }
    std::string Dev(const std::string& name) const { return roots.devDir + "/" + name; }

    ComPortRoots roots;
    std::string m_root;
};

TEST_F(ComResolverTest, LinksPinNumbersAndFoundDevicesFillTheRestInOrder) {
    Device("ttyS1");  // UART type 0: nothing behind it
    Device("ttyS0");  // a real 16550A
    Device("ttyS2");  // no sysfs entry, and no terminal to ask: left out
    Device("ttyUSB10");
    Device("ttyUSB2");
    Device("ttyACM0");
    Device("ttyUSBx");  // not a numbered device
    Device("tty5");
    UartType("ttyS0", 4);
    UartType("ttyS1", 0);
    fs::create_symlink("/dev/pts/9", roots.portsDir + "/COM2");
    fs::create_symlink("/dev/pts/8", roots.portsDir + "/COM4");

    // The kinds come in the order ttyS, ttyUSB, ttyACM, not by alphabet, and within a kind the
    // number counts: 2 comes before 10.
    EXPECT_EQ(
        FindSerialDevices(roots),
        (std::vector<std::string>{Dev("ttyS0"), Dev("ttyUSB2"), Dev("ttyUSB10"), Dev("ttyACM0")}));

    // The links hold 2 and 4, so the four found devices take the free numbers 1, 3, 5 and 6 in
    // their order. 7 is past the last device, and 0 and 256 are outside the range; all three give
    // an empty device.
    const struct {
        UINT portnr;
        std::string device;
        bool fromLink;
    } cases[] = {
        {1, Dev("ttyS0"), false},
        {2, roots.portsDir + "/COM2", true},
        {3, Dev("ttyUSB2"), false},
        {4, roots.portsDir + "/COM4", true},
        {5, Dev("ttyUSB10"), false},
        {6, Dev("ttyACM0"), false},
        {7, "", false},
        {0, "", false},
        {256, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.portnr);
        const ComPortTarget target = ResolveComPort(c.portnr, roots);
        EXPECT_EQ(target.device, c.device);
        EXPECT_EQ(target.fromLink, c.fromLink);
    }
    // `device` is the path of the link itself; what it points to is reported apart from it.
    EXPECT_EQ(ResolveComPort(2, roots).linkTarget, "/dev/pts/9");
}

TEST_F(ComResolverTest, AHighNumberCanBeLinkedAndADanglingLinkStillPins) {
    fs::create_symlink(Dev("ttyUSB0"), roots.portsDir + "/COM12");  // not present (yet)
    Device("ttyUSB1");
    EXPECT_EQ(ResolveComPort(12, roots).device, roots.portsDir + "/COM12");
    // The link holds only number 12, so the first found device still gets 1.
    EXPECT_EQ(ResolveComPort(1, roots).device, Dev("ttyUSB1"));
}

// An absolute XDG_CONFIG_HOME wins, otherwise .config under HOME is used. A slash at the end of
// either must not be doubled.
TEST(ComPortsFolder, FollowsXdgConfigHomeElseHome) {
    struct Case {
        const char* xdg;  // nullptr: unset
        const char* home;
        const char* folder;
    };
    // clang-format off
    const Case cases[] = {
        {"/tmp/xdg-test",  "/home/op",  "/tmp/xdg-test/tervolt/ports"},
        {"/tmp/xdg-test/", "/home/op",  "/tmp/xdg-test/tervolt/ports"},
        // Not absolute: ignored, as the XDG rules say.
        {"relative",       "/home/op",  "/home/op/.config/tervolt/ports"},
        {nullptr,          "/home/op",  "/home/op/.config/tervolt/ports"},
        {nullptr,          "/home/op/", "/home/op/.config/tervolt/ports"},
        // A service's user has the root folder as its home.
        {nullptr,          "/",         "/.config/tervolt/ports"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Building a std::string from a null pointer is undefined, so the unset case gets a word
        // of its own.
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + c.home);
        if (c.xdg)
            ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("HOME", c.home, 1);
        EXPECT_EQ(ComPortsFolder(), c.folder);
    }
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
