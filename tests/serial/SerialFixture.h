#pragma once
// Pseudo-terminals linked as COMn in a ports folder of the test's own, and the channel's
// trace lines captured.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Trace.h"
#include "tests/support/PortsFolderTest.h"
#include "tests/support/PseudoTerminal.h"

using Pty = PseudoTerminal;

class SerialFixture : public PortsFolderTest {
protected:
    void SetUp() override {
        PortsFolderTest::SetUp();
        if (HasFatalFailure()) return;
        SetTraceSink([this](TraceArea area, const std::string& text) {
            if (area != TraceArea::Serial) return;
            std::lock_guard lock(m_mutex);
            m_traces.push_back(text);
        });
    }

    void TearDown() override {
        SetTraceSink({});
        m_ptys.clear();
        PortsFolderTest::TearDown();
    }

    // A pseudo-terminal linked as COM`com`.
    Pty& MakePty(unsigned com) {
        Pty& p = m_ptys.emplace_back();
        EXPECT_TRUE(p.IsOpen());
        Link(com, p.SlaveName());
        return p;
    }

    std::vector<std::string> Traces() {
        std::lock_guard lock(m_mutex);
        return m_traces;
    }
    std::size_t TraceCount(const std::string& text) {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(std::count(m_traces.begin(), m_traces.end(), text));
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_traces;
    std::deque<Pty> m_ptys;  // stable addresses for the references handed out
};
