// tervoltd-modbus-bench: the service's Modbus TCP face with libmodbus clients, against four
// simulated boards on one bus at the pace of 9600 baud, each polled every 100 ms.
//
//   - a coil write until its answer, which comes once the board confirmed it (p50, p99 over N
//     writes, each at a random moment against the polls);
//   - 16 clients, each with its own connection, reading 32 coils ten times a second: the time
//     to each answer, the service's CPU meanwhile, and the frames on the line meanwhile (the
//     board program logs every request: fresh states are answered from memory, so the line
//     should carry the polls and nothing more).
//
// Prints a table; exit status 0 when every goal is met.
#include <modbus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchFigures.h"
#include "tests/service/MqttFixture.h"

namespace {

using Ms = std::chrono::duration<double, std::milli>;
constexpr int kBoards = 4;
constexpr int kPollIntervalMs = 100;

// A libmodbus connection to the service.
class Client {
public:
    Client(int port, int unit) : m_ctx(modbus_new_tcp("127.0.0.1", port)) {
        if (m_ctx == nullptr) return;
        modbus_set_response_timeout(m_ctx, 2, 0);
        m_ok = modbus_connect(m_ctx) == 0 && modbus_set_slave(m_ctx, unit) == 0;
    }
    ~Client() {
        if (m_ctx == nullptr) return;
        modbus_close(m_ctx);
        modbus_free(m_ctx);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool Ok() const { return m_ok; }
    modbus_t* operator*() const { return m_ctx; }

private:
    modbus_t* m_ctx;
    bool m_ok = false;
};

// The four boards on one simulated line and the service with only its Modbus face.
struct Rig {
    TempDir dir;
    Child board;
    std::unique_ptr<BridgeRun> service;
    std::string requestLog;
    int port = 0;

    bool Start() {
        requestLog = dir.Path() + "/requests.log";
        if (!StartFourBoards(board, dir, requestLog)) return false;
        port = FreeTcpPort();
        service = std::make_unique<BridgeRun>(
            dir, "[serial]\nport = COM11\naddresses = 1, 2, 3, 4\nbus = bench\npoll_interval = " +
                     std::to_string(kPollIntervalMs) + "\n[modbus]\nlisten = 127.0.0.1:" +
                     std::to_string(port) + "\nmax_clients = 32\n[log]\nlevel = info\n");
        if (!service->Start()) {
            std::fprintf(stderr, "tervoltd did not start\n");
            return false;
        }
        for (int address = 1; address <= kBoards; ++address) {
            if (!service->WaitForLog("board " + std::to_string(address) + " answers")) {
                std::fprintf(stderr, "board %d did not answer\n%s", address,
                             service->Log().c_str());
                return false;
            }
        }
        return true;
    }
};

struct WriteFigures {
    std::vector<double> latencies;
    bool ok = true;
};

// Coil writes one after another, each at a random moment, each switching a relay of board 1
// to its other state.
WriteFigures RunWrites(Rig& rig, int writes) {
    WriteFigures f;
    Client client(rig.port, 1);
    if (!client.Ok()) {
        std::fprintf(stderr, "libmodbus did not connect: %s\n", modbus_strerror(errno));
        f.ok = false;
        return f;
    }
    std::mt19937 random(1);
    std::uniform_int_distribution<int> pause(0, 99'999);
    std::vector<bool> on(32, false);
    for (int i = 0; i < writes; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        const int coil = i % 32;
        on[coil] = !on[coil];
        const auto sent = TestClock::now();
        if (modbus_write_bit(*client, coil, on[coil] ? 1 : 0) != 1) {
            std::fprintf(stderr, "write %d: %s\n", i, modbus_strerror(errno));
            f.ok = false;
            return f;
        }
        f.latencies.push_back(Ms(TestClock::now() - sent).count());
    }
    return f;
}

struct ReadFigures {
    std::vector<double> latencies;
    long failed = 0;
    std::chrono::milliseconds cpu{0};
    TestClock::time_point from, to;
};

// `clients` threads, each its own connection to unit 1..4 in turn, each reading 32 coils at
// `rate` a second for `seconds`, spread over the period by a random start.
ReadFigures RunReads(Rig& rig, int clients, int rate, int seconds) {
    ReadFigures f;
    std::mutex mutex;
    std::vector<std::unique_ptr<Client>> connections;
    for (int i = 0; i < clients; ++i) {
        connections.push_back(std::make_unique<Client>(rig.port, i % kBoards + 1));
        if (!connections.back()->Ok()) {
            std::fprintf(stderr, "client %d did not connect: %s\n", i, modbus_strerror(errno));
            f.failed = 1;
            return f;
        }
    }
    const auto period = std::chrono::microseconds(1'000'000 / rate);
    // Settle: the first reads of each connection, before the counting begins.
    for (auto& c : connections) {
        std::uint8_t bits[32];
        modbus_read_bits(**c, 0, 32, bits);
    }
    const auto cpu0 = rig.service->CpuTime();
    f.from = TestClock::now();
    const auto end = f.from + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            std::mt19937 random(static_cast<unsigned>(i) + 1);
            std::uniform_int_distribution<long> offset(0, period.count() - 1);
            auto next = f.from + std::chrono::microseconds(offset(random));
            modbus_t* const ctx = **connections[static_cast<std::size_t>(i)];
            std::vector<double> mine;
            long failed = 0;
            while (next < end) {
                std::this_thread::sleep_until(next);
                std::uint8_t bits[32];
                const auto sent = TestClock::now();
                if (modbus_read_bits(ctx, 0, 32, bits) == 32)
                    mine.push_back(Ms(TestClock::now() - sent).count());
                else
                    ++failed;
                next += period;
            }
            std::lock_guard lock(mutex);
            f.latencies.insert(f.latencies.end(), mine.begin(), mine.end());
            f.failed += failed;
        });
    }
    for (auto& t : threads) t.join();
    f.to = TestClock::now();
    f.cpu = rig.service->CpuTime() - cpu0;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int writes = 500;
    int clients = 16;
    int rate = 10;
    int seconds = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--writes") writes = std::max(1, std::atoi(argv[i + 1]));
        if (arg == "--clients") clients = std::clamp(std::atoi(argv[i + 1]), 1, 32);
        if (arg == "--rate") rate = std::clamp(std::atoi(argv[i + 1]), 1, 1000);
        if (arg == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    }
    const std::string loadBefore = LoadAverage();
    Rig rig;
    if (!rig.Start()) return 1;
    const WriteFigures w = RunWrites(rig, writes);
    if (!w.ok) return 1;
    // The service's CPU while it only polls, for comparison.
    const auto idleCpu0 = rig.service->CpuTime();
    const auto idleFrom = TestClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double idleShare = 100.0 *
                             static_cast<double>((rig.service->CpuTime() - idleCpu0).count()) /
                             Ms(TestClock::now() - idleFrom).count();
    const ReadFigures r = RunReads(rig, clients, rate, seconds);
    const int status = rig.service->Terminate();
    rig.board.Stop();

    // The line while the clients read: every request by board, and any that is no poll.
    const std::vector<WireRequest> wire = ReadRequestLog(rig.requestLog);
    if (wire.empty()) {
        std::fprintf(stderr, "the board logged no requests in %s\n", rig.requestLog.c_str());
        return 1;
    }
    std::map<int, long> perBoard;
    long notPolls = 0;
    for (const WireRequest& q : wire) {
        if (q.at < r.from || q.at >= r.to) continue;
        ++perBoard[q.address];
        if (q.command != 0x10) ++notPolls;
    }
    long onLine = 0;
    for (const auto& [address, count] : perBoard) onLine += count;
    const double window = Ms(r.to - r.from).count();
    // The polls alone: each board once an interval, and one more at the window's edges.
    const long polls = static_cast<long>(window / kPollIntervalMs) * kBoards + kBoards;

    const double p50 = Percentile(w.latencies, 0.5);
    const double p99 = Percentile(w.latencies, 0.99);
    const double readP99 = Percentile(r.latencies, 0.99);
    const double cpuShare = 100.0 * static_cast<double>(r.cpu.count()) / window;
    const bool writesMet = p50 <= 30 && p99 <= 45;
    const bool readsMet = readP99 <= 2 && r.failed == 0;
    const bool cpuMet = cpuShare < 1.0;
    const bool lineMet = notPolls == 0 && onLine <= polls;

    std::printf("| figure | measured | goal | met? |\n|---|---|---|---|\n");
    std::printf(
        "| coil write to its confirmed answer, p50 (%d writes) | %.1f ms | at most 30 ms "
        "| %s |\n",
        writes, p50, p50 <= 30 ? "yes" : "no");
    std::printf("| coil write to its confirmed answer, p99 | %.1f ms | at most 45 ms | %s |\n", p99,
                p99 <= 45 ? "yes" : "no");
    std::printf("| coil write to its confirmed answer, max | %.1f ms | | |\n", Max(w.latencies));
    std::printf(
        "| %d clients reading 32 coils %d times a second for %d s: answer p50 | %.3f ms "
        "| | |\n",
        clients, rate, seconds, Percentile(r.latencies, 0.5));
    std::printf("| reads: answer p99 (%zu reads, %ld failed) | %.3f ms | at most 2 ms | %s |\n",
                r.latencies.size(), r.failed, readP99, readsMet ? "yes" : "no");
    std::printf("| reads: answer max | %.3f ms | | |\n", Max(r.latencies));
    std::printf(
        "| tervoltd CPU while the clients read | %.3f%% of a core (%lld ms) | below 1%% "
        "| %s |\n",
        cpuShare, static_cast<long long>(r.cpu.count()), cpuMet ? "yes" : "no");
    std::printf("| tervoltd CPU polling alone, no client, 5 s | %.3f%% of a core | | |\n",
                idleShare);
    std::printf(
        "| requests on the line meanwhile | %ld (polls due: at most %ld), %ld no poll | "
        "polls only | %s |\n",
        onLine, polls, notPolls, lineMet ? "yes" : "no");
    std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), LoadAverage().c_str());
    std::printf("exit status after SIGTERM: %d\n", status);
    return writesMet && readsMet && cpuMet && lineMet && status == 0 ? 0 : 1;
}
