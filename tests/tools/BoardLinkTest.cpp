// The simulated board's COM link: never followed once the board is gone, never taken from a
// live board, and a terminal left locked by a killed user is unlocked again.
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "serial/ComPortNames.h"
#include "serial/LinePort.h"
#include "serial/SerialPort.h"
#include "tests/serial/SerialFixture.h"
#include "tests/support/StdMessageWindow.h"

extern char** environ;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Board {
    pid_t pid = -1;
    int out = -1;      // its standard output
    int err = -1;      // its standard error
    std::string line;  // "COMn /dev/pts/N", or empty when it did not announce itself
};

class BoardLinkTest : public SerialFixture {
protected:
    void SetUp() override {
        SerialFixture::SetUp();
        m_runtime = m_home + "/run";
        fs::create_directories(m_runtime);
        ::chmod(m_runtime.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
    }
    void TearDown() override {
        for (Board& b : m_boards) {
            if (b.pid > 0) {
                ::kill(b.pid, SIGKILL);
                ::waitpid(b.pid, nullptr, 0);
            }
            if (b.out >= 0) ::close(b.out);
            if (b.err >= 0) ::close(b.err);
        }
        ::unsetenv("XDG_RUNTIME_DIR");
        SerialFixture::TearDown();
    }

    // Starts a board and waits for its announcement (or its end).
    Board& Start(std::vector<std::string> args) {
        int out[2], err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        args.insert(args.begin(), TERVOLT_BOARD);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        Board& board = m_boards.emplace_back();
        EXPECT_EQ(::posix_spawn(&board.pid, TERVOLT_BOARD, &actions, nullptr, argv.data(), environ),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        board.out = out[0];
        board.err = err[0];
        char c;
        pollfd fd{board.out, POLLIN, 0};
        while (::poll(&fd, 1, 10000) == 1 && ::read(board.out, &c, 1) == 1 && c != '\n')
            board.line += c;
        return board;
    }

    // Waits at most 10 s for the board to end; its exit status and what it wrote to stderr.
    static int Wait(Board& board, std::string& stderrText) {
        int status = -1;
        const auto deadline = Clock::now() + 10s;
        while (::waitpid(board.pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(board.pid, SIGKILL);
                ::waitpid(board.pid, &status, 0);
                break;
            }
            ::poll(nullptr, 0, 10);
        }
        board.pid = -1;
        char buffer[512];
        ssize_t n;
        while ((n = ::read(board.err, buffer, sizeof buffer)) > 0) stderrText.append(buffer, n);
        return status;
    }

    static void Kill(Board& board) {
        ::kill(board.pid, SIGKILL);
        ::waitpid(board.pid, nullptr, 0);
        board.pid = -1;
    }

    // What the board reports on SIGUSR1.
    struct Counts {
        std::uint64_t bytes = 0, requests = 0, searches = 0;
    };
    static Counts Report(Board& board) {
        ::kill(board.pid, SIGUSR1);
        std::string line;
        char c;
        pollfd fd{board.out, POLLIN, 0};
        while (::poll(&fd, 1, 10000) == 1 && ::read(board.out, &c, 1) == 1 && c != '\n') line += c;
        Counts counts;
        unsigned long long bytes = 0, requests = 0, searches = 0;
        EXPECT_EQ(
            std::sscanf(line.c_str(), "received %llu bytes, %llu requests, %llu holder searches",
                        &bytes, &requests, &searches),
            3)
            << line;
        counts = {bytes, requests, searches};
        return counts;
    }

    // Starts a program with its input and output on /dev/null; the caller ends it.
    static pid_t SpawnQuiet(std::vector<std::string> args) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    static std::string Device(const Board& board) {
        return board.line.substr(board.line.find(' ') + 1);
    }

    std::string m_runtime;
    std::deque<Board> m_boards;
};

TEST_F(BoardLinkTest, AKilledBoardsLinkIsNeverFollowedIntoAnotherTerminal) {
    Board& board = Start({"--com", "4"});
    ASSERT_EQ(board.line.rfind("COM4 /dev/pts/", 0), 0u) << board.line;
    const std::string boardPty = Device(board);
    EXPECT_EQ(ResolveComPort(4).device, LinkPath(4));
    Kill(board);  // no clean-up: the link stays
    ASSERT_TRUE(fs::is_symlink(LinkPath(4)));

    // Someone else's terminal takes the number the board had: open terminals until one gets
    // it. Should another program take it first, the board's terminal link is pointed at one of
    // ours, which leads to the same place.
    std::deque<PseudoTerminal> others;
    const PseudoTerminal* foreign = nullptr;
    for (int i = 0; i < 64 && foreign == nullptr; ++i) {
        const PseudoTerminal& pty = others.emplace_back();
        if (pty.SlaveName() == boardPty) foreign = &pty;
    }
    if (foreign == nullptr) {
        foreign = &others.front();
        const std::string ttyLink = fs::read_symlink(LinkPath(4)).string();
        fs::remove(ttyLink);
        fs::create_symlink(foreign->SlaveName(), ttyLink);
    }
    ASSERT_EQ(fs::canonical(LinkPath(4)).string(), foreign->SlaveName());

    const ComPortTarget target = ResolveComPort(4);
    EXPECT_TRUE(target.deadBoard);
    EXPECT_EQ(target.device, "");

    // The panel's channel refuses it and says why.
    StdMessageWindow owner;
    CSerialPort port;
    EXPECT_FALSE(port.OpenPort(&owner, 4, 9600, 'N', 8, 1, EV_RXCHAR, 512));
    EXPECT_EQ(port.GetLastOpenFailure().problem, PortOpenFailure::Problem::DeadBoardLink);
    // So does the port of the programs without a window.
    LinePort line;
    PortOpenFailure failure;
    EXPECT_FALSE(line.Open("COM4", failure));
    EXPECT_EQ(failure.problem, PortOpenFailure::Problem::DeadBoardLink);
    EXPECT_NE(OpenFailureText(failure).find("simulated board"), std::string::npos);
    // Nothing reached the foreign terminal, and it is not locked.
    EXPECT_TRUE(foreign->ReadAvailable().empty());
    EXPECT_FALSE(ExclusiveFlag(foreign->SlaveName()));

    // A link that a person made to a terminal is still followed.
    fs::create_symlink(foreign->SlaveName(), LinkPath(9));
    EXPECT_EQ(ResolveComPort(9).device, LinkPath(9));

    // The next board clears the stale link, whatever number it serves.
    Board& next = Start({"--com", "5"});
    ASSERT_EQ(next.line.rfind("COM5 ", 0), 0u) << next.line;
    EXPECT_FALSE(fs::is_symlink(LinkPath(4)));
    EXPECT_TRUE(fs::is_symlink(LinkPath(9)));
}

TEST_F(BoardLinkTest, ASecondBoardOnALiveBoardsNumberIsRefusedNamingIt) {
    Board& first = Start({"--com", "6"});
    ASSERT_EQ(first.line.rfind("COM6 ", 0), 0u) << first.line;
    Board& second = Start({"--com", "6"});
    EXPECT_TRUE(second.line.empty());
    std::string error;
    const int status = Wait(second, error);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(error.find("PID " + std::to_string(first.pid)), std::string::npos) << error;
    // The first board keeps its number, and the panel still reaches it.
    EXPECT_EQ(fs::canonical(LinkPath(6)).string(), Device(first));
    StdMessageWindow owner;
    CSerialPort port;
    EXPECT_TRUE(port.OpenPort(&owner, 6, 9600, 'N', 8, 1, EV_RXCHAR, 512));
}

TEST_F(BoardLinkTest, ANumberAPersonPinnedIsRefusedAndTheirLinkKept) {
    const PseudoTerminal adapter;  // stands for the device the person pinned as COM3
    fs::create_directories(fs::path(LinkPath(3)).parent_path());
    fs::create_symlink(adapter.SlaveName(), LinkPath(3));
    Board& board = Start({"--com", "3"});
    EXPECT_TRUE(board.line.empty());
    std::string error;
    const int status = Wait(board, error);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(error.find("pinned to " + adapter.SlaveName()), std::string::npos) << error;
    EXPECT_EQ(fs::read_symlink(LinkPath(3)).string(), adapter.SlaveName());
}

TEST_F(BoardLinkTest, ALinkThatCannotBeMadeIsReportedWithItsReason) {
    fs::create_directories(LinkPath(7) + "/taken");  // a folder where the link should go
    Board& board = Start({"--com", "7"});
    std::string error;
    const int status = Wait(board, error);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(error.find("cannot link " + LinkPath(7)), std::string::npos) << error;
    EXPECT_NE(error.find(SystemErrorText(EISDIR)), std::string::npos) << error;
    EXPECT_EQ(error.find("Success"), std::string::npos) << error;
}

TEST_F(BoardLinkTest, TheBoardUnlocksATerminalThatNoLiveProcessHolds) {
    Board& board = Start({"--com", "8"});
    ASSERT_EQ(board.line.rfind("COM8 ", 0), 0u) << board.line;
    const std::string device = Device(board);
    auto flagIs = [&](bool set) {
        const auto deadline = Clock::now() + 10s;
        while (ExclusiveFlag(device) != set && Clock::now() < deadline) ::poll(nullptr, 0, 20);
        return ExclusiveFlag(device) == set;
    };

    // A user killed while it held the terminal never cleared the flag: the board clears it
    // when that user has ended.
    const pid_t killed = SpawnQuiet({TERVOLTCTL, "-p", device, "sniff"});
    ASSERT_GT(killed, 0);
    EXPECT_TRUE(flagIs(true));
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
    EXPECT_TRUE(flagIs(false));
    const std::uint64_t searches = Report(board).searches;

    // A live user keeps its lock, and is looked for once, not at every look at the flag.
    {
        LinePort user;
        PortOpenFailure failure;
        ASSERT_TRUE(user.Open("COM8", failure)) << OpenFailureText(failure);
        const auto deadline = Clock::now() + 10s;
        std::uint64_t found = Report(board).searches;
        while (found == searches && Clock::now() < deadline) found = Report(board).searches;
        ASSERT_GT(found, searches) << "the board never looked for the user";
        user.SleepUntil(user.Now() + 1200ms);  // two looks at the flag, twice a second
        EXPECT_TRUE(ExclusiveFlag(device));
        EXPECT_EQ(Report(board).searches, found);
    }
    EXPECT_FALSE(ExclusiveFlag(device));
}

}  // namespace
