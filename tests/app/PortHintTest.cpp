#include <gtest/gtest.h>

#include <cerrno>

#include "app/PortHint.h"
#include "tests/app/AppFixture.h"
#include "tests/support/CaseName.h"

namespace {

struct HintCase {
    const char* what;
    bool linked;  // COM7 is linked to /dev/null
    int error;
    std::vector<QString> says;
};

class PortHint : public AppFixture, public ::testing::WithParamInterface<HintCase> {};

TEST_P(PortHint, NamesTheDeviceAndWhyItFailed) {
    const HintCase& c = GetParam();
    if (c.linked) LinkComPort(7, "/dev/null");
    CSerialPort::OpenFailure failure;
    failure.error = c.error;
    failure.text = c.error ? SystemErrorText(c.error) : std::string();
    const QString tip = PortButtonTooltip(7, c.error ? &failure : nullptr);
    for (const QString& part : c.says) EXPECT_TRUE(tip.contains(part)) << c.what << ": " << tip.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    AppWindow, PortHint,
    ::testing::Values(
        HintCase{"a linked device", true, 0, {"COM7", "/dev/null"}},
        HintCase{"nothing behind the number", false, 0, {"COM7", "tervolt/ports"}},
        HintCase{"permission: the device's group", true, EACCES,
                 {"/dev/null", QString::fromStdString(SystemErrorText(EACCES)),
                  QString::fromStdString("usermod -aG " + DeviceGroup("/dev/null"))}},
        HintCase{"held by another program", true, EWOULDBLOCK, {"其他程序占用"}}),
    CaseName());

}  // namespace
