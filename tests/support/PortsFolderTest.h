#pragma once
// A fixture whose tests run with a temporary configuration folder (XDG_CONFIG_HOME) holding an
// empty ports folder, so the COM links a test makes lead the test and the programs it starts
// to its own devices, and no one else's. Tests keep their other files in the folder too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class PortsFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/tmp/tervolt-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_home = pattern;
        ::setenv("XDG_CONFIG_HOME", m_home.c_str(), 1);
        m_portsDir = m_home + "/tervolt/ports";
        std::error_code error;
        ASSERT_TRUE(std::filesystem::create_directories(m_portsDir, error)) << error.message();
    }

    void TearDown() override {
        std::error_code ignored;
        if (!m_home.empty()) std::filesystem::remove_all(m_home, ignored);
        ::unsetenv("XDG_CONFIG_HOME");
    }

    std::string LinkPath(unsigned com) const { return m_portsDir + "/COM" + std::to_string(com); }

    // COM`com` leads to `target`.
    void Link(unsigned com, const std::string& target) {
        std::filesystem::create_symlink(target, LinkPath(com));
    }

    std::string m_home;
    std::string m_portsDir;
};
