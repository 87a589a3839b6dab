#include <gtest/gtest.h>

#include <cerrno>

#include "app/PortHint.h"
#include "tests/app/AppFixture.h"
#include "tests/support/CaseName.h"
#include "tests/support/ServiceStandIn.h"

namespace {

using Problem = PortOpenFailure::Problem;
using Kind = PermissionAdvice::Kind;

struct HintCase {
    const char* what;
    bool linked;  // COM7 is linked to /dev/null
    PortOpenFailure failure;
    std::vector<QString> says;
    std::vector<QString> neverSays;
};

// An error of 0 leaves the text empty, as the system's words for 0 would describe a success.
PortOpenFailure Failure(Problem problem, int error) {
    PortOpenFailure failure;
    failure.problem = problem;
    failure.error = error;
    failure.text = error ? SystemErrorText(error) : std::string();
    return failure;
}

// With std::nullopt the port is refused as busy but no process is known to hold it, which the
// tooltip words differently from a named holder.
PortOpenFailure Busy(std::optional<PortHolder> holder) {
    PortOpenFailure failure = Failure(Problem::Busy, EBUSY);
    failure.holder = std::move(holder);
    return failure;
}

// Only the kind of advice and the group vary between the cases; the 20 is the same in all of them.
PortOpenFailure Denied(Kind kind, const char* group) {
    PortOpenFailure failure = Failure(Problem::Permission, EACCES);
    failure.permission = PermissionAdvice{kind, 20, group};
    return failure;
}

// AppFixture gives each case an empty ports folder, so COM7 leads nowhere unless the test links
// it.
class PortHint : public AppFixture, public ::testing::WithParamInterface<HintCase> {};

TEST_P(PortHint, NamesTheDeviceAndWhyItFailed) {
    const HintCase& c = GetParam();
    if (c.linked) LinkComPort(7, "/dev/null");
    // Problem::None stands for a port that has not failed and goes in as a null pointer, so the
    // tooltip then describes the device alone.
    const QString tip =
        PortButtonTooltip(7, c.failure.problem != Problem::None ? &c.failure : nullptr);
    for (const QString& part : c.says)
        EXPECT_TRUE(tip.contains(part)) << c.what << ": " << tip.toStdString();
    for (const QString& part : c.neverSays)
        EXPECT_FALSE(tip.contains(part)) << c.what << ": " << tip.toStdString();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    AppWindow, PortHint,
    ::testing::Values(
        HintCase{"a linked device", true, {}, {"COM7", "/dev/null"}, {"打开失败"}},
        HintCase{"nothing behind the number", false, {}, {"COM7", "tervolt/ports"}, {}},
        HintCase{"permission: a group that may use it",
                 true,
                 Denied(Kind::JoinGroup, "dialout"),
                 {"/dev/null", QString::fromStdString(SystemErrorText(EACCES)),
                  "usermod -aG dialout"},
                 {"udev"}},
        HintCase{"permission: no group may use it",
                 true,
                 Denied(Kind::NotOpenToGroups, "root"),
                 {"不对当前用户的任何用户组开放", "udev", "GROUP=\"dialout\"",
                  "usermod -aG dialout"},
                 {"-aG root"}},
        HintCase{"permission: already in the group",
                 true,
                 Denied(Kind::InGroupAlready, "dialout"),
                 {"已属于用户组 dialout"},
                 {"usermod"}},
        HintCase{"held by a live process", true, Busy(PortHolder{4321, "minicom"}),
                 {"其他程序占用", "minicom", "4321"}, {"没有找到"}},
        HintCase{"refused with no holder", true, Busy(std::nullopt),
                 {"没有找到占用它的进程"}, {"其他程序占用"}},
        HintCase{"a dead board's link", true, Failure(Problem::DeadBoardLink, ENOENT),
                 {"已结束的模拟板"}, {}}),
    CaseName());
// clang-format on

// ---- A port that tervoltd holds ----

struct ServiceCase {
    const char* what;
    const char* announced;    // the file's lines after pid, device and port
    bool holderIsTheService;  // else another process is the holder found
    bool holderFound;
    std::vector<QString> says;  // "#" stands for the service's PID
    std::vector<QString> neverSays;
};

class ServiceHint : public AppFixture, public ::testing::WithParamInterface<ServiceCase> {
protected:
    // The base class must run first: it makes the test's work folder the current directory, and
    // that path is what RUNTIME_DIRECTORY is set to.
    void SetUp() override {
        AppFixture::SetUp();
        ::setenv("RUNTIME_DIRECTORY", QDir::currentPath().toUtf8().constData(), 1);
    }
    // The variable belongs to the whole process, so it is removed before the folder it names goes
    // away and before another test can see it.
    void TearDown() override {
        ::unsetenv("RUNTIME_DIRECTORY");
        AppFixture::TearDown();
    }
};

TEST_P(ServiceHint, NamesTheBusAndWhereItIsReached) {
    const ServiceCase& c = GetParam();
    ServiceStandIn service;
    ASSERT_TRUE(service.Ready());
    // The PID is known only at run time. The same digits go into the announcement and take the
    // place of \"#\" in the expected texts.
    const QString pid = QString::number(service.Pid());
    {
        // The block ends the life of `file`, which writes out its buffered text before the tooltip
        // is built.
        QFile file(QDir::current().filePath("hall.announce"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(
            ("pid=" + pid.toStdString() + "\ndevice=/dev/null\nport=COM7\n" + c.announced).c_str());
    }
    LinkComPort(7, "/dev/null");
    // Three situations come from two flags: no holder, the service itself, or this test process
    // under the name minicom. In the last one the announcement must not be used, since its PID is
    // not the holder's.
    PortOpenFailure failure =
        Busy(!c.holderFound ? std::nullopt
                            : std::optional<PortHolder>(c.holderIsTheService
                                                            ? PortHolder{service.Pid(), "tervoltd"}
                                                            : PortHolder{::getpid(), "minicom"}));
    // Port and device repeat the port= and device= lines written above, so the failure and the
    // announcement speak of the same line.
    failure.port = "COM7";
    failure.device = "/dev/null";
    const QString tip = PortButtonTooltip(7, &failure);
    // Taken by value, because replace() changes the string in place and the case's own text is
    // const.
    for (QString part : c.says)
        EXPECT_TRUE(tip.contains(part.replace(QLatin1Char('#'), pid)))
            << c.what << ": " << tip.toStdString();
    for (const QString& part : c.neverSays)
        EXPECT_FALSE(tip.contains(part)) << c.what << ": " << tip.toStdString();
}

// A macro, so that the compiler can join it to the literal that follows. With bus=hall, the base
// topic plant/tervolt becomes plant/tervolt/hall in the expected MQTT line, and tls=1 goes with
// the mqtts scheme.
#define BROKER "broker_host=broker.lan\nbroker_port=8884\ntls=1\nbase_topic=plant/tervolt\n"

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    AppWindow, ServiceHint,
    ::testing::Values(
        ServiceCase{"web and broker", BROKER "bus=hall\nweb=http://127.0.0.1:8080/\n", true, true,
                    {"其他程序占用: tervoltd (PID #)",
                     "\n该串口由 tervoltd (PID #) 作为总线 hall 提供。网页: http://127.0.0.1:8080/\nMQTT: --broker mqtts://broker.lan:8884/plant/tervolt/hall"},
                    {}},
        ServiceCase{"web only", "bus=hall\nweb=https://[::1]:8443/\n", true, true,
                    {"\n该串口由 tervoltd (PID #) 作为总线 hall 提供。网页: https://[::1]:8443/"},
                    {"MQTT"}},
        ServiceCase{"broker only, as before the web face", BROKER "bus=hall\n", true, true,
                    {"\n该串口由 tervoltd (PID #) 作为总线 hall 提供。\nMQTT: --broker mqtts://broker.lan:8884/plant/tervolt/hall"},
                    {"网页"}},
        ServiceCase{"neither", "bus=hall\n", true, true,
                    {"\n该串口由 tervoltd (PID #) 作为总线 hall 提供。"}, {"网页", "MQTT"}},
        ServiceCase{"no holder found, as for a service of another user", "bus=hall\nweb=http://127.0.0.1:8080/\n", true, false,
                    {"没有找到占用它的进程。\n该串口由 tervoltd (PID #) 作为总线 hall 提供。网页: http://127.0.0.1:8080/"}, {}},
        ServiceCase{"another holder than the service", "bus=hall\nweb=http://127.0.0.1:8080/\n", false, true,
                    {"minicom"}, {"该串口由", "网页"}}),
    CaseName());
// clang-format on

#undef BROKER

}  // namespace
