// The stop signals arrive on a descriptor; a set-up that fails leaves them as they were.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include "startup/StopSignals.h"

namespace {

// Blocked signals of this thread, restored when the test ends.
class StopSignalsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &m_saved), 0); }
    void TearDown() override { ::pthread_sigmask(SIG_SETMASK, &m_saved, nullptr); }

    static bool Blocked(int signal) {
        sigset_t now;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
        return ::sigismember(&now, signal) == 1;
    }

    sigset_t m_saved{};
};

TEST_F(StopSignalsTest, EachStopSignalArrivesOnTheDescriptor) {
    std::string error = "stale";
    const int fd = OpenStopSignals(error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(TakeSignals(fd), 0);  // none yet, and the read does not block
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        EXPECT_TRUE(Blocked(signal));
        // At this thread: another thread of the test program would not have it blocked.
        ASSERT_EQ(::pthread_kill(::pthread_self(), signal), 0);
        pollfd ready{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 5000), 1);
        EXPECT_EQ(TakeSignals(fd), signal);
        EXPECT_EQ(TakeSignals(fd), 0);
    }
    ::close(fd);
}

TEST_F(StopSignalsTest, AFailedSetUpIsReportedAndLeavesTheSignalsActing) {
    // No descriptor left for the signalfd.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    std::string error;
    const int fd = OpenStopSignals(error);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, std::string("signalfd: ") + std::strerror(EMFILE));
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) EXPECT_FALSE(Blocked(signal));
}

}  // namespace
