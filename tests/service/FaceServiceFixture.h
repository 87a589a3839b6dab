#pragma once
// tervoltd serving one listening face alone on a free port of 127.0.0.1, with boards 1 and 2
// simulated on a pseudo-terminal linked as COMn: what the tests of the Modbus and HTTP faces
// start from.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/service/MqttFixture.h"

class FaceService : public ::testing::Test {
protected:
    FaceService(unsigned com, std::string bus) : m_com(com), m_bus(std::move(bus)) {}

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
                       "\naddresses = 1, 2\nbus = " + m_bus + "\nnames = " + m_dir.Path() +
                       "/name.txt\n" + FaceSection() + Sections() + "[log]\nlevel = debug\n");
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
    // The face's section, listening on m_port; more sections, for a fixture of its own.
    virtual std::string FaceSection() const = 0;
    virtual std::string Sections() const { return ""; }

    unsigned m_com;
    std::string m_bus;
    TempDir m_dir;
    std::unique_ptr<PtyBoard> m_board;
    std::unique_ptr<BridgeRun> m_service;
    int m_port = 0;
};
