/*
 * Builds the tooltip in layers: a first line from how the COM number resolves, then, for a failed
 * open, the error text, the reason and a hint on what to do. Where a bridge holds the port, the
 * bus it serves follows as well. Helpers return an empty string when they have nothing to add, so
 * callers append results unchecked; each added part that needs its own line brings its own leading
 * newline.
 */
#include "app/PortHint.h"

#include "serial/ComPortNames.h"

namespace {

QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }

// When the port is a tervoltd's that announced itself: where the same bus is reached.
QString BridgeLine(const PortOpenFailure& failure) {
    const auto bridge = BridgeHolding(failure);
    if (!bridge) return {};
    // Both values go in with one arg call, so a percent sign inside the bus name is not taken for
    // a place marker.
    QString line = QStringLiteral("\n该串口由 tervoltd (PID %1) 作为总线 %2 提供。")
                       .arg(QString::number(bridge->pid), Text(bridge->bus));
    if (!bridge->web.empty()) line += QStringLiteral("网页: %1").arg(Text(bridge->web));
    if (bridge->mqtt)
        line += QStringLiteral("\nMQTT: --broker %1").arg(Text(AnnouncedBrokerUrl(*bridge)));
    return line;
}

QString WhyRefused(const PortOpenFailure& failure) {
    using Problem = PortOpenFailure::Problem;
    switch (failure.problem) {
        case Problem::DeadBoardLink:
            return QStringLiteral("\n该链接由已结束的模拟板留下，不会打开。");
        case Problem::Busy:
            if (failure.holder)
                return QStringLiteral("\n该串口正被其他程序占用: %1 (PID %2)。")
                           .arg(Text(failure.holder->program))
                           .arg(failure.holder->pid) +
                       BridgeLine(failure);
            // No holder was found, yet the bridge is still looked up, as BridgeLine works from the
            // failure and not from the holder.
            return QStringLiteral("\n串口拒绝打开，但没有找到占用它的进程。") + BridgeLine(failure);
        case Problem::Permission: {
            // Without advice the tooltip keeps just the error text.
            if (!failure.permission) return {};
            const PermissionAdvice& advice = *failure.permission;
            switch (advice.kind) {
                case PermissionAdvice::Kind::JoinGroup:
                    // The one arg call fills both %1 places: group dialout also yields "usermod
                    // -aG dialout".
                    return QStringLiteral(
                               "\n当前用户须属于设备的用户组 %1: sudo usermod -aG %1 "
                               "$USER，然后重新登录。")
                        .arg(Text(advice.group));
                case PermissionAdvice::Kind::NotOpenToGroups:
                    return QStringLiteral(
                        "\n该设备不对当前用户的任何用户组开放。可用 udev 规则把设备交给 dialout "
                        "组，"
                        "例如在 /etc/udev/rules.d/50-tervolt.rules 中写入:\n"
                        "SUBSYSTEM==\"tty\", KERNEL==\"ttyUSB[0-9]*\", GROUP=\"dialout\", "
                        "MODE=\"0660\"\n"
                        "然后 sudo usermod -aG dialout $USER，并重新登录。");
                case PermissionAdvice::Kind::InGroupAlready:
                    return QStringLiteral(
                               "\n当前用户已属于用户组 %1，但打开仍被拒绝(ACL 或安全模块)。")
                        .arg(Text(advice.group));
            }
            // Reached only by a kind that none of the cases above names.
            return {};
        }
        default:
            return {};
    }
}

}  // namespace

QString PortButtonTooltip(UINT portnr, const CSerialPort::OpenFailure* failure) {
    const ComPortTarget target = ResolveComPort(portnr);
    const QString com = QStringLiteral("COM%1").arg(portnr);
    QString tip;
    // Tested before the empty device, so a dead board's link gets its own text whatever the device
    // field holds.
    if (target.deadBoard) {
        tip = QStringLiteral("%1: 模拟板已结束，其链接 (曾指向 %2) 不再打开。")
                  .arg(com, Text(target.linkTarget));
    } else if (target.device.empty()) {
        tip = QStringLiteral("%1: 没有对应的串口设备。\n可在 %2 中建立链接 %1 指向设备。")
                  .arg(com, Text(ComPortsFolder()));
    } else if (target.fromLink) {
        // For a link, device is shown as the link itself and linkTarget as what it points to.
        tip = QStringLiteral("%1: %2 (链接 %3)")
                  .arg(com, Text(target.linkTarget), Text(target.device));
    } else {
        tip = QStringLiteral("%1: %2").arg(com, Text(target.device));
    }
    // An error of 0 counts as no failure, the same as a null pointer.
    if (failure && failure->error != 0) {
        tip += QStringLiteral("\n打开失败: %1").arg(Text(failure->text));
        tip += WhyRefused(*failure);
    }
    return tip;
}
