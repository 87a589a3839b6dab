// LinePort over pseudo-terminals: the blocking port of the programs without a window.
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <fstream>
#include <thread>

#include "serial/LinePort.h"
#include "tests/serial/LineFixture.h"

using namespace std::chrono_literals;

namespace {

using Problem = PortOpenFailure::Problem;

class LinePortTest : public LineFixture {
protected:
    void OpenOk(LinePort& port, const std::string& spec) {
        PortOpenFailure failure;
        ASSERT_TRUE(port.Open(spec, failure)) << OpenFailureText(failure);
        EXPECT_EQ(failure.problem, Problem::None);
    }
};

bool ExclusiveFlag(int fd) {
    int flag = -1;
    return ::ioctl(fd, TIOCGEXCL, &flag) == 0 && flag != 0;
}

TEST_F(LinePortTest, OpensComNumbersAndPathsExclusivelyAt9600Raw) {
    Pty& pty = MakePty(3);
    for (const std::string spec : {"COM3", "com3", pty.SlaveName().c_str()}) {
        SCOPED_TRACE(spec);
        LinePort port;
        OpenOk(port, spec);
        EXPECT_EQ(port.Device(), spec == pty.SlaveName() ? pty.SlaveName() : LinkPath(3));
        EXPECT_GT(port.Fd(), 0);
        EXPECT_TRUE(::fcntl(port.Fd(), F_GETFL) & O_NONBLOCK);
        termios tio{};
        ASSERT_EQ(::tcgetattr(pty.Slave(), &tio), 0);
        EXPECT_EQ(::cfgetospeed(&tio), B9600);
        EXPECT_EQ(::cfgetispeed(&tio), B9600);
        EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), CS8);
        EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | ISTRIP | INLCR), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_TRUE(ExclusiveFlag(pty.Slave()));

        // Our own kind is kept out (also as root, through the lock), and told who holds it.
        LinePort second;
        PortOpenFailure failure;
        EXPECT_FALSE(second.Open("COM3", failure));
        EXPECT_EQ(failure.problem, Problem::Busy);
        EXPECT_EQ(failure.error, EBUSY);
        ASSERT_TRUE(failure.holder.has_value());
        EXPECT_EQ(failure.holder->pid, ::getpid());
        EXPECT_FALSE(second.IsOpen());

        // Closing clears the exclusive flag, so the next user is not locked out.
        port.Close();
        EXPECT_FALSE(ExclusiveFlag(pty.Slave()));
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(port.Fd(), -1);
    }
}

TEST_F(LinePortTest, RefusedOpensSayWhy) {
    MakePty(0);
    const std::string file = m_home + "/not-a-terminal";
    std::ofstream(file) << "x";
    std::filesystem::create_symlink(m_home + "/nowhere", LinkPath(5));
    const struct {
        const char* what;
        std::string spec;
        Problem problem;
        int error;
        std::string device;
    } cases[] = {
        {"not a COM name or path", "ttyUSB0", Problem::BadSpec, EINVAL, ""},
        {"COM number out of range", "COM256", Problem::BadSpec, EINVAL, ""},
        {"nothing behind the number", "COM9", Problem::NoDevice, ENOENT, ""},
        {"a link to nothing", "COM5", Problem::NoDevice, ENOENT, LinkPath(5)},
        {"a missing path", m_home + "/ttyUSB9", Problem::NoDevice, ENOENT, m_home + "/ttyUSB9"},
        {"no terminal", file, Problem::Other, ENOTTY, file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinePort port;
        PortOpenFailure failure;
        EXPECT_FALSE(port.Open(c.spec, failure));
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(failure.problem, c.problem);
        EXPECT_EQ(failure.error, c.error);
        EXPECT_EQ(failure.device, c.device);
        EXPECT_EQ(failure.port, c.spec);
        EXPECT_FALSE(OpenFailureText(failure).empty());
    }
    // The refused file was not left locked.
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST_F(LinePortTest, SendsAndReceivesUntilTheDeadline) {
    Pty& pty = MakePty(1);
    LinePort port;
    OpenOk(port, "COM1");
    const std::uint8_t frame[8] = {0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66};
    ASSERT_TRUE(port.Send(frame, sizeof frame));
    EXPECT_EQ(pty.Read(8, 5s), std::vector<std::uint8_t>(frame, frame + 8));

    // Nothing comes: Deadline, not before the deadline.
    std::vector<std::uint8_t> got;
    const auto start = port.Now();
    EXPECT_EQ(port.Receive(got, start + 50ms), BusWait::Deadline);
    EXPECT_GE(port.Now() - start, 50ms);
    EXPECT_TRUE(got.empty());

    // Queued bytes are returned even when the deadline has passed, all of them at once.
    ASSERT_TRUE(pty.Write({1, 2, 3, 4, 5}));
    ASSERT_TRUE(WaitUntil([&] { return pty.QueuedInput() == 5; }, 5s));
    EXPECT_EQ(port.Receive(got, start), BusWait::Bytes);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));

    // Bytes that arrive during a wait end it; they are appended.
    std::thread far([&] {
        ::poll(nullptr, 0, 20);
        EXPECT_TRUE(pty.Write({9}));
    });
    EXPECT_EQ(port.Receive(got, port.Now() + 5s), BusWait::Bytes);
    far.join();
    EXPECT_EQ(got.back(), 9);

    // Late bytes are dropped before the next request.
    ASSERT_TRUE(pty.Write({7, 7, 7}));
    ASSERT_TRUE(WaitUntil([&] { return pty.QueuedInput() == 3; }, 5s));
    port.DiscardInput();
    got.clear();
    EXPECT_EQ(port.Receive(got, port.Now() + 20ms), BusWait::Deadline);
    EXPECT_TRUE(got.empty());
}

TEST_F(LinePortTest, TheInterruptEndsWaitsAndSleeps) {
    Pty& pty = MakePty(1);
    LinePort port;
    OpenOk(port, "COM1");
    const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(stop, 0);
    port.SetInterruptFd(stop);

    // Unset, a sleep lasts until its time.
    const auto start = port.Now();
    EXPECT_EQ(port.SleepUntil(start + 30ms), BusWait::Deadline);
    EXPECT_GE(port.Now() - start, 30ms);

    // Set from another thread during a long wait: both end at once.
    for (const bool sleep : {false, true}) {
        SCOPED_TRACE(sleep ? "sleep" : "receive");
        std::thread owner([&] {
            ::poll(nullptr, 0, 20);
            const std::uint64_t one = 1;
            ASSERT_EQ(::write(stop, &one, sizeof one), 8);
        });
        std::vector<std::uint8_t> got;
        const auto begin = port.Now();
        const BusWait result =
            sleep ? port.SleepUntil(begin + 30s) : port.Receive(got, begin + 30s);
        owner.join();
        EXPECT_EQ(result, BusWait::Interrupted);
        EXPECT_LT(port.Now() - begin, 10s);
        std::uint64_t value = 0;
        ASSERT_EQ(::read(stop, &value, sizeof value), 8);  // the owner resets it
    }

    // While it stays set, it wins over waiting bytes: a stop is obeyed on a busy line.
    ASSERT_TRUE(pty.Write({1}));
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(stop, &one, sizeof one), 8);
    std::vector<std::uint8_t> got;
    EXPECT_EQ(port.Receive(got, port.Now() + 1s), BusWait::Interrupted);
    port.SetInterruptFd(-1);
    EXPECT_EQ(port.Receive(got, port.Now() + 5s), BusWait::Bytes);
    ::close(stop);
}

TEST_F(LinePortTest, AHungUpLineIsGoneAndStaysGoneAndSaysWhy) {
    // The adapter is pulled while the port waits for a reply, or before it sends: either way
    // the failed call and the system's reason are kept for the owner to show.
    for (const bool sendFirst : {false, true}) {
        SCOPED_TRACE(sendFirst ? "send first" : "receive first");
        Pty& pty = MakePty(1);
        LinePort port;
        OpenOk(port, "COM1");
        EXPECT_EQ(port.ErrorText(), "");
        std::vector<std::uint8_t> got;
        const std::uint8_t byte = 0x55;
        pty.CloseMaster();
        const auto start = port.Now();
        if (sendFirst) {
            EXPECT_FALSE(port.Send(&byte, 1));
            EXPECT_EQ(port.ErrorText(), LinkPath(1) + ": write: Input/output error");
        } else {
            EXPECT_EQ(port.Receive(got, start + 30s), BusWait::Gone);
            EXPECT_EQ(port.ErrorText(), LinkPath(1) + ": read: end of file (the line hung up)");
        }
        EXPECT_LT(port.Now() - start, 10s);
        EXPECT_TRUE(port.IsGone());
        EXPECT_EQ(port.Receive(got, port.Now() + 30s), BusWait::Gone);
        EXPECT_FALSE(port.Send(&byte, 1));
        EXPECT_TRUE(got.empty());

        // Kept after closing, for an owner that reports after it let go of the line.
        const std::string why = port.ErrorText();
        port.Close();
        EXPECT_EQ(port.ErrorText(), why);
        std::filesystem::remove(LinkPath(1));
    }

    // A new open serves a new line and forgets the old failure; a refused open is recorded.
    LinePort port;
    PortOpenFailure failure;
    EXPECT_FALSE(port.Open(m_home + "/ttyUSB9", failure));
    EXPECT_EQ(port.ErrorText(), m_home + "/ttyUSB9: open: No such file or directory");
    Pty& again = MakePty(2);
    OpenOk(port, "COM2");
    EXPECT_FALSE(port.IsGone());
    EXPECT_EQ(port.ErrorText(), "");
    const std::uint8_t byte = 0x55;
    EXPECT_TRUE(port.Send(&byte, 1));
    EXPECT_EQ(again.Read(1, 5s), std::vector<std::uint8_t>{byte});
}

TEST_F(LinePortTest, ASendThatFindsNoRoomEndsInTime) {
    Pty& pty = MakePty(1);
    LinePort port;
    OpenOk(port, "COM1");
    // Nobody reads the far end: fill the line until it has taken nothing for half a second
    // (the terminal moves what it holds on to the far end in chunks, in its own time).
    const std::vector<std::uint8_t> block(4096, 0xAA);
    for (;;) {
        while (::write(port.Fd(), block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(errno, EAGAIN);
        pollfd room{port.Fd(), POLLOUT, 0};
        if (::poll(&room, 1, 500) == 0) break;
    }
    const std::uint8_t frame[8] = {0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66};
    const auto start = port.Now();
    EXPECT_FALSE(port.Send(frame, sizeof frame));
    const auto took = port.Now() - start;
    EXPECT_GE(took, 1s);   // it waited for room as long as it promised
    EXPECT_LT(took, 10s);  // and no longer
    EXPECT_FALSE(port.IsGone());
    EXPECT_EQ(port.ErrorText(), LinkPath(1) + ": write: no room on the line for 1008 ms");
    (void)pty;
}

}  // namespace
