// tervolt-board as a program on its line: the noise rate, the pace of 9600 baud, the turnaround,
// colliding boards, and refused options. Times are lower bounds that the board can never beat,
// and upper bounds generous enough for a loaded machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/RelayFrame.h"
#include "tests/support/PortsFolderTest.h"
#include "tools/board/LineTiming.h"

// Runs the real tervolt-board as a child process and talks to it through the terminal it
// announces. Start spawns a board, reads its announcement and opens the device; the tests then
// write request frames and judge the bytes that come back and the time each was read. Options that
// must fail go through RunToEnd instead, which yields the exit status and the first line of the
// error output. Boards from Start stay in the fixture's list, so TearDown ends those that a test
// left running.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The two vectors have equal length. Bytes that arrive in one read share one time, taken after
// that read, so a stamp can be late but not early.
struct Stamped {
    Bytes bytes;
    std::vector<Clock::time_point> at;  // when each byte was read
};

// One running tervolt-board and its device, opened as the panel would open it.
struct Board {
    // -1 once the board has been reaped, which makes a second Stop harmless.
    pid_t pid = -1;
    // Becomes readable when the process ends, so the wait for its end can have a time limit, which
    // waitpid alone does not offer.
    int pidFd = -1;
    // Non-blocking: Drain relies on a read that fails when nothing is left.
    int fd = -1;
    std::string device;
};

class BoardLineTest : public PortsFolderTest {
protected:
    // Boards that a test has already stopped are skipped, as Stop left their pid and fd at -1.
    void TearDown() override {
        for (Board& b : m_boards) Stop(b, SIGKILL);
        PortsFolderTest::TearDown();
    }

    // Runs the board with `args` and returns its exit status; for options it refuses.
    int RunToEnd(std::vector<std::string> args, std::string& errorText) {
        int err[2];
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy made by dup2 does not inherit O_CLOEXEC, so the child keeps its error output
        // while both original pipe ends close on exec.
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const pid_t pid = Spawn(args, &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(err[1]);
        // The parent's own write end is closed by now, so a child that ends without a word gives
        // end of file at once rather than a wait of 5 s.
        errorText = ReadLine(err[0], 5s);
        ::close(err[0]);
        const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        pollfd p{pidFd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) ::kill(pid, SIGKILL);  // hung: fail below, never wait forever
        ::close(pidFd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A board killed by a signal, as after a hang, gives -1 and so cannot pass for an expected
        // status of 1 or 2.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Starts the board, waits for its "COMn device" line and opens the device raw.
    Board& Start(std::vector<std::string> args) {
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        Board board;
        board.pid = Spawn(args, &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        board.pidFd = static_cast<int>(::syscall(SYS_pidfd_open, board.pid, 0));
        const std::string line = ReadLine(out[0], 5s);
        ::close(out[0]);
        const std::size_t space = line.find(' ');
        // For "COM21 /dev/pts/5" the space is at 5 and the device is what follows it. With any
        // other line fd stays -1.
        if (line.rfind("COM", 0) == 0 && space != std::string::npos) {
            board.device = line.substr(space + 1);
            board.fd = ::open(board.device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
            // Raw mode keeps the terminal from echoing, translating bytes or holding them back
            // until a newline; frames are binary and need all eight bytes unchanged.
            termios raw{};
            ::tcgetattr(board.fd, &raw);
            ::cfmakeraw(&raw);
            ::tcsetattr(board.fd, TCSANOW, &raw);
        }
        // Not an ASSERT, which needs a function returning void; callers check fd themselves before
        // they go on.
        EXPECT_GE(board.fd, 0) << "board said: " << line;
        m_boards.push_back(board);
        return m_boards.back();
    }

    // Ends the board; SIGTERM must end it cleanly within the deadline.
    static int Stop(Board& b, int signal) {
        if (b.fd >= 0) ::close(b.fd);
        b.fd = -1;
        if (b.pid <= 0) return -1;
        ::kill(b.pid, signal);
        pollfd p{b.pidFd, POLLIN, 0};
        // After 5 s the board is killed outright, so that the waitpid below cannot hang the test
        // run.
        if (::poll(&p, 1, 5000) != 1) ::kill(b.pid, SIGKILL);
        int status = 0;
        ::waitpid(b.pid, &status, 0);
        ::close(b.pidFd);
        b.pid = -1;
        return status;
    }

    // Reads until `count` bytes came or the deadline passed, stamping each byte.
    static Stamped Read(int fd, std::size_t count, Clock::duration timeout) {
        Stamped got;
        const Clock::time_point deadline = Clock::now() + timeout;
        while (got.bytes.size() < count) {
            // Rounded up, so 0.4 ms left becomes a poll of 1 ms; rounded down it would be 0 and
            // the loop would spin until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
            std::uint8_t buffer[512];
            // Takes no more than is still wanted, so bytes beyond `count` stay in the terminal for
            // the next Read.
            const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.bytes.size()));
            const Clock::time_point now = Clock::now();
            for (ssize_t i = 0; i < n; ++i) {
                got.bytes.push_back(buffer[i]);
                got.at.push_back(now);
            }
        }
        return got;
    }

    // Ends when a read finds nothing; on a blocking descriptor it would wait there forever.
    static void Drain(int fd) {
        std::uint8_t buffer[512];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    }

    // A failed ASSERT here marks the test as failed but returns only from this helper, so the
    // caller carries on.
    static void Write(int fd, const Bytes& bytes) {
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // The last of the eight bytes is the checksum, the sum of the seven before it: address 1 with
    // a status query gives 55 01 10 00 00 00 00 66, as 0x55 + 0x01 + 0x10 = 0x66.
    static Bytes Request(std::uint8_t address, std::uint8_t command, std::uint8_t d4 = 0) {
        RelayFrame f;
        FillRequest(f, address, command, 0, 0, 0, d4);
        return Bytes(f.begin(), f.end());
    }

private:
    static pid_t Spawn(std::vector<std::string> args, posix_spawn_file_actions_t* actions) {
        args.insert(args.begin(), TERVOLT_BOARD);
        std::vector<char*> argv;
        // These pointers lead into the strings of `args`, which must not change until posix_spawn
        // has returned.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, TERVOLT_BOARD, actions, nullptr, argv.data(), environ), 0);
        return pid;
    }

    // Returns what came before the newline, the end of the pipe or the deadline, so a partial line
    // looks the same as a whole one.
    static std::string ReadLine(int fd, Clock::duration timeout) {
        std::string line;
        const Clock::time_point deadline = Clock::now() + timeout;
        char c;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
            if (::read(fd, &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        return line;
    }

    std::deque<Board> m_boards;  // stable references
};

// Reply of a board started without --address, which answers at address 1. Checksum: 0x22 + 0x01 +
// 0x10 = 0x33.
const Bytes kStatusOf1 = {0x22, 0x01, 0x10, 0, 0, 0, 0, 0x33};

TEST_F(BoardLineTest, SendsNoiseAtTheRateAsked) {
    // Rates that the old 10 ms tick got wrong: it sent 98 a second below 100 and rounded down
    // to hundreds above.
    const double rates[] = {1, 37, 150};
    std::vector<Board*> boards;
    for (std::size_t i = 0; i < std::size(rates); ++i)
        boards.push_back(&Start({"--com", std::to_string(21 + i), "--silent", "--noise",
                                 std::to_string(static_cast<int>(rates[i]))}));
    for (Board* b : boards) ASSERT_GE(b->fd, 0);
    // The boards started one after another and have been sending since; noise from before the
    // shared window must not count.
    for (Board* b : boards) Drain(b->fd);

    const auto window = 3s;
    const Clock::time_point end = Clock::now() + window;
    std::vector<std::size_t> counts(boards.size(), 0);
    for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
        std::vector<pollfd> fds;
        for (Board* b : boards) fds.push_back({b->fd, POLLIN, 0});
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            std::uint8_t buffer[512];
            const ssize_t n =
                (fds[i].revents & POLLIN) ? ::read(fds[i].fd, buffer, sizeof buffer) : 0;
            if (n > 0) counts[i] += static_cast<std::size_t>(n);
        }
    }
    for (std::size_t i = 0; i < boards.size(); ++i) {
        const double expected = rates[i] * std::chrono::duration<double>(window).count();
        SCOPED_TRACE(rates[i]);
        // The extra 1 matters for slow rates: 1 a second expects 3 bytes and accepts 2 to 4, while
        // 150 a second expects 450 and accepts 359 to 541.
        EXPECT_GE(static_cast<double>(counts[i]), expected * 0.8 - 1);
        EXPECT_LE(static_cast<double>(counts[i]), expected * 1.2 + 1);
    }
}

TEST_F(BoardLineTest, RepliesNoSoonerThanTheLineAndTheTurnaroundAllow) {
    const auto B = kByteTime;
    struct Case {
        std::vector<std::string> args;
        std::size_t junk;             // bytes sent before the request
        Clock::duration first, last;  // earliest arrival of the reply's first and last byte
    };
    // With --line-rate the eight request bytes pass first, so the reply's first byte is complete
    // after 9 byte times and its last after 16. A turnaround adds to both. With 92 junk bytes in
    // front, 100 bytes go out first, which gives 101 and 108.
    const Case cases[] = {
        {{}, 0, 0ms, 0ms},
        {{"--turnaround", "25"}, 0, 25ms, 25ms},
        {{"--delay", "25"}, 0, 25ms, 25ms},
        {{"--line-rate"}, 0, 9 * B, 16 * B},
        {{"--line-rate", "--turnaround", "0"}, 0, 9 * B, 16 * B},
        {{"--line-rate", "--turnaround", "25"}, 0, 25ms + 9 * B, 25ms + 16 * B},
        // The request's last byte ends after the junk before it has passed the line.
        {{"--line-rate"}, 92, 101 * B, 108 * B},
    };
    unsigned com = 30;
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line + "junk " + std::to_string(c.junk));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--com", std::to_string(++com)});
        Board& board = Start(args);
        ASSERT_GE(board.fd, 0);
        Bytes request(c.junk, 0x00);
        const Bytes poll = Request(1, CMD_QUERY_STATUS);
        request.insert(request.end(), poll.begin(), poll.end());
        for (int round = 0; round < 5; ++round) {
            // Taken before the write, so the measured time can only be longer than the real one
            // and the lower bounds stay fair on a slow machine.
            const Clock::time_point sent = Clock::now();
            Write(board.fd, request);
            const Stamped reply = Read(board.fd, 8, 5s);
            ASSERT_EQ(reply.bytes, kStatusOf1) << round;
            EXPECT_GE(reply.at.front() - sent, c.first) << round;
            EXPECT_GE(reply.at.back() - sent, c.last) << round;
            EXPECT_LT(reply.at.back() - sent, c.last + 500ms) << round;
            if (c.args.size() > 0 && c.args[0] == "--line-rate") {
                // Byte 7 has the bound first + 7 * B, which equals `last`: 9 + 7 = 16 byte times
                // in the plain case.
                for (std::size_t k = 0; k < 8; ++k)  // each byte, not just the ends
                    EXPECT_GE(reply.at[k] - sent, c.first + k * B) << round << " byte " << k;
            }
        }
        Stop(board, SIGTERM);
    }
}

TEST_F(BoardLineTest, CarriesBackToBackTransactionsAtTheLinesPace) {
    // A poll and its reply are 16 bytes: 16.7 ms at 9600 baud, 60 a second.
    Board& board = Start({"--com", "40", "--line-rate", "--turnaround", "0"});
    ASSERT_GE(board.fd, 0);
    const Bytes poll = Request(1, CMD_QUERY_STATUS);
    constexpr int kTransactions = 60;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kTransactions; ++i) {
        Write(board.fd, poll);
        ASSERT_EQ(Read(board.fd, 8, 5s).bytes, kStatusOf1) << i;
    }
    const Clock::duration took = Clock::now() - start;
    const double perSecond = kTransactions / std::chrono::duration<double>(took).count();
    RecordProperty("TransactionsPerSecond", std::to_string(perSecond));
    // 60 transactions of 16 bytes are 960 byte times, about one second. They add up because each
    // poll waits for the whole reply before it. The rate below allows up to 3 s.
    EXPECT_GE(took, kTransactions * 16 * kByteTime);
    EXPECT_GT(perSecond, 20) << "the line should allow about 60";
}

TEST_F(BoardLineTest, LogsWhenEachRequestWasReceived) {
    const std::string log = ::testing::TempDir() + "tervolt-board-requests.log";
    std::filesystem::remove(log);
    Board& board = Start(
        {"--com", "42", "--line-rate", "--address", "1", "--address", "2", "--log-requests", log});
    ASSERT_GE(board.fd, 0);
    std::vector<Clock::time_point> sent;
    Bytes bad = Request(2, CMD_QUERY_STATUS);
    bad.back() ^= 1;  // a bad checksum: no request
    for (const Bytes& request : {Request(1, CMD_QUERY_STATUS), bad, Request(7, CMD_CHANNEL_ON, 3),
                                 Request(2, CMD_CHANNEL_ON, 3)}) {
        sent.push_back(Clock::now());
        Write(board.fd, request);
        // Neither address 7, which no board here has, nor the bad frame gets a reply, so the wait
        // is short. 100 ms still outlasts the 8.3 ms or so that eight bytes need on the line.
        Read(board.fd, 8, request[1] == 7 || request == bad ? 100ms : 5s);
    }
    Stop(board, SIGTERM);
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << "every whole request, answered or not, and no other";
    // Which entry of `sent` each log line belongs to: entry 1, the bad checksum, has no line.
    const std::size_t index[] = {0, 2, 3};
    const char* bytes[] = {"55 01 10 00 00 00 00 66", "55 07 12 00 00 00 03 71",
                           "55 02 12 00 00 00 03 6c"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(lines[i]);
        const std::size_t space = lines[i].find(' ');
        ASSERT_NE(space, std::string::npos);
        EXPECT_EQ(lines[i].substr(space + 1), bytes[i]);
        // The logged number is taken as microseconds of the steady clock, which on Linux is common
        // to all processes, so it compares with `sent`. It holds whole microseconds, hence the 1us
        // of slack below.
        const Clock::time_point at{
            std::chrono::microseconds(std::stoll(lines[i].substr(0, space)))};
        // At the line's pace: received once its eighth byte has passed the line.
        EXPECT_GE(at - sent[index[i]], 8 * kByteTime - 1us);
        EXPECT_LT(at - sent[index[i]], 1s);
    }
    std::filesystem::remove(log);

    std::string error;
    // Status 1 is for a file that cannot be opened; refused options end with 2.
    EXPECT_EQ(RunToEnd({"--com", "42", "--log-requests", "/nonexistent-folder/r.log"}, error), 1);
    EXPECT_NE(error.find("cannot write the request log /nonexistent-folder/r.log: No such file"),
              std::string::npos)
        << error;
}

TEST_F(BoardLineTest, TwoBoardsAtOneAddressMixTheirReplies) {
    Board& board = Start({"--com", "41", "--address", "9", "--address", "2", "--address", "9",
                          "--collide", "--line-rate"});
    ASSERT_GE(board.fd, 0);
    Write(board.fd, Request(9, CMD_QUERY_STATUS));
    // The two replies alternate byte by byte. One is 22 09 10 with four 00 and the checksum 3B,
    // the other has four FF, whose sum 0x437 keeps its low byte 37.
    EXPECT_EQ(Read(board.fd, 16, 5s).bytes,
              (Bytes{0x22, 0x22, 0x09, 0x09, 0x10, 0x10, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                     0xFF, 0x3B, 0x37}));
    // The board alone at its address still replies unmixed, although --collide is on.
    Write(board.fd, Request(2, CMD_QUERY_STATUS));
    EXPECT_EQ(Read(board.fd, 8, 5s).bytes, (Bytes{0x22, 0x02, 0x10, 0, 0, 0, 0, 0x34}));
}

TEST_F(BoardLineTest, RefusesNumbersThatAreNotPlainAndMakesNoLink) {
    const std::vector<std::string> bad[] = {
        {"--com", "1.9"},
        {"--com", "0x10"},
        {"--com", "1e1"},
        {"--address", "1.5"},
        {"--noise", "2000", "--line-rate"},
        {"--collide"},
        {"--drop", "nan"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
        std::string error;
        EXPECT_EQ(RunToEnd(args, error), 2);
        EXPECT_EQ(error.rfind("tervolt-board: " + args[0], 0), 0u) << error;
        // Numbers that a lenient reading would have served: 1 from "1.9" or by default, 10 from
        // "1e1", 16 from "0x10".
        for (unsigned com : {1u, 10u, 16u})
            EXPECT_FALSE(std::filesystem::is_symlink(LinkPath(com))) << com;
    }
}

}  // namespace
