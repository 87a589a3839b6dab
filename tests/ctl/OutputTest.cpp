// Standard output as tervoltctl writes it: every failure keeps its reason, and a stop signal
// ends a write that cannot move.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <ostream>

#include "ctl/Output.h"

namespace {

struct Pipe {
    Pipe() {
        if (::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
    }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // Fills the pipe to the last byte, then makes the writing end blocking again.
    void Fill() {
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const char page[4096] = {};
        while (::write(fds[1], page, sizeof page) > 0 || ::write(fds[1], page, 1) > 0) {
        }
        ::fcntl(fds[1], F_SETFL, 0);
    }
    int fds[2];
};

TEST(FdOutput, KeepsTheReasonOfTheFirstFailedWrite) {
    ::signal(SIGPIPE, SIG_IGN);  // as tervoltctl does: a closed pipe is an error, not an end

    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    FdOutput toFull(full);
    std::ostream a(&toFull);
    a << "address 1: on none\n" << std::flush;
    EXPECT_FALSE(a);
    EXPECT_EQ(toFull.Error(), ENOSPC);
    ::close(full);

    Pipe readerGone;
    ::close(readerGone.fds[0]);
    readerGone.fds[0] = -1;
    FdOutput toGone(readerGone.fds[1]);
    std::ostream b(&toGone);
    b << "x\n" << std::flush;
    EXPECT_EQ(toGone.Error(), EPIPE);

    Pipe fine;
    FdOutput toFine(fine.fds[1]);
    std::ostream c(&toFine);
    c << "line\n" << std::flush;
    EXPECT_TRUE(c);
    EXPECT_EQ(toFine.Error(), 0);
    char got[8] = {};
    EXPECT_EQ(::read(fine.fds[0], got, sizeof got), 5);
    EXPECT_STREQ(got, "line\n");
}

TEST(FdOutput, AStopSignalEndsAWriteThatCannotMove) {
    Pipe stuck;
    stuck.Fill();  // a reader that stopped reading
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(stop, 0);
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    FdOutput output(stuck.fds[1]);
    output.SetStopFd(stop);
    std::ostream out(&output);
    out << "a line that does not fit\n" << std::flush;  // returns instead of blocking
    EXPECT_EQ(output.Error(), ECANCELED);

    // A pending stop does not hold back a write that can move.
    Pipe room;
    FdOutput still(room.fds[1]);
    still.SetStopFd(stop);
    std::ostream more(&still);
    more << "last words\n" << std::flush;
    EXPECT_EQ(still.Error(), 0);
    ::close(stop);
}

}  // namespace
