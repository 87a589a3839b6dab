#pragma once
// tervoltd with its Modbus face alone on a free port of 127.0.0.1, and boards 1 and 2 simulated
// on a pseudo-terminal linked as COMn: what the Modbus tests start from.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/service/MqttFixture.h"

class ModbusService : public ::testing::Test {
protected:
    explicit ModbusService(unsigned com) : m_com(com) {}

    void SetUp() override {
        std::filesystem::create_directories(m_dir.Path() + "/run");
        ::setenv("RUNTIME_DIRECTORY", (m_dir.Path() + "/run").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_dir.Path() + "/cfg").c_str(), 1);
        m_board = std::make_unique<PtyBoard>(m_dir.Path() + "/cfg/tervolt/ports", m_com,
                                             std::vector<std::uint8_t>{1, 2});
        ASSERT_TRUE(m_board->Plug());
        m_port = FreeTcpPort();
        m_service = std::make_unique<BridgeRun>(
            m_dir, "[serial]\nport = COM" + std::to_string(m_com) +
                       "\naddresses = 1, 2\nbus = plc\n[modbus]\nlisten = 127.0.0.1:" +
                       std::to_string(m_port) + "\nwrite_timeout = 300\n" + ModbusKeys() +
                       Sections() + "[log]\nlevel = debug\n");
        ASSERT_TRUE(m_service->Start());
        ASSERT_TRUE(m_service->WaitForLog("board 2 answers")) << m_service->Log();
    }
    void TearDown() override {
        if (m_service) {
            EXPECT_EQ(m_service->Terminate(), 0) << m_service->Log();
        }
        m_service.reset();
        m_board.reset();
        ::unsetenv("RUNTIME_DIRECTORY");
    }
    // More keys of [modbus], and more sections, for a fixture of its own.
    virtual std::string ModbusKeys() const { return ""; }
    virtual std::string Sections() const { return ""; }

    unsigned m_com;
    TempDir m_dir;
    std::unique_ptr<PtyBoard> m_board;
    std::unique_ptr<BridgeRun> m_service;
    int m_port = 0;
};
