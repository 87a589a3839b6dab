#pragma once
// A temporary XDG_CONFIG_HOME with a ports folder, pseudo-terminals linked as COMn, and the
// channel's trace lines and error boxes captured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/MessageBox.h"
#include "platform/Trace.h"

struct Pty {
    int master = -1;
    int slave = -1;  // held by the test: keeps the line up and lets it look at the terminal
    std::string path;
};

struct ShownBox {
    std::string text;
    std::string caption;
    UINT type;
};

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
        SetMessageBoxHandler([this](const std::string& text, const std::string& caption, UINT type) {
            std::lock_guard lock(m_mutex);
            m_boxes.push_back({text, caption, type});
            return IDOK;
        });
    }

    void TearDown() override {
        SetTraceSink({});
        SetMessageBoxHandler({});
        for (Pty& p : m_ptys) {
            if (p.master >= 0) ::close(p.master);
            if (p.slave >= 0) ::close(p.slave);
        }
        std::error_code ec;
        std::filesystem::remove_all(m_home, ec);
        ::unsetenv("XDG_CONFIG_HOME");
    }

    // A pseudo-terminal, its master raw and non-blocking, linked as COM`com`.
    Pty& MakePty(unsigned com) {
        Pty p;
        char name[256] = {};
        termios raw{};
        ::cfmakeraw(&raw);
        EXPECT_EQ(::openpty(&p.master, &p.slave, name, &raw, nullptr), 0);
        ::tcsetattr(p.master, TCSANOW, &raw);
        ::fcntl(p.master, F_SETFL, O_NONBLOCK);
        p.path = name;
        Link(com, p.path);
        m_ptys.push_back(p);
        return m_ptys.back();
    }

    void Link(unsigned com, const std::string& target) {
        std::filesystem::create_symlink(target, LinkPath(com));
    }

    std::string LinkPath(unsigned com) const { return m_portsDir + "/COM" + std::to_string(com); }

    void CloseMaster(Pty& p) {
        ::close(p.master);
        p.master = -1;
    }

    // Reads `count` bytes from the master side, or what came before the deadline.
    static std::vector<BYTE> ReadMaster(const Pty& p, std::size_t count,
                                        std::chrono::milliseconds timeout) {
        std::vector<BYTE> bytes;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (bytes.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd fd{p.master, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            BYTE buffer[256];
            const ssize_t n = ::read(p.master, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (n > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }

    // What the master side holds right now.
    static std::vector<BYTE> DrainMaster(const Pty& p) {
        std::vector<BYTE> bytes;
        BYTE buffer[256];
        ssize_t n;
        while ((n = ::read(p.master, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        return bytes;
    }

    static void WriteMaster(const Pty& p, const std::vector<BYTE>& bytes) {
        ASSERT_EQ(::write(p.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Bytes waiting in the terminal's input queue, unread.
    static int QueuedInput(const Pty& p) {
        int n = -1;
        ::ioctl(p.slave, FIONREAD, &n);
        return n;
    }

    std::vector<std::string> Traces() {
        std::lock_guard lock(m_mutex);
        return m_traces;
    }
    std::size_t TraceCount(const std::string& text) {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(std::count(m_traces.begin(), m_traces.end(), text));
    }
    std::vector<ShownBox> Boxes() {
        std::lock_guard lock(m_mutex);
        return m_boxes;
    }

    std::string m_home;
    std::string m_portsDir;

private:
    std::mutex m_mutex;
    std::vector<std::string> m_traces;
    std::vector<ShownBox> m_boxes;
    std::deque<Pty> m_ptys;  // stable addresses for the references handed out
};
