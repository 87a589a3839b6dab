#pragma once
// Runs a program of ours as a whole process: arguments in, standard output, standard error and
// exit status out, every wait with a deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

class Program {
public:
    using Clock = std::chrono::steady_clock;

    // Starts `path` with `args`; standard input is empty unless `input` is given. Standard
    // output goes to the file `outputFile` when one is named (out then stays empty).
    Program(const std::string& path, std::vector<std::string> args, const std::string& input = "",
            const std::string& outputFile = "") {
        int out[2], err[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
            ::pipe2(in, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        if (outputFile.empty())
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        args.insert(args.begin(), path);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        ::close(in[0]);
        if (!outputFile.empty()) {
            ::close(out[0]);
            out[0] = -1;
        }
        // Small inputs only: the pipe holds them all.
        if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
        }
        ::close(in[1]);
        m_out = out[0];
        m_err = err[0];
    }
    ~Program() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
        if (m_err >= 0) ::close(m_err);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t Pid() const { return m_pid; }
    // Closes our end of its standard output, as a reader that has had enough does.
    void CloseOutput() {
        if (m_out >= 0) ::close(m_out);
        m_out = -1;
    }
    void Signal(int signal) const {
        if (m_pid > 0) ::kill(m_pid, signal);
    }

    // Reads output until `done` holds for standard output or the deadline passes.
    template <class Pred>
    bool ReadUntil(Pred done, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!done(out)) {
            if (!Pump(deadline)) return done(out);
        }
        return true;
    }

    // The same for standard error.
    template <class Pred>
    bool ReadErrorUntil(Pred done, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!done(err)) {
            if (!Pump(deadline)) return done(err);
        }
        return true;
    }

    // Reads both streams to their end and reaps the process: its exit status, or -1 when it
    // had to be killed at the deadline, or was ended by a signal.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = Clock::now() + timeout;
        while ((m_out >= 0 || m_err >= 0) && Pump(deadline)) {
        }
        if (m_out >= 0 || m_err >= 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            return -1;
        }
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string out, err;

private:
    // One round of reading; false at the deadline or when both streams have ended.
    bool Pump(Clock::time_point deadline) {
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || (m_out < 0 && m_err < 0)) return false;
        if (::poll(fds, 2, static_cast<int>(left.count()) + 1) < 0) return errno == EINTR;
        Drain(fds[0], m_out, out);
        Drain(fds[1], m_err, err);
        return true;
    }
    static void Drain(const pollfd& fd, int& owned, std::string& text) {
        if (owned < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) return;
        char buffer[4096];
        const ssize_t n = ::read(owned, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            ::close(owned);
            owned = -1;
        }
    }

    pid_t m_pid = -1;
    int m_out = -1, m_err = -1;
};
