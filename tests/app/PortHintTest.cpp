#include <gtest/gtest.h>

#include <cerrno>

#include "app/PortHint.h"
#include "tests/app/AppFixture.h"
#include "tests/support/CaseName.h"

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

PortOpenFailure Failure(Problem problem, int error) {
    PortOpenFailure failure;
    failure.problem = problem;
    failure.error = error;
    failure.text = error ? SystemErrorText(error) : std::string();
    return failure;
}

PortOpenFailure Busy(std::optional<PortHolder> holder) {
    PortOpenFailure failure = Failure(Problem::Busy, EBUSY);
    failure.holder = std::move(holder);
    return failure;
}

PortOpenFailure Denied(Kind kind, const char* group) {
    PortOpenFailure failure = Failure(Problem::Permission, EACCES);
    failure.permission = PermissionAdvice{kind, 20, group};
    return failure;
}

class PortHint : public AppFixture, public ::testing::WithParamInterface<HintCase> {};

TEST_P(PortHint, NamesTheDeviceAndWhyItFailed) {
    const HintCase& c = GetParam();
    if (c.linked) LinkComPort(7, "/dev/null");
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

}  // namespace
