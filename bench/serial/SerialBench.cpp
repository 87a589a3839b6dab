// End-to-end figures of the serial channel over a pseudo-terminal into a handler on a Qt GUI
// thread, one byte per hand-over: sustained rate, latency from the master side to the handler,
// and the monitor thread's CPU time on an idle open port.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/QtMessageWindow.h"
#include "serial/SerialPort.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

class Owner : public QtMessageWindow {
public:
    LRESULT WindowProc(UINT message, WPARAM, LPARAM) override {
        if (message != WM_COMM_RXCHAR) return 0;
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        ++count;
        last = now;
        changed.notify_all();
        return 0;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t count = 0;
    Clock::time_point last;
};

// Nanoseconds the monitor thread has spent on a CPU, from the scheduler's own account.
long long MonitorThreadCpuNs() {
    long long ns = -1;
    DIR* d = ::opendir("/proc/self/task");
    while (const dirent* e = d ? ::readdir(d) : nullptr) {
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm == "tervolt-serial") std::ifstream(base + "/schedstat") >> ns;
    }
    if (d) ::closedir(d);
    return ns;
}

void RunFor(std::chrono::milliseconds duration) {
    QTimer::singleShot(duration, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    char home[] = "/tmp/tervolt-bench-XXXXXX";
    if (!::mkdtemp(home)) return 1;
    ::setenv("XDG_CONFIG_HOME", home, 1);
    const std::string ports = std::string(home) + "/tervolt/ports";
    std::filesystem::create_directories(ports);

    int master = -1, slave = -1;
    char name[256] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    ::cfsetspeed(&raw, B9600);
    if (::openpty(&master, &slave, name, &raw, nullptr) != 0) return 1;
    ::tcsetattr(master, TCSANOW, &raw);
    std::filesystem::create_symlink(name, ports + "/COM1");

    Owner owner;
    CSerialPort port;
    if (!port.OpenPort(&owner, 1, 9600, 'N', 8, 1, EV_RXCHAR | EV_CTS, 512) || !port.StartMonitor())
        return 1;
    // Past the monitor thread's starting purge once its first write comes out.
    const BYTE ping = 0;
    port.WriteBytes(&ping, 1);
    BYTE got;
    pollfd pfd{master, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) != 1 || ::read(master, &got, 1) != 1) return 1;

    // 1. Sustained rate over 5 s: the master side writes as fast as the line takes it.
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::vector<BYTE> chunk(4096, 0x5A);
        while (!stop) {
            pollfd out{master, POLLOUT, 0};
            if (::poll(&out, 1, 100) == 1 && ::write(master, chunk.data(), chunk.size()) < 0) break;
        }
    });
    RunFor(500ms);  // warm up
    std::uint64_t before;
    {
        std::lock_guard lock(owner.mutex);
        before = owner.count;
    }
    const auto t0 = Clock::now();
    RunFor(5000ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::uint64_t handled;
    {
        std::lock_guard lock(owner.mutex);
        handled = owner.count - before;
    }
    stop = true;
    flood.join();
    const double rate = static_cast<double>(handled) / seconds;
    ::tcflush(slave, TCIFLUSH);
    RunFor(200ms);  // let the hand-overs in flight finish

    // 2. Latency: one byte at a time, the next only after the handler ran.
    constexpr int samples = 5000;
    std::vector<double> latencies;
    std::thread prober([&] {
        for (int i = 0; i < samples; ++i) {
            std::unique_lock lock(owner.mutex);
            const std::uint64_t target = owner.count + 1;
            lock.unlock();
            const auto sent = Clock::now();
            const BYTE b = static_cast<BYTE>(i);
            if (::write(master, &b, 1) != 1) break;
            lock.lock();
            if (!owner.changed.wait_for(lock, 2s, [&] { return owner.count >= target; })) break;
            latencies.push_back(std::chrono::duration<double, std::micro>(owner.last - sent).count());
            lock.unlock();
            std::this_thread::sleep_for(200us);  // pacing between probes, not synchronisation
        }
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    prober.join();
    std::sort(latencies.begin(), latencies.end());
    const auto pct = [&](double p) {
        return latencies.empty() ? -1.0 : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))];
    };

    // 3. CPU time of the monitor thread over 10 s with the port open and quiet.
    const long long cpu0 = MonitorThreadCpuNs();
    RunFor(10000ms);
    const long long cpu1 = MonitorThreadCpuNs();

    std::printf("serial channel, pty -> Qt GUI thread, one byte per hand-over\n");
    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| sustained rate over %.1f s | %.0f bytes/s |\n", seconds, rate);
    std::printf("| latency p50 (%zu samples) | %.1f us |\n", latencies.size(), pct(0.50));
    std::printf("| latency p99 | %.1f us |\n", pct(0.99));
    std::printf("| latency max | %.1f us |\n", latencies.empty() ? -1.0 : latencies.back());
    std::printf("| monitor thread CPU, 10 s idle | %.3f ms |\n", (cpu1 - cpu0) / 1e6);

    ::close(master);
    ::close(slave);
    std::filesystem::remove_all(home);
    const bool ok = rate >= 100000 && pct(0.99) <= 2000 && latencies.size() == samples;
    return ok ? 0 : 3;
}
