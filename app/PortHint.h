#pragma once
// The port button's tooltip: which device a COM number stands for and, after a failed open,
// why, so the operator can mend it without a terminal.
#include <QString>
#include <string>

#include "serial/SerialPort.h"

// `failure` is the last open's, or null when the port has not been tried since it was chosen.
QString PortButtonTooltip(UINT portnr, const CSerialPort::OpenFailure* failure);

// The group that owns `device`, whose members may open it ("dialout" when it cannot be told).
std::string DeviceGroup(const std::string& device);
