// tervolt-board as a program: announces itself, serves the panel's channel, cleans up.
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "serial/SerialPort.h"
#include "tests/serial/SerialFixture.h"
#include "tests/support/StdMessageWindow.h"

extern char** environ;
using namespace std::chrono_literals;

namespace {

// Holds one running board at a time, in m_pid: call Stop before the next Start, or TearDown no
// longer knows of the first child.
class BoardProgramTest : public SerialFixture {
protected:
    // Starts the board and reads its first line.
    std::string Start(std::vector<std::string> args) {
        // Both ends close on exec, and dup2 gives the child a descriptor 1 without that flag. So
        // once the parent closes its own write end, the board's standard output is the only one
        // left, and end of file arrives when the board exits.
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        args.insert(args.begin(), TERVOLT_BOARD);
        // Built only after the insert above, which may move the strings that argv points into.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&m_pid, TERVOLT_BOARD, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c;
        // The five seconds are for each byte, not for the line. The loop also ends at end of file,
        // so a board that exits without printing gives an empty string; the newline is not kept.
        pollfd fd{out[0], POLLIN, 0};
        while (::poll(&fd, 1, 5000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        return line;
    }
    int Stop(int signal) {
        ::kill(m_pid, signal);
        // A board that ended by itself stays a zombie until this wait, so the signal changes
        // nothing and the status is its own exit code.
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }
    void TearDown() override {
        // A failed ASSERT leaves the test with the board still running. The check on m_pid
        // matters: kill with -1 would signal every process this user may signal.
        if (m_pid > 0) Stop(SIGKILL);
        SerialFixture::TearDown();
    }
    pid_t m_pid = -1;
};

TEST_F(BoardProgramTest, AnnouncesServesThePanelAndRemovesItsLink) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const std::string line = Start({"--com", "3", "--address", "4"});
        // Searching back from position 0 can match only there, so this is a prefix test. "COM3 "
        // is five characters, hence substr(5) for the device.
        ASSERT_EQ(line.rfind("COM3 /dev/pts/", 0), 0u) << line;
        // Through the board's record folder, to its terminal.
        ASSERT_EQ(std::filesystem::canonical(LinkPath(3)).string(), line.substr(5));

        StdMessageWindow owner;
        {
            CSerialPort port;
            ASSERT_TRUE(port.OpenPort(&owner, 3, 9600, 'N', 8, 1, EV_RXCHAR, 512));
            ASSERT_TRUE(port.StartMonitor());
            // The last byte is the sum of the seven before it, in hex: 55 + 04 + 10 = 69, and 22 +
            // 04 + 10 = 36 for the reply.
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

// For a service, which sees no ports folder and may not open a terminal of mode 0620: a plain
// link to the terminal, which goes at the end, and the terminal given to a group.
TEST_F(BoardProgramTest, LinksForAServiceAndGivesTheTerminalToAGroup) {
    namespace fs = std::filesystem;
    const std::string link = m_home + "/line1";
    // The process's own group, since an owner without privileges may give a file only to a group
    // it is in. The name is copied below because a later call may overwrite getgrgid's result.
    const group* own = ::getgrgid(::getegid());
    ASSERT_NE(own, nullptr);
    const std::string groupName = own->gr_name;
    // The second start finds the link of a board that was killed: its terminal is gone.
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "over a stale link" : "a new link");
        // The target need not exist for this call, but the path must be free or it throws; the
        // first pass has checked that its link is gone.
        if (stale) fs::create_symlink("/dev/pts/999999", link);
        const std::string line = Start({"--com", "5", "--link", link, "--group", groupName});
        ASSERT_EQ(line.rfind("COM5 /dev/pts/", 0), 0u) << line;
        const std::string device = line.substr(5);
        EXPECT_EQ(fs::read_symlink(link).string(), device);
        struct stat st {};
        ASSERT_EQ(::stat(device.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, ::getegid());
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        const int status = Stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_FALSE(fs::is_symlink(link));
    }

    // Anything else at the path is never replaced, and an unknown group is a bad option.
    const std::string file = m_home + "/file";
    std::ofstream(file) << "mine";
    const std::string otherLink = m_home + "/other";
    fs::create_symlink(file, otherLink);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string path;  // what must stay as it was
    };
    const Case cases[] = {
        {"a file there", {"--link", file}, file},
        {"a link to something else", {"--link", otherLink}, otherLink},
        {"no such group", {"--link", link, "--group", "no-such-group-tervolt"}, link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--com", "6"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(Start(args), "");
        // SIGTERM ends a serving board with 0, as shown above, so 2 means that this one refused by
        // itself.
        const int status = Stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_FALSE(fs::is_symlink(LinkPath(6)));
    }
    EXPECT_EQ(fs::read_symlink(otherLink).string(), file);
    std::ifstream in(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "mine");
    // symlink_status does not follow the link, so even a dangling one would count as existing
    // here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(BoardProgramTest, HelpNamesEveryOption) {
    // Start keeps only the first line, so this test spawns the board itself and reads to end of
    // file.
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
    // Waits only after reading everything: a child blocked on a full pipe would never exit.
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const char* option :
         {"--com", "--address", "--noise", "--corrupt", "--drop", "--silent", "--delay", "--seed",
          "--line-rate", "--turnaround", "--collide", "--log-requests", "--link", "--group"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

}  // namespace
