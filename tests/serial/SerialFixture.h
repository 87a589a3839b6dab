#pragma once
// A temporary XDG_CONFIG_HOME with a ports folder, pseudo-terminals linked as COMn, and the
// channel's trace lines captured.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Trace.h"
#include "tests/support/PseudoTerminal.h"

using Pty = PseudoTerminal;

class SerialFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tervolt-serial-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_home = pattern;
        ::setenv("XDG_CONFIG_HOME", m_home.c_str(), 1);
        m_portsDir = m_home + "/tervolt/ports";
        std::filesystem::create_directories(m_portsDir);
        SetTraceSink([this](TraceArea area, const std::string& text) {
            if (area != TraceArea::Serial) return;
            std::lock_guard lock(m_mutex);
            m_traces.push_back(text);
        });
    }

    void TearDown() override {
        SetTraceSink({});
        m_ptys.clear();
        std::error_code ec;
        std::filesystem::remove_all(m_home, ec);
        ::unsetenv("XDG_CONFIG_HOME");
    }

    // A pseudo-terminal linked as COM`com`.
    Pty& MakePty(unsigned com) {
        Pty& p = m_ptys.emplace_back();
        EXPECT_TRUE(p.IsOpen());
        Link(com, p.SlaveName());
        return p;
    }

    void Link(unsigned com, const std::string& target) {
        std::filesystem::create_symlink(target, LinkPath(com));
    }

    std::string LinkPath(unsigned com) const { return m_portsDir + "/COM" + std::to_string(com); }

    std::vector<std::string> Traces() {
        std::lock_guard lock(m_mutex);
        return m_traces;
    }
    std::size_t TraceCount(const std::string& text) {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(std::count(m_traces.begin(), m_traces.end(), text));
    }

    std::string m_home;
    std::string m_portsDir;

private:
    std::mutex m_mutex;
    std::vector<std::string> m_traces;
    std::deque<Pty> m_ptys;  // stable addresses for the references handed out
};
