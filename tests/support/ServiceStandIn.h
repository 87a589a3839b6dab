#pragma once
// A process that readers of the announce files take for a running tervoltd: its name is
// "tervoltd" (/proc/PID/comm) and, given a device, it holds that device's lock as the service
// does. For the messages about a port the service holds, without a broker or a board behind it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

class ServiceStandIn {
public:
    // Returns once the process has its name (and the lock), or has failed; see Ready().
    explicit ServiceStandIn(const std::string& device = "") {
        int ready[2], stay[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(stay, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        const char* path = device.empty() ? nullptr : device.c_str();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Plain system calls only: the test may have threads.
            char ok = ::prctl(PR_SET_NAME, "tervoltd") == 0 ? 1 : 0;
            if (ok && path != nullptr) {
                const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
            }
            if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
            // Until the test lets it go, or ends in any way: then the pipe reads its end.
            char byte;
            while (::read(stay[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stay[0]);
        m_stay = stay[1];
        m_pid = pid > 0 ? pid : 0;
        if (m_pid > 0) {
            pollfd in{ready[0], POLLIN, 0};
            char ok = 0;
            m_ready = ::poll(&in, 1, 10'000) == 1 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
        }
        ::close(ready[0]);
    }
    ~ServiceStandIn() {
        ::close(m_stay);
        // SIGKILL cannot be ignored: the wait after it ends.
        if (m_pid > 0 && ::kill(m_pid, SIGKILL) == 0) ::waitpid(m_pid, nullptr, 0);
    }
    ServiceStandIn(const ServiceStandIn&) = delete;
    ServiceStandIn& operator=(const ServiceStandIn&) = delete;

    // Named tervoltd and, with a device, holding its lock.
    bool Ready() const { return m_ready; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = 0;
    int m_stay = -1;
    bool m_ready = false;
};
