// End-to-end figures of the serial channel over a pseudo-terminal into a handler on a Qt GUI
// thread, one byte per hand-over: sustained rate, latency from the master side to the handler,
// and the monitor thread's CPU time on an idle open port.
#include <dirent.h>
#include <poll.h>
#include <termios.h>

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
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/QtMessageWindow.h"
#include "serial/SerialPort.h"
#include "tests/support/PseudoTerminal.h"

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

// Runs the event loop, which serves the channel's hand-overs, for `duration`.
void RunFor(std::chrono::milliseconds duration) {
    QTimer timer;  // local, so no stray timeout ends a later loop
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, qApp, &QCoreApplication::quit);
    timer.start(duration);
    QCoreApplication::exec();
}

// A thread beside the event loop. The loop must keep running until the thread has ended: the
// thread may wait on a hand-over to the monitor thread, which waits on the loop.
class LoopWorker {
public:
    explicit LoopWorker(std::function<void()> work)
        : m_thread([this, work = std::move(work)] {
              work();
              m_finished = true;
              QMetaObject::invokeMethod(
                  &m_context,
                  [this] {
                      if (m_joining) QCoreApplication::quit();
                  },
                  Qt::QueuedConnection);
          }) {}

    // Runs the event loop until the thread has ended, then joins it; false when it has not
    // ended within `limit` (it is then left running).
    bool JoinWithin(std::chrono::milliseconds limit) {
        if (!m_finished) {
            QTimer timer;
            timer.setSingleShot(true);
            QObject::connect(&timer, &QTimer::timeout, qApp, &QCoreApplication::quit);
            timer.start(limit);
            m_joining = true;
            while (!m_finished && timer.isActive()) QCoreApplication::exec();
            m_joining = false;
        }
        if (!m_finished) return false;
        m_thread.join();
        return true;
    }

private:
    QObject m_context;  // drops the thread's last call if this worker is gone by then
    std::atomic<bool> m_finished{false};
    bool m_joining = false;  // main thread only
    std::thread m_thread;
};

// A phase that overran its deadline: say which and end at once, without joining the threads
// that are stuck.
[[noreturn]] void Abandon(const char* phase, const std::string& home) {
    std::fprintf(stderr, "tervolt-serial-bench: the %s phase did not end in time\n", phase);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    std::_Exit(4);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    char home[] = "/tmp/tervolt-bench-XXXXXX";
    if (!::mkdtemp(home)) return 1;
    ::setenv("XDG_CONFIG_HOME", home, 1);
    const std::string ports = std::string(home) + "/tervolt/ports";
    std::filesystem::create_directories(ports);

    PseudoTerminal pty;
    if (!pty.IsOpen()) return 1;
    std::filesystem::create_symlink(pty.SlaveName(), ports + "/COM1");

    Owner owner;
    CSerialPort port;
    if (!port.OpenPort(&owner, 1, 9600, 'N', 8, 1, EV_RXCHAR | EV_CTS, 512) || !port.StartMonitor())
        return 1;
    // Past the monitor thread's starting purge once its first write comes out.
    const BYTE ping = 0;
    port.WriteBytes(&ping, 1);
    if (pty.Read(1, 5s).size() != 1) Abandon("start-up", home);

    // Sustained rate over 5 s: the master side writes as fast as the line takes it, never
    // blocking, so it sees the stop flag within one poll.
    std::atomic<bool> stop{false};
    LoopWorker flood([&] {
        const std::vector<BYTE> chunk(4096, 0x5A);
        while (!stop) {
            pollfd out{pty.Master(), POLLOUT, 0};
            if (::poll(&out, 1, 100) == 1 && pty.WriteSome(chunk.data(), chunk.size()) < 0) break;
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
    if (!flood.JoinWithin(5s)) Abandon("rate", home);
    const double rate = static_cast<double>(handled) / seconds;
    ::tcflush(pty.Slave(), TCIFLUSH);
    RunFor(200ms);  // let the hand-overs in flight finish

    // Latency: one byte at a time, the next only after the handler ran; at most a minute.
    constexpr int samples = 5000;
    std::vector<double> latencies;
    LoopWorker prober([&] {
        const auto deadline = Clock::now() + 60s;
        for (int i = 0; i < samples && Clock::now() < deadline; ++i) {
            std::unique_lock lock(owner.mutex);
            const std::uint64_t target = owner.count + 1;
            lock.unlock();
            const auto sent = Clock::now();
            if (!pty.Write({static_cast<BYTE>(i)}, 2s)) break;
            lock.lock();
            if (!owner.changed.wait_for(lock, 2s, [&] { return owner.count >= target; })) break;
            latencies.push_back(
                std::chrono::duration<double, std::micro>(owner.last - sent).count());
            lock.unlock();
            std::this_thread::sleep_for(200us);  // pacing between probes, not synchronisation
        }
    });
    if (!prober.JoinWithin(70s)) Abandon("latency", home);
    std::sort(latencies.begin(), latencies.end());
    const auto pct = [&](double p) {
        return latencies.empty() ? -1.0
                                 : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))];
    };

    // CPU time of the monitor thread over 10 s with the port open and quiet.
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

    std::filesystem::remove_all(home);
    const bool ok = rate >= 100000 && pct(0.99) <= 2000 && latencies.size() == samples;
    return ok ? 0 : 3;
}
