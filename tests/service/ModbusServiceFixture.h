#pragma once
// tervoltd with its Modbus face alone on a free port of 127.0.0.1, and boards 1 and 2 simulated
// on a pseudo-terminal linked as COMn: what the Modbus tests start from.
#include <string>

#include "tests/service/FaceServiceFixture.h"

class ModbusService : public FaceService {
protected:
    explicit ModbusService(unsigned com) : FaceService(com, "plc") {}
    std::string FaceSection() const override {
        return "[modbus]\nlisten = 127.0.0.1:" + std::to_string(m_port) +
               "\nwrite_timeout = 300\n" + ModbusKeys();
    }
    // More keys of [modbus], for a fixture of its own.
    virtual std::string ModbusKeys() const { return ""; }
};
