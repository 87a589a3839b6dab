#pragma once
// Qt-free fixture for the port of the programs without a window: a temporary ports folder,
// pseudo-terminals linked as COMn, and helper processes that hold a port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/PortsFolderTest.h"
#include "tests/support/PseudoTerminal.h"

extern char** environ;

class LineFixture : public PortsFolderTest {
protected:
    using Pty = PseudoTerminal;

    void TearDown() override {
        for (const pid_t pid : m_children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        m_ptys.clear();
        PortsFolderTest::TearDown();
    }

    // A pseudo-terminal linked as COM`com` unless `com` is 0. Its descriptors are not handed
    // to helper processes: one that held the master side would count as the line's server.
    Pty& MakePty(unsigned com) {
        Pty& p = m_ptys.emplace_back();
        EXPECT_TRUE(p.IsOpen());
        if (com != 0) std::filesystem::create_symlink(p.SlaveName(), LinkPath(com));
        return p;
    }

    // Starts `args` with its standard input opened from `stdinPath` (empty: /dev/null) and its
    // output to /dev/null (a child left running must not hold the test's output open); it is
    // killed at the end of the test.
    pid_t Spawn(const std::vector<std::string>& args, const std::string& stdinPath = "") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0,
                                         stdinPath.empty() ? "/dev/null" : stdinPath.c_str(),
                                         O_RDONLY | O_NOCTTY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << args[0];
        if (rc == 0) m_children.push_back(pid);
        return rc == 0 ? pid : -1;
    }

    // Checks `done` until it holds or `timeout` passes.
    static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            ::poll(nullptr, 0, 5);  // a short pause between looks, not a synchronisation
        }
        return true;
    }

private:
    std::deque<Pty> m_ptys;
    std::vector<pid_t> m_children;
};
