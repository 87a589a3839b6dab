#include "tools/board/BoardServer.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "serial/ComPortNames.h"
#include "serial/PortOpen.h"
#include "startup/StopSignals.h"
#include "tools/board/LineTiming.h"

namespace fs = std::filesystem;

namespace {

// A frame whose bytes are this far apart is abandoned (8 bytes at 9600 baud take 8 ms).
constexpr auto kFrameGap = std::chrono::milliseconds(50);
// How often the exclusive flag is looked at (an ioctl; /proc only when its holder is unknown).
constexpr auto kExclusiveCheck = std::chrono::milliseconds(500);

std::vector<std::uint8_t> Addresses(const BoardOptions& options) {
    return options.addresses.empty() ? std::vector<std::uint8_t>{1} : options.addresses;
}

}  // namespace

BoardServer::BoardServer(BoardOptions options)
    : m_options(std::move(options)), m_bus(Addresses(m_options), m_options.faults) {}

BoardServer::~BoardServer() {
    ForgetHolder();
    m_claim.Release();
    std::error_code ec;
    // Still ours: someone may have put another link there since.
    if (m_linked && fs::read_symlink(m_options.linkPath, ec).string() == m_slavePath)
        fs::remove(m_options.linkPath, ec);
    if (m_requestLog != nullptr) std::fclose(m_requestLog);
    if (m_master >= 0) ::close(m_master);
    if (m_slave >= 0) ::close(m_slave);
}

bool BoardServer::Open(std::string& error) {
    if (!m_options.requestLog.empty()) {
        m_requestLog = std::fopen(m_options.requestLog.c_str(), "we");
        if (m_requestLog == nullptr) {
            error = "cannot write the request log " + m_options.requestLog + ": " +
                    std::strerror(errno);
            return false;
        }
        // A line is out as soon as its request came, for a reader that follows the file.
        std::setvbuf(m_requestLog, nullptr, _IOLBF, 0);
    }
    char name[256] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    ::cfsetspeed(&raw, B9600);
    if (::openpty(&m_master, &m_slave, name, &raw, nullptr) != 0) {
        error = std::string("openpty: ") + std::strerror(errno);
        return false;
    }
    // Bytes pass unchanged both ways: the master side raw as well.
    ::tcsetattr(m_master, TCSANOW, &raw);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    m_slavePath = name;

    if (!m_options.group.empty() && !GiveToGroup(error)) return false;
    const std::string dir = m_options.portsDir.empty() ? ComPortsFolder() : m_options.portsDir;
    if (!m_claim.Claim(dir, m_options.com, m_slavePath, error, m_refused)) return false;
    if (!m_options.linkPath.empty() && !MakeLink(error)) return false;
    return true;
}

bool BoardServer::GiveToGroup(std::string& error) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrnam_r(m_options.group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        m_refused = true;
        error = "--group " + m_options.group + ": no such group";
        return false;
    }
    // The owner may hand the terminal to a group it is a member of; root to any.
    if (::fchown(m_slave, static_cast<uid_t>(-1), found->gr_gid) != 0 ||
        ::fchmod(m_slave, 0660) != 0) {
        error = "cannot give " + m_slavePath + " to group " + m_options.group + ": " +
                std::strerror(errno) + " (join the group, or run the board as root)";
        return false;
    }
    return true;
}

bool BoardServer::MakeLink(std::string& error) {
    const std::string& path = m_options.linkPath;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (fs::exists(status)) {
        const std::string target =
            fs::is_symlink(status) ? fs::read_symlink(path, ec).string() : "";
        // A terminal exists only while its far end is open: one that is gone was a board's.
        const bool staleBoardLink = target.rfind("/dev/pts/", 0) == 0 && !fs::exists(target, ec);
        if (!staleBoardLink) {
            m_refused = true;
            error = "--link " + path +
                    (target.empty() ? ": something is there already"
                                    : ": a link to " + target + " is there already") +
                    ", which a board never replaces; remove it or choose another path";
            return false;
        }
    }
    // A link of a name of its own, then renamed over the path: never a moment without one.
    const std::string temp = path + ".new." + std::to_string(::getpid());
    fs::remove(temp, ec);
    fs::create_symlink(m_slavePath, temp, ec);
    if (!ec) fs::rename(temp, path, ec);
    if (ec) {
        const std::string why = ec.message();
        std::error_code ignored;
        fs::remove(temp, ignored);
        error = "cannot link " + path + ": " + why;
        return false;
    }
    m_linked = true;
    return true;
}

void BoardServer::WatchHolder(pid_t pid) {
    ForgetHolder();
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0 && errno == ESRCH) return;  // gone already: the next look finds out more
    m_holder = pid;
    m_holderFd = static_cast<int>(fd);  // -1 on a kernel without pidfds: kill(pid, 0) then
}

void BoardServer::ForgetHolder() {
    if (m_holderFd >= 0) ::close(m_holderFd);
    m_holderFd = -1;
    m_holder = 0;
}

bool BoardServer::HolderAlive() const {
    if (m_holder == 0) return false;
    if (m_holderFd >= 0) {
        pollfd ended{m_holderFd, POLLIN, 0};
        return ::poll(&ended, 1, 0) == 0;
    }
    return ::kill(m_holder, 0) == 0 || errno == EPERM;
}

void BoardServer::CheckExclusiveFlag() {
    int exclusive = 0;
    if (::ioctl(m_slave, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) {
        ForgetHolder();  // let go properly: the next user is looked for when it sets the flag
        return;
    }
    if (HolderAlive()) return;
    // This process serves the terminal and is never taken for its user.
    ++m_holderSearches;
    if (const std::optional<PortHolder> holder = FindPortHolder(m_slavePath)) {
        WatchHolder(holder->pid);
    } else {
        ForgetHolder();
        ::ioctl(m_slave, TIOCNXCL);
    }
}

void BoardServer::WriteOut(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // nobody reads and the queue is full: the line drops the rest
        }
    }
}

void BoardServer::Run(int stopFd, int reportFd, const std::function<void()>& report) {
    if (m_options.lineRate) ::prctl(PR_SET_TIMERSLACK, 1UL);  // byte times are about a millisecond
    const Clock::time_point begin = Clock::now();
    NoiseSchedule noise(m_options.noisePerSecond, begin);
    ReceiveLine in(m_options.lineRate);
    SendLine out(m_options.lineRate);
    const auto turnaround = std::chrono::milliseconds(m_options.turnaroundMs);
    Clock::time_point lastArrival = begin;
    if (m_requestLog != nullptr) {
        // When the request's last byte arrived, on the monotonic clock, and its bytes.
        m_bus.OnRequest([this, &lastArrival](const RelayFrame& request) {
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                lastArrival.time_since_epoch())
                                .count();
            std::fprintf(m_requestLog, "%lld", static_cast<long long>(us));
            for (const std::uint8_t b : request) std::fprintf(m_requestLog, " %02x", b);
            std::fputc('\n', m_requestLog);
        });
    }

    Clock::time_point nextExclusiveCheck = begin + kExclusiveCheck;

    for (;;) {
        const Clock::time_point wake =
            std::min({out.NextDue(), noise.NextDue(), nextExclusiveCheck});
        timespec timeout{};
        timespec* timeoutPtr = nullptr;
        if (wake != Clock::time_point::max()) {
            const auto wait = std::max(Clock::duration::zero(), wake - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeoutPtr = &timeout;
        }

        pollfd fds[4] = {{stopFd, POLLIN, 0},
                         {m_master, POLLIN, 0},
                         {m_holderFd, POLLIN, 0},
                         {reportFd, POLLIN, 0}};
        if (::ppoll(fds, 4, timeoutPtr, nullptr) < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        if (fds[3].revents & POLLIN) {
            TakeSignals(reportFd);
            if (report) report();
        }

        if (fds[1].revents & POLLIN) {
            std::uint8_t buffer[512];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            const Clock::time_point readAt = Clock::now();
            if (n > 0) m_bytesReceived += static_cast<std::uint64_t>(n);
            for (ssize_t i = 0; i < n; ++i) {
                // A frame whose next byte comes after a silence is abandoned.
                if (readAt - lastArrival > kFrameGap) m_bus.ResetFrame();
                lastArrival = in.Arrive(readAt);
                std::vector<std::uint8_t> reply = m_bus.Feed(&buffer[i], 1);
                if (!reply.empty()) out.Queue(lastArrival + turnaround, std::move(reply));
            }
        }
        const Clock::time_point now = Clock::now();
        if (noise.Active() && now >= noise.NextDue()) {
            if (const std::size_t count = noise.Take(now)) {
                if (m_options.lineRate)
                    out.Queue(now, m_bus.Noise(count));
                else
                    WriteOut(m_bus.Noise(count));
            }
        }
        const std::vector<std::uint8_t> due = out.Take(now);
        if (!due.empty()) WriteOut(due);
        // The holder watched has ended: look at once, so the next user is not kept out.
        if (now >= nextExclusiveCheck || (fds[2].revents & POLLIN)) {
            CheckExclusiveFlag();
            nextExclusiveCheck = now + kExclusiveCheck;
        }
    }
}
