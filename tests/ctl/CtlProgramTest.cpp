// tervoltctl as a whole program against boards on pseudo-terminals: the simulated board
// tervolt-board, or a board served by the test where a fault must be staged.
#include <gtest/gtest.h>

#include "tests/support/CaseName.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <fstream>
#include <sstream>

#include "tests/ctl/Program.h"
#include "tests/ctl/ScriptedBoard.h"
#include "tests/support/ServiceStandIn.h"
#include "tests/support/TempDirTest.h"

using namespace std::chrono_literals;

namespace {

// Channel captions for address 1, as the panel reads them.
const char* const kNameTxt =
    "[地址码1]\n"
    "第1路名称=1号水泵\n"
    "第2路名称=2号水泵\n"
    "第3路名称=备用\n"
    "第4路名称=备用\n";

// Fixture for tests that run tervoltctl as a child process. Each test gets its own folder from the
// base class, holding a caption file, and may start one simulated board. Child processes take
// their working folder and environment from the test process, so relative file names and the
// variables set here reach the programs under test.
class CtlTest : public TempDirTest {
protected:
    void SetUp() override {
        // The base class goes first: current_path() is read below, and it has to give the test's
        // own folder by then.
        TempDirTest::SetUp();
        // The COM links of the boards started here go to this folder, not the user's.
        ::setenv("XDG_CONFIG_HOME", std::filesystem::current_path().c_str(), 1);
        // Channels 3 and 4 share one caption on purpose, so that a caption can be ambiguous.
        // Channels 1 and 2 differ only in their number, so that part of a caption matches both.
        WriteFile("name.txt", kNameTxt);
    }
    void TearDown() override {
        // The board object goes before the base class tears down what the board was using. In
        // tests that never called StartBoard the pointer is null and the reset does nothing.
        m_board.reset();
        TempDirTest::TearDown();
    }

    // Starts tervolt-board as COM7 with `args`; returns its device.
    std::string StartBoard(std::vector<std::string> args) {
        // The COM number goes in front, so the caller's list holds only what differs between
        // tests, such as the addresses.
        args.insert(args.begin(), {"--com", "7"});
        m_board = std::make_unique<Program>(TERVOLT_BOARD, args);
        std::string device;
        // The board prints its COM name and device on its first line, so that line has to be
        // complete before it can be taken apart. The check is an EXPECT because an ASSERT cannot
        // be used in a function that returns a value.
        EXPECT_TRUE(m_board->ReadUntil(
            [](const std::string& o) { return o.find('\n') != std::string::npos; }, 10s))
            << m_board->err;
        // This is everything printed so far, which may be more than one line; the search for the
        // first newline below cuts it.
        const std::string& line = m_board->out;
        EXPECT_EQ(line.rfind("COM7 ", 0), 0u) << line;
        // Skips the five characters of "COM7 " and stops before the newline. For "COM7
        // /dev/pts/3\n" the newline is at 15, so 10 characters from position 5 give "/dev/pts/3".
        return line.substr(5, line.find('\n') - 5);
    }

    // What a finished run leaves behind: its exit status and the text of both its output streams.
    struct Result {
        int status;
        std::string out, err;
    };
    // Runs tervoltctl to its end and returns what it left. The call blocks for the whole run, so a
    // test that must act while the program works creates a Program itself. `input` is fed to
    // standard input; an `outputFile` takes standard output in place of the pipe, and then there
    // is nothing to compare in `out`.
    static Result Ctl(std::vector<std::string> args, const std::string& input = "",
                      const std::string& outputFile = "") {
        Program p(TERVOLTCTL, std::move(args), input, outputFile);
        // The wait comes before the texts are read, so that they are complete. The 30 s are a
        // limit for a program that hangs, far above what the commands run this way need.
        const int status = p.Wait(30s);
        return {status, p.out, p.err};
    }

    // Held by the fixture so that the board outlives StartBoard and keeps its relay state from one
    // tervoltctl run to the next. It stays null in tests that use a ScriptedBoard or a bare
    // PseudoTerminal.
    std::unique_ptr<Program> m_board;
};

// ---- Command lines against the simulated board ----

struct LineCase {
    // Tells the rows of the table apart; the test body does not read it.
    const char* what;
    // Follows "-p COM7" on the command line, so a row may put further options before or after its
    // command.
    std::vector<std::string> args;
    int status;
    const char* outHas;  // "" for no check
    const char* errHas;
    const char* outputFile = "";  // standard output to this file instead of a pipe
};

// Gives each row a fresh fixture and with it a fresh board, so a relay switched by one row is off
// again in the next.
class CommandLines : public CtlTest, public ::testing::WithParamInterface<LineCase> {};

// Runs one row against a bus with boards at addresses 1 and 9. Rows without -a expect the answer
// of address 1, which shows the default address, and the second board gives scan and "address get"
// something to tell apart.
TEST_P(CommandLines, AgainstTheSimulatedBoard) {
    const LineCase& c = GetParam();
    StartBoard({"--address", "1", "--address", "9"});
    std::vector<std::string> args = {"-p", "COM7"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Ctl(args, "", c.outputFile);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // An empty expected text is found at position 0 of any string, so a row with "" passes here
    // without a special case.
    EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    // A command that succeeded has to keep standard error empty. The rows that end with 0 expect
    // "" there, which the search above would accept whatever was printed.
    if (c.status == 0) {
        EXPECT_EQ(r.err, "");
    }
}

// Channel n is bit n-1 of the bitmap: 1,3,5-8 is 0x01 + 0x04 + 0xf0 = 0xf5, and 0x80000001 is
// channels 1 and 32. Writing to /dev/full fails with "No space left on device", which gives status
// 6. That status replaces the 1 that is-on returns for a released relay, but not the 3 of a board
// that never replied, as the last row shows.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLines,
    ::testing::Values(
        LineCase{
            "status", {"status"}, 0, "address 1: on none (0x00000000)\nCH1   off 1号水泵\n", ""},
        LineCase{"status of the other board, options after the command",
                 {"status", "-a", "9", "--format", "json"},
                 0,
                 "{\"address\":9,\"link\":\"ok\",\"bitmap\":0,\"on\":[],",
                 ""},
        LineCase{"on a list", {"on", "1,3,5-8"}, 0, "address 1: on 1,3,5-8 (0x000000f5)\n", ""},
        LineCase{"on by caption", {"on", "2号水泵"}, 0, "address 1: on 2 (0x00000002)\n", ""},
        LineCase{"on all, env", {"--format", "env", "on", "all"}, 0, "CH1=1\nCH2=1\n", ""},
        LineCase{"set hex", {"set", "0x80000001"}, 0, "on 1,32 (0x80000001)", ""},
        LineCase{"is-on of a released relay", {"is-on", "5"}, 1, "off\n", ""},
        LineCase{"pulse", {"pulse", "3", "--ms", "30"}, 0, "address 1: on none", ""},
        LineCase{"address get with two boards on the bus",
                 {"address", "get"},
                 3,
                 "",
                 "address get: more than one board answered (address 1, 9); connect only the board "
                 "to read"},
        LineCase{"silent address",
                 {"-a", "2", "--timeout", "50", "status"},
                 3,
                 "",
                 "no reply from the board at address 2 (3 attempts, 50 ms each)"},
        LineCase{"scan",
                 {"scan", "--to", "12", "--timeout", "100"},
                 0,
                 "address 1: on none (0x00000000)\naddress 9: on none (0x00000000)\n",
                 ""},
        LineCase{
            "cycle", {"cycle", "3", "--off-ms", "30"}, 0, "address 1: on 3 (0x00000004)\n", ""},
        LineCase{"set none, as the text output says it", {"set", "none"}, 0, "on none", ""},
        LineCase{"a switch read back", {"--verify", "on", "2"}, 0, "address 1: on 2", ""},
        LineCase{"scan as one JSON document",
                 {"scan", "--to", "12", "--timeout", "100", "--json"},
                 0,
                 "[{\"address\":1,\"link\":\"ok\",\"bitmap\":0,",
                 ""},
        LineCase{"status to a full disk",
                 {"status"},
                 6,
                 "",
                 "tervoltctl: cannot write standard output: No space left on device\n",
                 "/dev/full"},
        LineCase{"json status to a full disk",
                 {"--format", "json", "status"},
                 6,
                 "",
                 "cannot write standard output: No space left on device",
                 "/dev/full"},
        LineCase{"on to a full disk: done, but the report is lost",
                 {"on", "3", "-a", "9", "--format", "env"},
                 6,
                 "",
                 "cannot write standard output",
                 "/dev/full"},
        LineCase{"is-on of a released relay to a full disk",
                 {"is-on", "5"},
                 6,
                 "",
                 "cannot write standard output",
                 "/dev/full"},
        LineCase{
            "help to a full disk", {"--help"}, 6, "", "cannot write standard output", "/dev/full"},
        LineCase{"a failure wins over the lost output",
                 {"-a", "2", "--timeout", "30", "--retries", "0", "status"},
                 3,
                 "",
                 "no reply from the board at address 2",
                 "/dev/full"}),
    CaseName{});

// ---- Usage errors: exit status 2 and not one byte on the wire ----

struct UsageCase {
    // Names the row in the table; the test body makes no use of it.
    const char* what;
    std::vector<std::string> args;
    // A part of the message that is enough to tell this refusal from the others; the rest of the
    // text may change freely.
    const char* errHas;
};

class UsageErrors : public CtlTest, public ::testing::WithParamInterface<UsageCase> {};

// Runs a faulty command line on a port that works. The test holds the other end of the line, so a
// single byte sent before the arguments were fully checked would be seen.
TEST_P(UsageErrors, SendNothing) {
    const UsageCase& c = GetParam();
    PseudoTerminal line;
    // Without an open line the slave name is of no use and the check for silence would prove
    // nothing, so the test stops here.
    ASSERT_TRUE(line.IsOpen());
    std::vector<std::string> args = c.args;
    // A row that brings its own -p keeps it, as the one for a bad port name does. The others get
    // the pseudo-terminal, so that the refusal cannot come from a missing port.
    if (std::find(args.begin(), args.end(), "-p") == args.end())
        args.insert(args.begin(), {"-p", line.SlaveName()});
    const Result r = Ctl(args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    // The refusal goes to standard error alone, so a script that reads standard output never takes
    // it for a result.
    EXPECT_EQ(r.out, "");
    // The process has ended: whatever it wrote is in the line now.
    EXPECT_TRUE(line.ReadAvailable().empty());
}

// The limits are tried just past their edge: channels 0 and 33 around 1..32, nine hexadecimal
// digits where eight are the most, and 86400001 ms, one more than the 24 * 60 * 60 * 1000 ms of a
// day. The row with no command passes an empty list, so the program gets nothing but its port.
INSTANTIATE_TEST_SUITE_P(
    Table, UsageErrors,
    ::testing::Values(
        UsageCase{"channel 0", {"on", "0"}, "channel 0 is out of range (1..32)"},
        UsageCase{"channel 33", {"off", "33"}, "channel 33 is out of range (1..32)"},
        UsageCase{"backwards range", {"on", "5-3"}, "channel range 5-3 runs backwards"},
        UsageCase{"empty list item", {"toggle", "1,,2"}, "empty item in channel list"},
        UsageCase{"unknown caption",
                  {"on", "水泵"},
                  "no channel is captioned \"水泵\" in name.txt; captions that contain it:\n  1  "
                  "1号水泵\n  2  2号水泵"},
        UsageCase{"caption of two channels", {"on", "备用"}, "names several channels"},
        UsageCase{"bitmap not hex", {"set", "0xZZ"}, "bitmap \"0xZZ\" is not 1 to 8 hexadecimal"},
        UsageCase{"bitmap too wide", {"set", "0x100000000"}, "not 1 to 8 hexadecimal"},
        UsageCase{"pulse of 0 ms", {"pulse", "1", "--ms", "0"}, "--ms must be 1 to 86400000"},
        UsageCase{"pulse beyond a day", {"pulse", "1", "--ms", "86400001"}, "--ms must be"},
        UsageCase{"pulse without --ms", {"pulse", "1"}, "--ms is required"},
        UsageCase{"unknown command", {"frobnicate", "1"}, "unknown command \"frobnicate\""},
        UsageCase{"no command", {}, "A subcommand is required"},
        UsageCase{"unknown option", {"status", "--bogus"}, "--bogus"},
        UsageCase{"address out of range", {"-a", "256", "status"}, "256"},
        UsageCase{"bad format", {"--format", "xml", "status"}, "xml"},
        UsageCase{"is-on of two channels", {"is-on", "1-2"}, "more than one channel"},
        UsageCase{"address set to the config address",
                  {"address", "set", "245", "--yes"},
                  "245 is the config address, which every board answers"},
        UsageCase{"cycle without --off-ms", {"cycle", "1"}, "--off-ms is required"},
        UsageCase{"cycle of 0 ms", {"cycle", "1", "--off-ms", "0"}, "--off-ms must be 1 to"},
        UsageCase{
            "scan --json in env", {"--format", "env", "scan", "--json"}, "scan --json prints JSON"},
        UsageCase{"negative wait", {"--wait", "-1", "status"}, "--wait"},
        UsageCase{"gap beyond 100 ms", {"--gap", "100.5", "status"}, "--gap"},
        UsageCase{"address set without --yes",
                  {"address", "set", "5"},
                  "EVERY board on the bus that hears it"},
        UsageCase{"scan range backwards", {"scan", "--from", "9", "--to", "3"}, "is above --to"},
        UsageCase{"sequence file missing", {"run", "no-such.seq"}, "cannot read no-such.seq"},
        UsageCase{"sequence file that never ends",
                  {"run", "/dev/zero"},
                  "cannot read /dev/zero: not a regular file (a device)"},
        UsageCase{"sequence file a folder",
                  {"run", "/tmp"},
                  "cannot read /tmp: not a regular file (a folder)"},
        UsageCase{"bad port name", {"-p", "COM0", "status"}, "COM0"}),
    CaseName{});

// A sequence is read whole before it runs, so an input without an end must be cut off. One
// pseudo-terminal serves both runs, and the check at the end covers them together.
TEST_F(CtlTest, SequenceInputsWithoutEndAreRefusedWithoutWaitingForThem) {
    PseudoTerminal line;
    // Standard input that never ends: read up to the bound, then refused.
    Program endless("/bin/sh",
                    {"-c", "yes | \"$0\" -p \"$1\" run -", TERVOLTCTL, line.SlaveName()});
    // The shell puts the words after its script into $0 and $1, which saves quoting the paths. The
    // status of a pipeline is that of its last command, so the 2 is tervoltctl's and not that of
    // yes.
    EXPECT_EQ(endless.Wait(30s), 2) << endless.err;
    // The whole of standard error is compared, so a further message from another program in the
    // pipeline would fail the test as well.
    EXPECT_EQ(endless.err,
              "tervoltctl: cannot read standard input: longer than 1 MiB; this is no sequence "
              "file\nRun tervoltctl --help for usage.\n");
    // A FIFO nobody writes to: opening it would wait for a writer for good.
    ASSERT_EQ(::mkfifo("steps.fifo", 0600), 0);
    // If the program did open the FIFO, it would hang there until the 30 s limit in Ctl, and the
    // status would not be 2.
    const Result fifo = Ctl({"-p", line.SlaveName(), "run", "steps.fifo"});
    EXPECT_EQ(fifo.status, 2);
    EXPECT_NE(fifo.err.find("cannot read steps.fifo: not a regular file (a FIFO)"),
              std::string::npos)
        << fifo.err;
    EXPECT_TRUE(line.ReadAvailable().empty());
}

// The error is on the fourth line, where the duration 10 lacks its unit, and the lines before it
// are valid. A program that ran steps while still reading would have sent "on 1" by then, so the
// silent line proves that the file is checked to its end first.
TEST_F(CtlTest, ASequenceFileWithAnErrorSendsNothing) {
    PseudoTerminal line;
    WriteFile("bad.seq", "on 1\nwait 1s\nrepeat 3\n  pulse 2 10\nend\n");
    const Result r = Ctl({"-p", line.SlaveName(), "run", "bad.seq"});
    EXPECT_EQ(r.status, 2);
    // rfind with position 0 matches only at the start, so this checks how the message begins and
    // leaves its end open.
    EXPECT_EQ(r.err.rfind("tervoltctl: bad.seq:4: \"10\" is not a duration", 0), 0u) << r.err;
    EXPECT_TRUE(line.ReadAvailable().empty());
}

// ---- Help ----

TEST_F(CtlTest, HelpListsCommandsAndExitCodes) {
    // No port and no board are given: help has to work without either.
    const Result r = Ctl({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* word : {"status",
                             "on",
                             "off",
                             "toggle",
                             "set",
                             "is-on",
                             "pulse",
                             "scan",
                             "address",
                             "watch",
                             "sniff",
                             "run",
                             "--port",
                             "--address",
                             "--timeout",
                             "--retries",
                             "--format",
                             "--wait",
                             "--verify",
                             "cycle",
                             "Exit status:",
                             "  5  the port is held",
                             "  6  standard output cannot be written"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    // A command's own help shows the options that belong to it and repeats the table of exit
    // statuses.
    const Result pulse = Ctl({"pulse", "--help"});
    EXPECT_EQ(pulse.status, 0);
    EXPECT_NE(pulse.out.find("--invert"), std::string::npos) << pulse.out;
    EXPECT_NE(pulse.out.find("Exit status:"), std::string::npos);
}

// The names of the shared libraries a program loads stand in its file as plain text, so a search
// through the bytes finds a link to Qt without running anything. It needs neither folder nor board
// and so does without the fixture.
TEST(CtlBinary, LinksNoQt) {
    std::ifstream binary(TERVOLTCTL, std::ios::binary);
    // The empty braces make a default iterator, which stands for the end of the stream, so the
    // string takes in the whole file.
    const std::string bytes((std::istreambuf_iterator<char>(binary)), {});
    // A file that could not be opened gives an empty string, in which "libQt" is not found either.
    // The size check keeps that from passing as success.
    ASSERT_GT(bytes.size(), 10000u);
    EXPECT_EQ(bytes.find("libQt"), std::string::npos);
}

// ---- Confirmation ----

TEST_F(CtlTest, ConfirmedToggle) {
    // With no --address given the board answers at address 1, as the expected output below shows.
    StartBoard({});
    ASSERT_EQ(Ctl({"-p", "COM7", "on", "5"}).status, 0);
    // Channel 5 is on and 6 is off, so the toggle swaps them: 0x10 ^ 0x30 = 0x20. Starting from a
    // mixed state tells a real toggle from a plain on or off.
    const Result r = Ctl({"-p", "COM7", "toggle", "5,6"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "address 1: on 6 (0x00000020)\n");
    // A separate run asks the board again, so the new state is seen to be in the board and not
    // only in the report of the toggle.
    const Result check = Ctl({"-p", "COM7", "--format", "env", "status"});
    EXPECT_NE(check.out.find("CH5=0\nCH6=1\n"), std::string::npos) << check.out;
}

// The board replies in good form but never shows the state that was asked for. That ends with
// status 1, unlike a board that does not reply, which gives 3.
TEST_F(CtlTest, ABoardThatReportsAnotherState) {
    ScriptedBoard board;
    board.stuck = 1u << 4;  // channel 5 does not pull in
    // Three retries come on top of the first try, which makes the 4 attempts in the message. The
    // range 4-5 is told back as the list 4,5.
    const Result r = Ctl({"-p", board.Device(), "--retries", "3", "on", "4-5"});
    EXPECT_EQ(r.status, 1);
    // The state reported is the real one: channel 4 did switch and is bit 3, hence 0x00000008.
    EXPECT_EQ(r.err,
              "tervoltctl: on 4,5: not confirmed after 4 attempts; the board reports on 4 "
              "(0x00000008)\n");
    EXPECT_EQ(r.out, "");
    // Five requests in all: the four attempts the message speaks of and one besides them. More
    // would mean that the limit on retries does not hold.
    EXPECT_EQ(board.Requests().size(), 1u + 4u);
}

TEST_F(CtlTest, ScanFindsThreeBoardsAndOneSharedAddress) {
    // Two boards at address 6 answer at once, so their bytes mix on the line.
    StartBoard({"--address", "1", "--address", "4", "--address", "9", "--address", "6", "--address",
                "6", "--collide", "--line-rate"});
    // Gives board 4 a state of its own, so the scan shows that it reports each board's relays and
    // not the same line for all.
    ASSERT_EQ(Ctl({"-p", "COM7", "-a", "4", "on", "2"}).status, 0);
    // Room for a slow machine: a board that misses the time counts as absent.
    const Result r = Ctl({"-p", "COM7", "--timeout", "150", "scan", "--to", "20"});
    // An address with garbled replies is a finding of the scan and not a failure, so the status
    // stays 0.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "address 1: on none (0x00000000)\n"
              "address 4: on 2 (0x00000002)\n"
              "address 6: garbled replies: two or more boards may share this address\n"
              "address 9: on none (0x00000000)\n");
    // The range 3 to 6 leaves out the boards at 1 and 9. The shared address gets a variable of its
    // own in place of a bitmap, yet is still listed in BOARDS, since something does answer there.
    const Result env = Ctl(
        {"-p", "COM7", "--timeout", "150", "--format", "env", "scan", "--from", "3", "--to", "6"});
    EXPECT_EQ(env.out, "BOARD_4=0x00000002\nSHARED_6=1\nBOARDS=\"4 6\"\n");
}

TEST_F(CtlTest, SilentBoard) {
    StartBoard({"--silent"});
    // The steady clock is not moved when the system time is set, so the measured span is a real
    // one.
    const auto start = std::chrono::steady_clock::now();
    const Result r = Ctl({"-p", "COM7", "--timeout", "100", "--retries", "1", "off", "all"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("no reply from the board at address 1 (2 attempts, 100 ms each)"),
              std::string::npos)
        << r.err;
    // Two attempts of 100 ms each have to be waited out in full. Only the lower bound is checked,
    // because starting the program on a slow machine adds to the time.
    EXPECT_GE(took, 200ms);
}

TEST_F(CtlTest, PortProblems) {
    // A device that does not exist gives 4, which keeps it apart from the 5 of a port that exists
    // but is in use.
    const Result missing = Ctl({"-p", "/dev/tervolt-no-such-device", "status"});
    EXPECT_EQ(missing.status, 4);
    EXPECT_NE(missing.err.find("/dev/tervolt-no-such-device"), std::string::npos) << missing.err;

    // Another program holds the port: we hold the lock the way every Tervolt program takes it.
    PseudoTerminal line;
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test. O_CLOEXEC
    // keeps the descriptor out of the programs started below: a flock lock belongs to the open
    // file, so an inherited copy would hold it even after the close here.
    const int held = ::open(line.SlaveName().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // LOCK_NB makes a lock that cannot be had fail at once instead of hanging the test.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const Result busy = Ctl({"-p", line.SlaveName(), "status"});
    EXPECT_EQ(busy.status, 5) << busy.err;
    // The holder is this test process, so its own PID has to be in the message.
    EXPECT_NE(busy.err.find(std::to_string(::getpid())), std::string::npos) << busy.err;
    ::close(held);
    // Being refused the port must leave the other program's traffic alone, so not a byte may have
    // gone out.
    EXPECT_TRUE(line.ReadAvailable().empty());
}

// ---- A port that tervoltd holds: the ways to the same bus that it announced ----

struct BridgeHintCase {
    // Describes the row for whoever reads the results; it has no part in the checks.
    const char* what;
    const char* announced;  // the file's lines after pid, device and port
    // Decides the kind of hint: status can be had through the service, while scan and sniff need
    // the line itself and are told to stop the bridge.
    const char* command;
    const char* hint;  // all that follows the holder's line; '#' stands for the holder's PID
};

// Adds the service's runtime directory to the fixture and points it at the test's folder, where
// the test writes the announcement that tervoltctl is to find.
class BridgeHint : public CtlTest, public ::testing::WithParamInterface<BridgeHintCase> {
protected:
    // The base class goes first again, since the variable takes the folder that it has set up.
    void SetUp() override {
        CtlTest::SetUp();
        ::setenv("RUNTIME_DIRECTORY", std::filesystem::current_path().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("RUNTIME_DIRECTORY");
        // The variable is removed before the folder it names is torn down, the reverse of the
        // order in SetUp.
        CtlTest::TearDown();
    }
};

TEST_P(BridgeHint, NamesTheServiceAndEachWayItAnnounced) {
    const BridgeHintCase& c = GetParam();
    PseudoTerminal line;
    ServiceStandIn service(line.SlaveName());
    ASSERT_TRUE(service.Ready());
    const std::string pid = std::to_string(service.Pid());
    // The PID and the device match the real holder of the line. Only the lines that follow differ
    // from row to row.
    WriteFile("hall.announce",
              "pid=" + pid + "\ndevice=" + line.SlaveName() + "\nport=COM7\n" + c.announced);

    const Result busy = Ctl({"-p", line.SlaveName(), c.command});
    EXPECT_EQ(busy.status, 5) << busy.err;
    const std::string holder = "held by tervoltd (PID " + pid + ")\n";
    // What comes before the holder's line is left open; everything after it is compared in full.
    const std::size_t at = busy.err.find(holder);
    ASSERT_NE(at, std::string::npos) << busy.err;
    // The hint in the table is a string literal and cannot be changed, so the PID goes into a
    // copy.
    std::string hint = c.hint;
    // The PID differs in every run, so the table marks its place with '#'. One replacement is
    // enough, as no hint has more than one mark; the empty hint of the last row has none and is
    // left as it is.
    if (const std::size_t mark = hint.find('#'); mark != std::string::npos)
        hint.replace(mark, 1, pid);
    // Equality and not a search: in the row with the broken web address the hint is empty, so any
    // text after the holder's line fails the test.
    EXPECT_EQ(busy.err.substr(at + holder.size()), hint);
    EXPECT_TRUE(line.ReadAvailable().empty()) << "nothing went on the line";
}

// Neighbouring string literals are joined by the compiler, so BROKER "bus=hall\n" becomes a single
// text in the table. Both macros are dropped again after it.
#define BROKER "broker_host=broker.lan\nbroker_port=1883\ntls=0\nbase_topic=plant/tervolt\n"
#define MQTT_HINT                                                                               \
    "tervoltctl: tervoltd (PID #) serves this port as bus hall on the broker broker.lan:1883; " \
    "the same bus through it: --broker mqtt://broker.lan/plant/tervolt/hall (with USER@ "       \
    "before the host when the broker wants a login)\n"

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, BridgeHint,
    ::testing::Values(
        BridgeHintCase{"broker only, as before the web face", BROKER "bus=hall\n", "status", MQTT_HINT},
        BridgeHintCase{"broker and web", BROKER "bus=hall\nweb=http://127.0.0.1:8080/\n", "status",
                       MQTT_HINT "tervoltctl: the same bus through its web page and HTTP API at http://127.0.0.1:8080/\n"},
        BridgeHintCase{"web only", "bus=hall\nweb=https://[::1]:8443/\n", "status",
                       "tervoltctl: tervoltd (PID #) serves this port as bus hall; the same bus through its web page and HTTP API at https://[::1]:8443/\n"},
        BridgeHintCase{"neither", "bus=hall\n", "status",
                       "tervoltctl: tervoltd (PID #) serves this port as bus hall; it announced no broker and no web page to reach the bus through: stop the bridge first\n"},
        BridgeHintCase{"scan needs the line, broker and web", BROKER "bus=hall\nweb=http://127.0.0.1:8080/\n", "scan",
                       "tervoltctl: tervoltd (PID #) serves this port as bus hall on the broker broker.lan:1883; scan needs the line itself: stop the bridge first\n"},
        BridgeHintCase{"sniff needs the line, web only", "bus=hall\nweb=http://127.0.0.1:8080/\n", "sniff",
                       "tervoltctl: tervoltd (PID #) serves this port as bus hall; sniff needs the line itself: stop the bridge first\n"},
        BridgeHintCase{"a file with a broken web address is no announcement", BROKER "bus=hall\nweb=ftp://127.0.0.1/\n", "status", ""}),
    CaseName{});
// clang-format on

#undef BROKER
#undef MQTT_HINT

TEST_F(CtlTest, ALostLineNamesTheCallThatFailedAndWhy) {
    PseudoTerminal line;
    // The 5 s reply time keeps watch inside its read while the test closes the line, and with no
    // retries there is no second poll to fail in some other way.
    Program watch(TERVOLTCTL, {"-p", line.SlaveName(), "watch", "--interval", "0", "--timeout",
                               "5000", "--retries", "0"});
    // The first poll is out and watch waits for its reply when the adapter is pulled.
    EXPECT_EQ(line.Read(8, 10s).size(), 8u);
    // Closing the master end hangs up the slave, just as a pulled adapter does: the waiting read
    // then returns end of file.
    line.CloseMaster();
    EXPECT_EQ(watch.Wait(10s), 4);
    // The message has to carry the command, the device and the system call with its reason, so the
    // whole text is compared.
    EXPECT_EQ(watch.err, "tervoltctl: watch: the line went away: " + line.SlaveName() +
                             ": read: end of file (the line hung up)\n");
}

// ---- Sequence files ----

TEST_F(CtlTest, SequenceFileThatPasses) {
    StartBoard({});
    // Uses a comment line, a loop, both kinds of pulse, a caption, a wait and two checks. Channel
    // 1 is already on, so its inverted pulse switches it off for 10 ms and back on; channel 6 is
    // pulsed from off and ends off. That is why both expect lines hold after three rounds.
    WriteFile("rig.seq",
              "# burn-in\n"
              "on 1-4\n"
              "repeat 3\n"
              "  pulse 6 20ms\n"
              "  pulse 1号水泵 10ms invert\n"
              "end\n"
              "wait 50ms\n"
              "expect 1-4 on\n"
              "expect 5,6 off\n");
    const Result r = Ctl({"-p", "COM7", "run", "rig.seq"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Text output is one line at the end, with the last state: channels 1-4 are the four low bits,
    // 0x0f. The steps themselves are not told.
    EXPECT_EQ(r.out, "rig.seq: done, address 1 on 1-4 (0x0000000f)\n");
}

TEST_F(CtlTest, SequenceFileThatFailsNamesItsLine) {
    StartBoard({});
    // From standard input, in JSON: a record per step done and one for the failed step, which
    // is also told on standard error.
    const Result r = Ctl({"-p", "COM7", "--format", "json", "run", "-"},
                         "on 1\n\nexpect 1 on\nexpect 2 on\noff 1\n");
    // A check that does not hold gives 1, the status of a state not reached, and not the 2 of a
    // file that cannot be used.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tervoltctl: -:4: expect 2 on: failed; the board reports on 1 (0x00000001)\n");
    EXPECT_EQ(
        r.out,
        "{\"file\":\"-\",\"line\":1,\"step\":\"on "
        "1\",\"ok\":true,\"error\":null,\"bitmap\":1,\"on\":[1]}\n"
        "{\"file\":\"-\",\"line\":3,\"step\":\"expect 1 "
        "on\",\"ok\":true,\"error\":null,\"bitmap\":1,\"on\":[1]}\n"
        "{\"file\":\"-\",\"line\":4,\"step\":\"expect 2 on\",\"ok\":false,\"error\":\"-:4: "
        "expect 2 on: failed; the board reports on 1 (0x00000001)\",\"bitmap\":1,\"on\":[1]}\n");
    // is-on returns 0 for a relay that is on. The last step would have switched channel 1 off, so
    // finding it on shows that the step was skipped.
    EXPECT_EQ(Ctl({"-p", "COM7", "is-on", "1"}).status, 0)
        << "the step after the failure did not run";
}

// The reply is a sound frame, as its last byte is the sum of the others: 0x22 + 0x02 + 0x10 =
// 0x34. Only the address is wrong, so it does not count as an answer and the status is 3, but the
// message passes on what was heard.
TEST_F(CtlTest, AReplyFromAnotherAddressIsNamed) {
    ScriptedBoard board;
    board.replyFrom = 2;
    // With no retries there is one attempt, which the message words in the singular.
    const Result r = Ctl({"-p", board.Device(), "--retries", "0", "status"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "tervoltctl: status: no reply from the board at address 1 in 1 attempt; a reply came "
              "from address 2 (received 22 02 10 00 00 00 00 34): is that board set to the "
              "address asked?\n");
}

TEST_F(CtlTest, VerifyCatchesABoardThatLiesInItsReply) {
    ScriptedBoard board;
    board.lies = true;
    // Its reply says done: believed without --verify.
    EXPECT_EQ(Ctl({"-p", board.Device(), "on", "3"}).status, 0);
    // The read shows the relay off although the command before it reported success: the board lies
    // when it confirms a switch, not when it is asked for its state.
    EXPECT_EQ(Ctl({"-p", board.Device(), "is-on", "3"}).status, 1);
    const Result r = Ctl({"-p", board.Device(), "--verify", "on", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "tervoltctl: on 3: the board's reply confirmed it, but a separate read shows on "
              "none (0x00000000): channel 3 did not follow\n");
    EXPECT_EQ(r.out, "");
    // The last request on the line is a status query: --verify relies on a read of its own and not
    // on the reply to the switch command.
    EXPECT_EQ(board.Requests().back()[kFrameCommand], CMD_QUERY_STATUS);
    // 0xf0 is the four bits of channels 5 to 8, so this covers the wording for several channels,
    // where they are folded into a range.
    const Result all = Ctl({"-p", board.Device(), "--verify", "set", "0xf0"});
    EXPECT_EQ(all.status, 1);
    EXPECT_NE(all.err.find("channels 5-8 did not follow"), std::string::npos) << all.err;
}

TEST_F(CtlTest, TheHintForAMissingComNumberNamesTheFolderSearched) {
    // The test starts no board, so no link for this number exists in its folder.
    const Result r = Ctl({"-p", "COM201", "status"});
    EXPECT_EQ(r.status, 4);
    // The ports folder lies below XDG_CONFIG_HOME, which the fixture points at the test's folder.
    // The hint must show that real path and not a general one.
    EXPECT_NE(r.err.find("(link one in the ports folder, " +
                         std::filesystem::current_path().string() + "/tervolt/ports/COMn)"),
              std::string::npos)
        << r.err;
}

// Sets an environment variable for the programs a test starts, and removes it again.
class ScopedEnv {
public:
    // The last argument makes setenv replace a value that is already there, such as one from the
    // shell that runs the tests.
    ScopedEnv(const char* name, const char* value) : m_name(name) { ::setenv(name, value, 1); }
    ~ScopedEnv() { ::unsetenv(m_name); }

private:
    // Only the pointer is kept, so the name must outlive the object. The uses below pass string
    // literals, which do.
    const char* m_name;
};

TEST_F(CtlTest, PortAndAddressFromTheEnvironmentOptionsWin) {
    // The only board is at 9, so a run that ignored the variable and asked address 1 would get no
    // reply.
    StartBoard({"--address", "9"});
    {
        // Both variables end with the block, so the bad values below are tried one at a time,
        // without these in the way.
        ScopedEnv port("TERVOLT_PORT", "COM7"), address("TERVOLT_ADDRESS", "9");
        const Result r = Ctl({"on", "2"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "address 9: on 2 (0x00000002)\n");
        // A short reply time and no retries, since silence is the expected result.
        const Result other = Ctl({"-a", "1", "--timeout", "50", "--retries", "0", "status"});
        EXPECT_EQ(other.status, 3) << "-a wins: nobody answers at 1";
        EXPECT_EQ(Ctl({"-p", "/dev/tervolt-no-such-device", "status"}).status, 4) << "-p wins";
    }
    struct Bad {
        const char* name;
        const char* value;
        const char* errHas;
    };
    // 300 is above the range of an address, and "0x9" shows that the value has to be decimal
    // although it would mean 9. Each message names the variable, so a user knows the fault is not
    // on the command line.
    for (const Bad& bad : {Bad{"TERVOLT_ADDRESS", "300", "TERVOLT_ADDRESS=\"300\" is no board"},
                           Bad{"TERVOLT_ADDRESS", "0x9", "TERVOLT_ADDRESS=\"0x9\" is no board"},
                           Bad{"TERVOLT_PORT", "COM0", "TERVOLT_PORT: 'COM0' is neither"}}) {
        // Lives for one round of the loop, so each bad value is the only one set.
        ScopedEnv env(bad.name, bad.value);
        const Result r = Ctl({"status"});
        EXPECT_EQ(r.status, 2) << bad.value;
        EXPECT_NE(r.err.find(bad.errHas), std::string::npos) << r.err;
    }
    // This value would be refused if it were read. It has to do no harm while -a gives the
    // address.
    ScopedEnv unusedAddress("TERVOLT_ADDRESS", "not used");
    EXPECT_EQ(Ctl({"-p", "COM7", "-a", "9", "status"}).status, 0) << "a bad value -a replaces";
}

TEST_F(CtlTest, WaitForABusyPort) {
    // A holder that lets go: the command waits, then runs.
    ScriptedBoard board;
    // The test holds the lock on the slave device itself. The board answers from the other end of
    // the line and is not hindered by it.
    int held = ::open(board.Device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // A Program and not Ctl, because the lock has to be released while the command is waiting.
    Program waiting(TERVOLTCTL, {"-p", board.Device(), "--wait", "30", "on", "5"});
    // The notice shows that the command has met the lock. Were the lock dropped earlier, the
    // command could open the port at once and the test would pass without any waiting.
    ASSERT_TRUE(waiting.ReadErrorUntil(
        [](const std::string& e) { return e.find("waiting up to 30 s") != std::string::npos; },
        10s))
        << waiting.err;
    EXPECT_TRUE(board.Requests().empty()) << "nothing sent while waiting";
    ::close(held);
    // Closing the only descriptor of the open file released the lock, so the command can now take
    // the port and run.
    EXPECT_EQ(waiting.Wait(20s), 0) << waiting.err;
    EXPECT_EQ(waiting.out, "address 1: on 5 (0x00000010)\n");
    // The notice about the holder stays on standard error even though the command succeeded in the
    // end.
    EXPECT_NE(waiting.err.find("is held by"), std::string::npos) << waiting.err;

    // A holder that does not: status 5 once the time is up, not before.
    PseudoTerminal line;
    held = ::open(line.SlaveName().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const auto start = std::chrono::steady_clock::now();
    const Result busy = Ctl({"-p", line.SlaveName(), "--wait", "0.4", "status"});
    // The clock was started before the program, so its start-up can only lengthen the span. Less
    // than 400 ms would mean that it gave up early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    EXPECT_EQ(busy.status, 5);
    EXPECT_NE(busy.err.find("held by"), std::string::npos) << busy.err;
    EXPECT_NE(busy.err.find("waited 0.4 s; it was not let go"), std::string::npos) << busy.err;
    ::close(held);
    EXPECT_TRUE(line.ReadAvailable().empty());
}

// ---- Long-running commands and Ctrl+C ----

// A pulse sets both its edges: a relay already pulled in is released at the end, also when the
// pulse is cut short.
TEST_F(CtlTest, InterruptedPulseReleasesTheRelay) {
    ScriptedBoard board;
    // Channel 7, bit 6, is on before the pulse begins, so the test can tell "released at the end"
    // from "put back as it was".
    board.SetBitmap(1u << 6);
    // Ten minutes, far beyond the limits of the test, so only the signal can end the pulse.
    Program pulse(TERVOLTCTL, {"-p", board.Device(), "pulse", "7", "--ms", "600000"});
    // The signal has to find the pulse under way, so the test waits until the first edge has been
    // sent.
    ASSERT_TRUE(board.WaitForRequests([](const auto& r) { return r.size() == 1; }, 10s));
    pulse.Signal(SIGINT);
    // 128 plus 2, the number of SIGINT, as shells report a program ended by Ctrl+C.
    EXPECT_EQ(pulse.Wait(10s), 130) << pulse.err;
    EXPECT_EQ(pulse.err, "tervoltctl: interrupted\n");
    // The signal may come before the first edge's reply, which then answers the second edge's
    // first attempt and is not taken for its confirmation: the off command is repeated.
    const auto requests = board.Requests();
    // One request for the first edge and at least one for the release. The exact number depends on
    // when the signal came, so only the kind of each request is fixed: on first, then nothing but
    // off.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0][kFrameCommand], CMD_CHANNEL_ON);
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(requests[i][kFrameCommand], CMD_CHANNEL_OFF);
    EXPECT_EQ(board.Bitmap(), 0u);
}

// Takes the board through four states and waits for the line of each before it causes the next.
// Without these waits two changes could fall between two polls and be told as one.
TEST_F(CtlTest, WatchPrintsChangesAndSilenceAndEndsWithZeroOnCtrlC) {
    ScriptedBoard board;
    // A reply time long enough that a slow machine does not make the board look silent.
    Program watch(TERVOLTCTL, {"-p", board.Device(), "watch", "--interval", "20", "--timeout",
                               "250", "--retries", "0"});
    // Builds a condition that holds once at least n lines have been printed. The inner function
    // takes n by value, because the outer one has returned by the time it is called.
    auto lines = [](std::size_t n) {
        return [n](const std::string& o) {
            return std::count(o.begin(), o.end(), '\n') >= static_cast<long>(n);
        };
    };
    ASSERT_TRUE(watch.ReadUntil(lines(1), 10s)) << watch.err;
    board.SetBitmap(0b101);
    ASSERT_TRUE(watch.ReadUntil(lines(2), 10s)) << watch.err;
    board.silent = true;
    ASSERT_TRUE(watch.ReadUntil(lines(3), 10s)) << watch.err;
    board.silent = false;
    ASSERT_TRUE(watch.ReadUntil(lines(4), 10s)) << watch.err;
    watch.Signal(SIGINT);
    EXPECT_EQ(watch.Wait(10s), 0) << watch.err;
    // Each line: a time, then what happened.
    std::vector<std::string> events;
    std::istringstream in(watch.out);
    // Cuts off the time, which is different in every run, up to and including the first space.
    for (std::string l; std::getline(in, l);) events.push_back(l.substr(l.find(' ') + 1));
    // The board was polled many more times than this, but a poll that finds nothing new prints
    // nothing, so exactly four lines are left. The +1 and +3 name the channels that changed; after
    // the silence the same state is printed again with a note.
    EXPECT_EQ(events,
              (std::vector<std::string>{"address 1: on none (0x00000000)",
                                        "address 1: on 1,3 (0x00000005) +1 +3", "address 1: silent",
                                        "address 1: on 1,3 (0x00000005) (answering again)"}));
}

TEST_F(CtlTest, WatchAndSniffEndWhenTheirReaderGoesAndLetThePortGo) {
    ScriptedBoard board;
    // A state that never changes and polls a minute apart: only the closed pipe can end it.
    Program watch(TERVOLTCTL, {"-p", board.Device(), "watch", "--interval", "60000"});
    // The first state has to be out before the pipe is closed. After it nothing more is printed,
    // so a write that fails cannot be what ends watch.
    ASSERT_TRUE(watch.ReadUntil([](const std::string& o) { return !o.empty(); }, 10s)) << watch.err;
    watch.CloseOutput();
    // With a minute between polls, ending within 5 s shows that the closed pipe itself is noticed.
    // A reader that goes away is a normal end: status 0 and no message.
    EXPECT_EQ(watch.Wait(5s), 0) << watch.err;
    EXPECT_EQ(watch.err, "");
    EXPECT_EQ(Ctl({"-p", board.Device(), "status"}).status, 0) << "the port is free";

    PseudoTerminal line;
    Program sniff(TERVOLTCTL, {"-p", line.SlaveName(), "sniff", "--raw"});
    // Bytes before sniff has set the line up are flushed: probe until it reports one.
    bool heard = false;
    // Up to 50 probes with 300 ms for each, about 15 s in all, before the test gives up.
    for (int i = 0; i < 50 && !heard; ++i) {
        ASSERT_TRUE(line.Write({0x00}));
        heard = sniff.ReadUntil([](const std::string& o) { return !o.empty(); }, 300ms);
    }
    ASSERT_TRUE(heard) << sniff.err;
    sniff.CloseOutput();
    EXPECT_EQ(sniff.Wait(5s), 0) << sniff.err;
    // Status 3 means that the port was opened and nobody answered; a port still held would give 5.
    // Silence is certain here, so 1 ms of waiting is enough.
    EXPECT_EQ(Ctl({"-p", line.SlaveName(), "--timeout", "1", "--retries", "0", "status"}).status, 3)
        << "the port is free; nobody answers";
}

// Feeds sniff a fixed stream and compares its records one by one. It has to find where frames
// begin between stray bytes and also report a frame whose checksum is wrong.
TEST_F(CtlTest, SniffDecodesARecordedStreamWithJunkBetweenFrames) {
    PseudoTerminal line;
    Program sniff(TERVOLTCTL, {"-p", line.SlaveName(), "--format", "json", "sniff"});
    // Bytes that come before sniff has set the line up are flushed by the open; so a probe
    // byte goes first, again until sniff reports it, then the recording.
    auto lines = [](std::size_t n) {
        return [n](const std::string& o) {
            return std::count(o.begin(), o.end(), '\n') >= static_cast<long>(n);
        };
    };
    bool heard = false;
    for (int i = 0; i < 50 && !heard; ++i) {
        ASSERT_TRUE(line.Write({0x00}));
        heard = sniff.ReadUntil(lines(1), 300ms);
    }
    ASSERT_TRUE(heard) << sniff.err;
    // The output may stop in the middle of a record. Waiting for a newline at its end makes the
    // count below one of whole lines.
    ASSERT_TRUE(
        sniff.ReadUntil([](const std::string& o) { return !o.empty() && o.back() == '\n'; }, 1s));
    // There may be more than one line, as several probes can have arrived before the first was
    // reported. The count marks where the records of the recording begin.
    const std::size_t probeLines = std::count(sniff.out.begin(), sniff.out.end(), '\n');
    // A frame has eight bytes, the last being the low byte of the sum of the seven before it: 0x55
    // + 0x01 + 0x10 = 0x66. The final reply would need 0x45 but carries 0x99, so it has to be
    // reported as bad. The reply to the poll has the top and the bottom bit set, channels 32 and
    // 1.
    const std::vector<std::uint8_t> recorded = {
        0x00, 0x13,                                      // junk
        0x55, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x66,  // poll
        0x22, 0x01, 0x10, 0x80, 0x00, 0x00, 0x01, 0xB4,  // reply
        0xFF,                                            // junk
        0x55, 0x01, 0x12, 0x00, 0x00, 0x00, 0x05, 0x6D,  // channel 5 on
        0x22, 0x01, 0x12, 0x00, 0x00, 0x00, 0x10, 0x99,  // reply, checksum wrong
    };
    ASSERT_TRUE(line.Write(recorded));
    // Six records are due: two runs of stray bytes and four frames. The two junk bytes at the
    // start come as one record.
    ASSERT_TRUE(sniff.ReadUntil(lines(probeLines + 6), 10s)) << sniff.out << sniff.err;
    sniff.Signal(SIGINT);
    EXPECT_EQ(sniff.Wait(10s), 0) << sniff.err;
    std::vector<std::string> items;
    std::istringstream in(sniff.out);
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) {
        // Leaves out the records of the probe bytes.
        if (n++ < probeLines) continue;
        // The time itself cannot be foreseen, so only its place as the first key and the start of
        // its year are checked; the comparison runs from "kind" on.
        EXPECT_EQ(l.rfind("{\"time\":\"20", 0), 0u) << l;
        items.push_back(l.substr(l.find("\"kind\"")));
    }
    // Every record has every key; what a stray byte lacks is null, a bitmap where a frame
    // carries one.
    EXPECT_EQ(items,
              (std::vector<std::string>{
                  "\"kind\":\"stray\",\"bytes\":\"00 "
                  "13\",\"checksum\":null,\"direction\":null,\"address\":null,\"command\":null,"
                  "\"bitmap\":null,\"text\":null}",
                  "\"kind\":\"frame\",\"bytes\":\"55 01 10 00 00 00 00 "
                  "66\",\"checksum\":\"ok\",\"direction\":\"request\",\"address\":1,"
                  "\"command\":16,\"bitmap\":null,\"text\":\"request to 1: status\"}",
                  "\"kind\":\"frame\",\"bytes\":\"22 01 10 80 00 00 01 "
                  "b4\",\"checksum\":\"ok\",\"direction\":\"reply\",\"address\":1,"
                  "\"command\":16,\"bitmap\":2147483649,\"text\":\"reply from 1: status, on 1,32 "
                  "(0x80000001)\"}",
                  "\"kind\":\"stray\",\"bytes\":\"ff\",\"checksum\":null,\"direction\":null,"
                  "\"address\":null,\"command\":null,\"bitmap\":null,\"text\":null}",
                  "\"kind\":\"frame\",\"bytes\":\"55 01 12 00 00 00 05 "
                  "6d\",\"checksum\":\"ok\",\"direction\":\"request\",\"address\":1,"
                  "\"command\":18,\"bitmap\":null,\"text\":\"request to 1: channel 5 on\"}",
                  "\"kind\":\"frame\",\"bytes\":\"22 01 12 00 00 00 10 "
                  "99\",\"checksum\":\"bad\",\"direction\":\"reply\",\"address\":1,"
                  "\"command\":18,\"bitmap\":16,\"text\":\"reply from 1: status, on 5 "
                  "(0x00000010)\"}",
              }));
    // Listening on a live bus must not disturb it, so the line is checked for bytes after the
    // whole run.
    EXPECT_TRUE(line.ReadAvailable().empty()) << "sniff sends nothing";
}

}  // namespace
