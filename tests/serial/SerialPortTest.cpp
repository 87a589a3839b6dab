// CSerialPort over pseudo-terminals, its owner a std-only event loop on the test's thread.
#include <dirent.h>
#include <sys/file.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "serial/SerialPort.h"
#include "tests/serial/SerialFixture.h"
#include "tests/support/StdMessageWindow.h"
#include "tools/board/BoardServer.h"

#include <sys/eventfd.h>

using namespace std::chrono_literals;

namespace {

constexpr const char* kInitTrace1 =
    "Initialisation for communicationport 1 completed.\nUse Startmonitor to communicate.\n";
constexpr DWORD kProgramMask = EV_RXCHAR | EV_CTS;

std::size_t CountEntries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// The monitor thread as the kernel sees it: state letter and CPU ticks (user + system).
struct ThreadStat {
    bool found = false;
    char state = '?';
    long ticks = 0;
};

ThreadStat MonitorThreadStat() {
    ThreadStat stat;
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr) return stat;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm") >> std::ws, comm);
        if (comm != "tervolt-serial") continue;
        std::string line;
        std::getline(std::ifstream(base + "/stat"), line);
        // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        std::vector<std::string> fields;
        while (rest >> field) fields.push_back(field);
        if (fields.size() < 13) continue;
        stat = {true, fields[0][0], std::stol(fields[11]) + std::stol(fields[12])};
    }
    ::closedir(d);
    return stat;
}

std::vector<BYTE> RxBytes(const StdMessageWindow& owner) {
    std::vector<BYTE> bytes;
    for (const auto& m : owner.messages)
        if (m.message == WM_COMM_RXCHAR) bytes.push_back(static_cast<BYTE>(m.wParam));
    return bytes;
}

class SerialPortTest : public SerialFixture {
protected:
    // The monitor thread purges when it starts; bytes written before that are dropped by
    // design. A write that comes out shows that the thread is past it.
    void WaitUntilMonitoring(CSerialPort& port, const Pty& pty) {
        const BYTE ping = 0xEE;
        port.WriteBytes(&ping, 1);
        ASSERT_EQ(pty.Read(1, 5s), std::vector<BYTE>{ping});
    }
    BOOL Open(CSerialPort& port, UINT portnr, DWORD mask = kProgramMask) {
        return port.OpenPort(&owner, portnr, 9600, 'N', 8, 1, mask, 512);
    }
    // The owner's error boxes; read on the test's thread, which plays the owner's thread.
    const std::vector<ShownBox>& Boxes() const { return owner.boxes; }
    StdMessageWindow owner;
};

struct LineCase {
    UINT baud;
    char parity;
    UINT data;
    UINT stop;
    speed_t speed;
    tcflag_t parityFlags;
};

TEST_F(SerialPortTest, LineSettingsReachTheTerminal) {
    const LineCase cases[] = {
        {9600, 'N', 8, 1, B9600, 0},
        {19200, 'E', 7, 2, B19200, PARENB},
        {115200, 'O', 8, 1, B115200, PARENB | PARODD},
        {300, 'N', 5, 1, B300, 0},
    };
    Pty& pty = MakePty(1);
    CSerialPort port;
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.baud);
        ASSERT_TRUE(port.OpenPort(&owner, 1, c.baud, c.parity, c.data, c.stop, kProgramMask, 512));
        termios tio{};
        ASSERT_EQ(::tcgetattr(pty.Slave(), &tio), 0);
        EXPECT_EQ(::cfgetospeed(&tio), c.speed);
        EXPECT_EQ(::cfgetispeed(&tio), c.speed);
        // A pseudo-terminal keeps CS8 and drops PARENB whatever is asked; the rest sticks.
        EXPECT_EQ(tio.c_cflag & PARODD, c.parityFlags & PARODD);
        EXPECT_EQ(port.GetDCB().dataBits, c.data);
        EXPECT_EQ(port.GetDCB().parity, c.parity);
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.stop == 2);
        EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
        EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
        // Raw: bytes pass unchanged.
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | ISTRIP | INLCR), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(port.GetDCB().baudRate, c.baud);
    }
    EXPECT_EQ(port.GetDevicePath(), LinkPath(1));
    EXPECT_EQ(port.GetLastOpenFailure().error, 0);
    EXPECT_EQ(TraceCount(kInitTrace1), std::size(cases));
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(SerialPortTest, APortHeldElsewhereOrMissingIsRefusedWithoutABox) {
    MakePty(1);
    auto first = std::make_unique<CSerialPort>();
    ASSERT_TRUE(Open(*first, 1));

    // Held by another channel of this program.
    CSerialPort second;
    EXPECT_FALSE(Open(second, 1));
    EXPECT_EQ(second.GetLastOpenFailure().error, EBUSY);
    EXPECT_EQ(second.GetLastOpenFailure().device, LinkPath(1));
    EXPECT_EQ(second.GetLastOpenFailure().text, "Device or resource busy");
    if (::geteuid() != 0) {
        // TIOCEXCL keeps out programs that do not lock; root passes it by design.
        EXPECT_LT(::open(LinkPath(1).c_str(), O_RDWR | O_NOCTTY), 0);
        EXPECT_EQ(errno, EBUSY);
    }

    // Held by another program: released by the first channel, locked from outside.
    ASSERT_TRUE(Open(*first, 1));  // reopening its own port is allowed
    first.reset();
    const int other = ::open(LinkPath(1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(Open(second, 1));
    ::close(other);
    EXPECT_TRUE(Open(second, 1));  // a later open of the free port succeeds

    // A number that stands for no device.
    CSerialPort third;
    EXPECT_FALSE(Open(third, 7));
    EXPECT_EQ(third.GetLastOpenFailure().error, ENOENT);
    EXPECT_EQ(third.GetLastOpenFailure().device, "");

    // A link to something the user may not open: the GUI learns EACCES.
    if (::geteuid() != 0) {
        const std::string locked = m_home + "/locked";
        std::ofstream(locked) << "";
        ::chmod(locked.c_str(), 0);
        Link(8, locked);
        EXPECT_FALSE(Open(third, 8));
        EXPECT_EQ(third.GetLastOpenFailure().error, EACCES);
    }

    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(TraceCount(kInitTrace1), 3u);
}

TEST_F(SerialPortTest, AFailingConfigurationCallGivesOneBoxAndTheOpenStillSucceeds) {
    struct Case {
        const char* name;
        unsigned com;
        UINT baud;
        std::string text;
    };
    MakePty(1);
    // Opens and locks, but is no terminal; a file of the test's own, so no other program's
    // lock on a shared device can get in the way.
    const std::string notATerminal = m_home + "/not-a-terminal";
    std::ofstream{notATerminal};
    Link(2, notATerminal);
    const Case cases[] = {
        {"not a terminal", 2, 9600,
         "WARNING:  GetCommState() Failed with the following error: \n"
         "Inappropriate ioctl for device\nPort: 2\n"},
        {"speed the line cannot take", 1, 12345,
         "WARNING:  BuildCommDCB() Failed with the following error: \nInvalid argument\nPort: 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = Boxes().size();
        CSerialPort port;
        EXPECT_TRUE(port.OpenPort(&owner, c.com, c.baud, 'N', 8, 1, kProgramMask, 512));
        const auto boxes = Boxes();
        ASSERT_EQ(boxes.size(), before + 1);
        EXPECT_EQ(boxes.back().text, c.text);
        EXPECT_EQ(boxes.back().caption, "Application Error");
    }
}

TEST_F(SerialPortTest, AnErrorSinkTakesTheTextsOnTheOwnersThreadInPlaceOfTheBox) {
    Pty& pty = MakePty(1);
    const std::string plain = m_home + "/plain-file";
    std::ofstream(plain) << "";
    Link(2, plain);
    CSerialPort port;
    std::vector<std::string> sunk;
    std::vector<std::thread::id> threads;
    port.SetErrorSink([&](const std::string& text) {
        sunk.push_back(text);
        threads.push_back(std::this_thread::get_id());
    });
    // A failure in OpenPort, on the owner's thread.
    EXPECT_TRUE(Open(port, 2));
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0],
              "WARNING:  GetCommState() Failed with the following error: \n"
              "Inappropriate ioctl for device\nPort: 2\n");
    // A failure on the monitor thread is handed to the owner's thread, which must serve it.
    ASSERT_TRUE(Open(port, 1, EV_RXCHAR));
    ASSERT_TRUE(port.StartMonitor());
    pty.CloseMaster();
    ASSERT_TRUE(owner.WaitForPending(1, 5s));
    EXPECT_EQ(sunk.size(), 1u);  // not before the owner's thread runs it
    ASSERT_TRUE(owner.PumpUntil([&] { return sunk.size() == 2; }, 5s));
    EXPECT_EQ(sunk[1],
              "WARNING:  ReadFile() Failed with the following error: \nNo such device\nPort: 1\n");
    for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(SerialPortTest, BytesArriveInOrderOneHandOverAtATime) {
    Pty& pty = MakePty(1);
    CSerialPort port;
    ASSERT_TRUE(Open(port, 1, EV_RXCHAR));
    ASSERT_TRUE(port.StartMonitor());
    WaitUntilMonitoring(port, pty);
    // A synchronous hand-over: while one handler runs, nothing else has been handed over.
    std::size_t queuedDuringHandler = 0;
    owner.onMessage = [&](UINT, WPARAM, LPARAM) { queuedDuringHandler += owner.Pending(); };

    std::vector<BYTE> sent(300);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<BYTE>(i * 7);
    ASSERT_TRUE(pty.Write(sent));
    ASSERT_TRUE(owner.PumpUntil([&] { return owner.messages.size() >= sent.size(); }, 10s));
    EXPECT_EQ(RxBytes(owner), sent);
    EXPECT_EQ(owner.messages.size(), sent.size());
    for (const auto& m : owner.messages) EXPECT_EQ(m.lParam, 1);
    EXPECT_EQ(queuedDuringHandler, 0u);
}

TEST_F(SerialPortTest, EveryLineEventBringsCtsBeforeItsBytes) {
    Pty& pty = MakePty(1);
    CSerialPort port;
    ASSERT_TRUE(Open(port, 1, kProgramMask));
    ASSERT_TRUE(port.StartMonitor());
    WaitUntilMonitoring(port, pty);
    ASSERT_TRUE(pty.Write({0x22, 0x01, 0x10}));
    ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(WM_COMM_RXCHAR) == 3; }, 5s));
    ASSERT_FALSE(owner.messages.empty());
    EXPECT_EQ(owner.messages.front().message, WM_COMM_CTS);
    EXPECT_EQ(owner.messages.front().wParam, 0u);
    EXPECT_EQ(owner.messages.front().lParam, 1);
    EXPECT_GE(owner.Count(WM_COMM_CTS), 1u);
    EXPECT_EQ(RxBytes(owner), (std::vector<BYTE>{0x22, 0x01, 0x10}));
}

TEST_F(SerialPortTest, TwoWriteBytesBeforeTheWriterRunsMakeOneWriteOfTheSecond) {
    Pty& pty = MakePty(1);
    auto port = std::make_unique<CSerialPort>();
    ASSERT_TRUE(Open(*port, 1));
    ASSERT_TRUE(port->StartMonitor());
    WaitUntilMonitoring(*port, pty);
    // Hold the monitor thread in a hand-over while both calls are made.
    ASSERT_TRUE(pty.Write({0xAA}));
    ASSERT_TRUE(owner.WaitForPending(1, 5s));
    const BYTE first[8] = {0x55, 0x01, 0x12, 0, 0, 0, 1, 0x69};
    const BYTE second[3] = {0x00, 0x10, 0x00};  // with zero bytes: sent whole
    port->WriteBytes(first, 8);
    port->WriteBytes(second, 3);
    ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(WM_COMM_RXCHAR) == 1; }, 5s));
    EXPECT_EQ(pty.Read(3, 5s), (std::vector<BYTE>{0x00, 0x10, 0x00}));
    port.reset();  // joins the thread: every write it made is in the master's queue now
    EXPECT_TRUE(pty.ReadAvailable().empty());
    for (const auto& t : Traces()) EXPECT_EQ(t.find("WriteFile() error"), std::string::npos) << t;
}

TEST_F(SerialPortTest, StopAndSendTogetherSendNothing) {
    Pty& pty = MakePty(1);
    auto port = std::make_unique<CSerialPort>();
    ASSERT_TRUE(Open(*port, 1));
    ASSERT_TRUE(port->StartMonitor());
    WaitUntilMonitoring(*port, pty);
    ASSERT_TRUE(pty.Write({0xAA}));
    ASSERT_TRUE(owner.WaitForPending(1, 5s));  // the GUI thread is busy: the hand-over waits
    const BYTE frame[8] = {0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66};
    port->WriteBytes(frame, 8);
    const auto start = std::chrono::steady_clock::now();
    port.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(pty.ReadAvailable().empty());
    EXPECT_EQ(TraceCount("Thread ended\n"), 1u);
    // The cancelled hand-over never runs its handler.
    owner.PumpFor(50ms);
    EXPECT_TRUE(owner.messages.empty());
}

TEST_F(SerialPortTest, BytesNotYetReadWhenAWriteStartsAreDropped) {
    Pty& pty = MakePty(1);
    CSerialPort port;
    ASSERT_TRUE(Open(port, 1, EV_CTS));  // nothing reads the line
    ASSERT_TRUE(port.StartMonitor());
    WaitUntilMonitoring(port, pty);
    ASSERT_TRUE(pty.Write({1, 2, 3}));
    pollfd fd{pty.Slave(), POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, 5000), 1);
    ASSERT_EQ(pty.QueuedInput(), 3);
    const BYTE frame[8] = {0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66};
    port.WriteBytes(frame, 8);
    EXPECT_EQ(pty.Read(8, 5s), std::vector<BYTE>(frame, frame + 8));
    EXPECT_EQ(pty.QueuedInput(), 0);
}

TEST_F(SerialPortTest, OpenPortWhileAHandOverWaitsEndsTheThreadAndStartsAfresh) {
    Pty& pty = MakePty(1);
    CSerialPort port;
    ASSERT_TRUE(Open(port, 1, EV_RXCHAR));
    ASSERT_TRUE(port.StartMonitor());
    WaitUntilMonitoring(port, pty);
    ASSERT_TRUE(pty.Write({0x41}));
    ASSERT_TRUE(owner.WaitForPending(1, 5s));

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Open(port, 1, EV_RXCHAR));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_TRUE(port.StartMonitor());
    const auto traces = Traces();
    const std::vector<std::string> expected = {kInitTrace1, "Thread started\n", "Thread ended\n",
                                               kInitTrace1, "Thread started\n"};
    EXPECT_EQ(traces, expected);

    WaitUntilMonitoring(port, pty);
    ASSERT_TRUE(pty.Write({0x42}));
    ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(WM_COMM_RXCHAR) == 1; }, 5s));
    // The byte of the abandoned hand-over is not delivered late.
    owner.PumpFor(50ms);
    EXPECT_EQ(RxBytes(owner), std::vector<BYTE>{0x42});
}

TEST_F(SerialPortTest, ASuspendedMonitorDeliversNothingUntilResumed) {
    Pty& pty = MakePty(1);
    CSerialPort port;
    EXPECT_FALSE(port.SuspendMonitor());  // no thread yet
    ASSERT_TRUE(Open(port, 1, EV_RXCHAR));
    ASSERT_TRUE(port.StartMonitor());
    WaitUntilMonitoring(port, pty);
    ASSERT_TRUE(port.SuspendMonitor());
    ASSERT_TRUE(pty.Write({0x61, 0x62}));
    owner.PumpFor(100ms);
    EXPECT_TRUE(owner.messages.empty());
    ASSERT_TRUE(port.ResumeMonitor());
    ASSERT_TRUE(owner.PumpUntil([&] { return owner.Count(WM_COMM_RXCHAR) == 2; }, 5s));
    EXPECT_EQ(TraceCount("Thread suspended\n"), 1u);
    EXPECT_EQ(TraceCount("Thread resumed\n"), 1u);
    // A suspended thread still ends when the channel goes.
    ASSERT_TRUE(port.SuspendMonitor());
}

TEST_F(SerialPortTest, DestroyingAChannelThatNeverOpenedTracesThreadEnded) {
    { CSerialPort port; }
    EXPECT_EQ(Traces(), std::vector<std::string>{"Thread ended\n"});
}

TEST_F(SerialPortTest, AVanishedDeviceGivesOneBoxThenTheThreadIdles) {
    Pty& pty = MakePty(1);
    CSerialPort port;
    ASSERT_TRUE(Open(port, 1));
    ASSERT_TRUE(port.StartMonitor());
    pty.CloseMaster();  // the adapter is pulled
    ASSERT_TRUE(owner.PumpUntil([&] { return !Boxes().empty(); }, 5s));

    const BYTE frame[8] = {0x55, 0x01, 0x10, 0, 0, 0, 0, 0x66};
    for (int i = 0; i < 3; ++i) port.WriteBytes(frame, 8);  // dropped, no box
    const ThreadStat before = MonitorThreadStat();
    owner.PumpFor(500ms);
    const ThreadStat after = MonitorThreadStat();

    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "WARNING:  ReadFile() Failed with the following error: \nNo such device\nPort: 1\n");
    EXPECT_EQ(boxes[0].caption, "Application Error");
    ASSERT_TRUE(before.found);
    ASSERT_TRUE(after.found);
    EXPECT_EQ(after.state, 'S');
    EXPECT_LE(after.ticks - before.ticks, 5) << "the monitor thread spins";

    // The next OpenPort watches the line again.
    Pty& again = MakePty(2);
    ASSERT_TRUE(Open(port, 2, EV_RXCHAR));
    ASSERT_TRUE(port.StartMonitor());
    WaitUntilMonitoring(port, again);
    ASSERT_TRUE(again.Write({0x33}));
    EXPECT_TRUE(owner.PumpUntil([&] { return owner.Count(WM_COMM_RXCHAR) >= 1; }, 5s));
}

TEST_F(SerialPortTest, StoppingWhileAnErrorBoxWaitsForTheGuiThreadDoesNotHang) {
    Pty& pty = MakePty(1);
    auto port = std::make_unique<CSerialPort>();
    ASSERT_TRUE(Open(*port, 1, EV_RXCHAR));
    ASSERT_TRUE(port->StartMonitor());
    pty.CloseMaster();
    ASSERT_TRUE(owner.WaitForPending(1, 5s));  // the box, handed over, waits
    const auto start = std::chrono::steady_clock::now();
    port.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    owner.PumpFor(50ms);
    EXPECT_TRUE(Boxes().empty());  // cancelled before it was shown
}

TEST_F(SerialPortTest, ReopeningUnderAFloodLeavesNoDescriptorOrThreadBehind) {
    BoardOptions options;
    options.com = 1;
    options.portsDir = m_portsDir;
    options.noisePerSecond = 1e6;
    BoardServer board(options);
    std::string error;
    ASSERT_TRUE(board.Open(error)) << error;
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    std::thread serving([&] { board.Run(stop); });

    const std::size_t fds = CountEntries("/proc/self/fd");
    const std::size_t tasks = CountEntries("/proc/self/task");
    {
        CSerialPort port;
        auto slowest = std::chrono::steady_clock::duration::zero();
        for (int i = 0; i < 200; ++i) {
            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(Open(port, 1, kProgramMask)) << i;
            slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
            ASSERT_TRUE(port.StartMonitor());
            if (i % 20 == 0) {
                // Sometimes let bytes through, so a stop also meets a running handler.
                const std::size_t seen = owner.messages.size();
                ASSERT_TRUE(owner.PumpUntil([&] { return owner.messages.size() > seen + 10; }, 5s));
            }
        }
        EXPECT_LT(slowest, 1s);
    }
    owner.DropPending();
    // The board in this process watches the port's holder (us) through a pidfd until it next
    // looks and finds the port free: that one is the board's, given back within its look.
    const auto settleBy = std::chrono::steady_clock::now() + 5s;
    while (CountEntries("/proc/self/fd") != fds && std::chrono::steady_clock::now() < settleBy)
        owner.PumpUntil([] { return false; }, 20ms);
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
    EXPECT_EQ(CountEntries("/proc/self/task"), tasks);
    EXPECT_TRUE(Boxes().empty());

    const std::uint64_t one = 1;
    ASSERT_EQ(::write(stop, &one, sizeof one), 8);
    serving.join();
    ::close(stop);
}

}  // namespace
