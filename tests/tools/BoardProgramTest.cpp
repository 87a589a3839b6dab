// tervolt-board as a program: announces itself, serves the panel's channel, cleans up.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "serial/SerialPort.h"
#include "tests/serial/SerialFixture.h"
#include "tests/support/StdMessageWindow.h"

extern char** environ;
using namespace std::chrono_literals;

namespace {

class BoardProgramTest : public SerialFixture {
protected:
    // Starts the board and reads its first line.
    std::string Start(std::vector<std::string> args) {
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        args.insert(args.begin(), TERVOLT_BOARD);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&m_pid, TERVOLT_BOARD, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c;
        pollfd fd{out[0], POLLIN, 0};
        while (::poll(&fd, 1, 5000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        return line;
    }
    int Stop(int signal) {
        ::kill(m_pid, signal);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }
    void TearDown() override {
        if (m_pid > 0) Stop(SIGKILL);
        SerialFixture::TearDown();
    }
    pid_t m_pid = -1;
};

TEST_F(BoardProgramTest, AnnouncesServesThePanelAndRemovesItsLink) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const std::string line = Start({"--com", "3", "--address", "4"});
        ASSERT_EQ(line.rfind("COM3 /dev/pts/", 0), 0u) << line;
        // Through the board's record folder, to its terminal.
        ASSERT_EQ(std::filesystem::canonical(LinkPath(3)).string(), line.substr(5));

        StdMessageWindow owner;
        {
            CSerialPort port;
            ASSERT_TRUE(port.OpenPort(&owner, 3, 9600, 'N', 8, 1, EV_RXCHAR, 512));
            ASSERT_TRUE(port.StartMonitor());
            const BYTE poll[8] = {0x55, 0x04, 0x10, 0, 0, 0, 0, 0x69};
            port.WriteBytes(poll, 8);
            ASSERT_TRUE(owner.PumpUntil([&] { return owner.messages.size() == 8; }, 5s));
        }
        std::vector<BYTE> reply;
        for (const auto& m : owner.messages) reply.push_back(static_cast<BYTE>(m.wParam));
        EXPECT_EQ(reply, (std::vector<BYTE>{0x22, 0x04, 0x10, 0, 0, 0, 0, 0x36}));

        const int status = Stop(signal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_FALSE(std::filesystem::is_symlink(LinkPath(3)));
    }
}

TEST_F(BoardProgramTest, HelpNamesEveryOption) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char arg0[] = TERVOLT_BOARD, arg1[] = "--help";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(::posix_spawn(&m_pid, TERVOLT_BOARD, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const char* option :
         {"--com", "--address", "--noise", "--corrupt", "--drop", "--silent", "--delay", "--seed",
          "--line-rate", "--turnaround", "--collide", "--log-requests"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

}  // namespace
