#pragma once
// The port button's tooltip: which device a COM number stands for and, after a failed open,
// why, so the operator can mend it without a terminal. What is wrong is decided in serial/
// (PortOpenFailure); this only says it in the panel's words.
#include <QString>

#include "serial/SerialPort.h"

// `failure` is the last open's, or null when the port has not been tried since it was chosen.
QString PortButtonTooltip(UINT portnr, const CSerialPort::OpenFailure* failure);
