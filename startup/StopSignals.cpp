/*
 * Turns signals into data that a program can read when it is ready. The wanted signals are blocked
 * before the descriptor is made, so one that arrives in between stays pending instead of acting,
 * and TakeSignals later empties that descriptor without waiting. Each failing call is reported
 * through the error text and -1.
 */
#include "startup/StopSignals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string CallFailed(const char* call, int error) {
    char buffer[256];
    // This strerror_r returns a pointer to the text, which need not lie in `buffer`, so the result
    // is used and not the array.
    return std::string(call) + ": " + ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

int OpenSignalFd(std::initializer_list<int> wanted, std::string& error) {
    sigset_t signals;
    if (::sigemptyset(&signals) != 0) {
        error = CallFailed("sigemptyset", errno);
        return -1;
    }
    for (const int signal : wanted) {
        if (::sigaddset(&signals, signal) != 0) {
            error = CallFailed("sigaddset", errno);
            return -1;
        }
    }
    sigset_t before;
    // pthread_sigmask returns the error instead of setting errno.
    if (const int failed = ::pthread_sigmask(SIG_BLOCK, &signals, &before)) {
        error = CallFailed("pthread_sigmask", failed);
        return -1;
    }
    const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        error = CallFailed("signalfd", errno);
        // Blocked with nobody to read them, the signals would be lost: let them act again.
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return -1;
    }
    error.clear();
    return fd;
}

int OpenStopSignals(std::string& error) { return OpenSignalFd({SIGINT, SIGTERM, SIGHUP}, error); }

int TakeSignals(int fd) {
    int last = 0;
    signalfd_siginfo info;
    for (;;) {
        const ssize_t n = ::read(fd, &info, sizeof info);
        if (n == sizeof info) {
            last = static_cast<int>(info.ssi_signo);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // With nothing left, the non-blocking read fails with EAGAIN and the loop ends here.
        return last;
    }
}
