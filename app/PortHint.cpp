#include "app/PortHint.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "serial/ComPortNames.h"

std::string DeviceGroup(const std::string& device) {
    struct stat st {};
    if (stat(device.c_str(), &st) == 0) {
        std::vector<char> buffer(4096);
        struct group entry {};
        struct group* found = nullptr;
        if (getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            return found->gr_name;
    }
    return "dialout";
}

QString PortButtonTooltip(UINT portnr, const CSerialPort::OpenFailure* failure) {
    const ComPortTarget target = ResolveComPort(portnr);
    const QString com = QStringLiteral("COM%1").arg(portnr);
    QString tip;
    if (target.device.empty()) {
        tip = QStringLiteral("%1: 没有对应的串口设备。\n可在 %2 中建立链接 %1 指向设备。")
                  .arg(com, QString::fromStdString(ComPortsFolder()));
    } else {
        if (target.fromLink) {
            tip = QStringLiteral("%1: %2 (链接 %3)")
                      .arg(com, QString::fromStdString(target.linkTarget),
                           QString::fromStdString(target.device));
        } else {
            tip = QStringLiteral("%1: %2").arg(com, QString::fromStdString(target.device));
        }
    }
    if (failure && failure->error != 0) {
        tip += QStringLiteral("\n打开失败: %1").arg(QString::fromStdString(failure->text));
        if ((failure->error == EACCES || failure->error == EPERM) && !target.device.empty()) {
            const QString group = QString::fromStdString(DeviceGroup(target.device));
            tip += QStringLiteral("\n当前用户须属于设备的用户组 %1: sudo usermod -aG %1 $USER，然后重新登录。")
                       .arg(group);
        } else if (failure->error == EBUSY || failure->error == EWOULDBLOCK) {
            tip += QStringLiteral("\n该串口正被其他程序占用。");
        }
    }
    return tip;
}
