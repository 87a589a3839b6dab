// tervolt-mqtt-bench: the bridge against a real broker and four simulated boards on one bus at
// the pace of 9600 baud, each polled every 100 ms:
//   - from a `set` published to the confirmed `state` received (p50, p99 over N commands, each
//     at a random moment);
//   - how often each board's state is refreshed, as the wire shows it: the board program logs
//     when each request's last byte arrived, and the intervals between two requests to one
//     board that bring its state back (polls, and commands, whose replies show all 32 relays)
//     are taken while the commands run and while the bridge only polls;
//   - the bridge's CPU while it polls the four boards, and its peak resident memory.
// The broker runs with set_tcp_nodelay, as a broker serving commands should (--default-broker:
// without), and the test's client sends each message at once (TCP_NODELAY), as the bridge does.
// Exit status 0 when every goal is met.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "tests/service/MqttFixture.h"

namespace {

using Ms = std::chrono::duration<double, std::milli>;

long VmHwmKib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double Max(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(
        values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

struct WireRequest {
    TestClock::time_point at;  // when its last byte arrived at the board
    int address;
    int command;
};

// The board program's log: "<microseconds on CLOCK_MONOTONIC> 55 01 10 00 00 00 00 66".
std::vector<WireRequest> ReadRequestLog(const std::string& path) {
    std::vector<WireRequest> requests;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long long us = 0;
        unsigned head = 0, address = 0, command = 0;
        fields >> us >> std::hex >> head >> address >> command;
        if (!fields) continue;
        requests.push_back({TestClock::time_point(std::chrono::microseconds(us)),
                            static_cast<int>(address), static_cast<int>(command)});
    }
    return requests;
}

// Intervals between two requests to one board within [from, to): all status requests (their
// replies bring the whole state), or polls only.
std::map<int, std::vector<double>> Intervals(const std::vector<WireRequest>& requests,
                                             TestClock::time_point from, TestClock::time_point to,
                                             bool pollsOnly) {
    std::map<int, TestClock::time_point> last;
    std::map<int, std::vector<double>> out;
    for (const WireRequest& r : requests) {
        const bool status = r.command >= 0x10 && r.command <= 0x13;
        if (!status || (pollsOnly && r.command != 0x10)) continue;
        if (r.at >= from && r.at < to && last.count(r.address))
            out[r.address].push_back(Ms(r.at - last[r.address]).count());
        last[r.address] = r.at;
    }
    return out;
}

std::vector<double> All(const std::map<int, std::vector<double>>& byBoard) {
    std::vector<double> all;
    for (const auto& [address, values] : byBoard)
        all.insert(all.end(), values.begin(), values.end());
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    int commands = 500;
    int seconds = 60;
    int pollInterval = 100;
    bool defaultBroker = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--default-broker") {
            defaultBroker = true;
            continue;
        }
        if (i + 1 >= argc) break;
        if (arg == "--commands") commands = std::max(1, std::atoi(argv[i + 1]));
        if (arg == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
        if (arg == "--poll-interval") pollInterval = std::max(10, std::atoi(argv[i + 1]));
        ++i;
    }
    const std::string loadBefore = LoadAverage();
    TempDir dir;
    // Mosquitto holds a small packet back until the client acknowledged the one before (Nagle's
    // algorithm, up to 40 ms) unless told not to; --default-broker measures it that way.
    Broker broker(dir, false, defaultBroker ? "" : "set_tcp_nodelay true\n");
    if (!broker.Start()) {
        std::fprintf(stderr, "mosquitto did not start\n");
        return 1;
    }
    const std::string requestLog = dir.Path() + "/requests.log";
    Child board;
    if (!board.Start({TERVOLT_BOARD, "--com", "11", "--line-rate", "--address", "1", "--address",
                      "2", "--address", "3", "--address", "4", "--log-requests", requestLog},
                     {{"XDG_CONFIG_HOME", dir.Path() + "/cfg"}}, dir.Path() + "/board.log", true) ||
        !board.ReadLine(std::chrono::seconds(10))) {
        std::fprintf(stderr, "tervolt-board did not start (does it know --log-requests?)\n");
        return 1;
    }
    BridgeRun bridge(dir,
                     "[serial]\nport = COM11\naddresses = 1, 2, 3, 4\nbus = bench\n"
                     "poll_interval = " +
                         std::to_string(pollInterval) + "\n[mqtt]\nhost = 127.0.0.1\nport = " +
                         std::to_string(broker.Port()) + "\n[log]\nlevel = warning\n");
    if (!bridge.Start()) return 1;
    Probe probe(broker.Port(), "tervolt/bench/1/relay/+/state");
    for (int n = 1; n <= 32; ++n) {
        if (!probe.WaitFor("tervolt/bench/1/relay/" + std::to_string(n) + "/state", "OFF")) {
            std::fprintf(stderr, "the bridge did not publish the states\n%s", bridge.Log().c_str());
            return 1;
        }
    }

    // Each command at a random moment against the polls, each switching a relay of board 1 to
    // its other state, the next after the confirmation of the last.
    std::mt19937 random(1);
    std::uniform_int_distribution<int> pause(0, 99'999);
    std::vector<bool> on(33, false);
    std::vector<double> latencies;
    std::vector<TestClock::time_point> sentAt, stateAt;
    std::vector<int> relays;
    const auto cpuCommands0 = bridge.CpuTime();
    const auto commandsFrom = TestClock::now();
    for (int i = 0; i < commands; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        const int relay = i % 32 + 1;
        on[relay] = !on[relay];
        const std::string base = "tervolt/bench/1/relay/" + std::to_string(relay);
        const auto sent = TestClock::now();
        probe.Publish(base + "/set", on[relay] ? "ON" : "OFF");
        const auto arrived = probe.WaitForArrival(base + "/state", on[relay] ? "ON" : "OFF", sent,
                                                  std::chrono::seconds(5));
        if (!arrived) {
            std::fprintf(stderr, "command %d: no confirmed state within 5 s\n", i);
            return 1;
        }
        latencies.push_back(Ms(*arrived - sent).count());
        sentAt.push_back(sent);
        stateAt.push_back(*arrived);
        relays.push_back(relay);
    }
    const auto commandsTo = TestClock::now();
    const auto cpuCommands = bridge.CpuTime() - cpuCommands0;

    // CPU while the bridge polls the four boards and nothing else happens.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto cpu0 = bridge.CpuTime();
    const auto pollsFrom = TestClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto cpu = bridge.CpuTime() - cpu0;
    const auto pollsTo = TestClock::now();
    const double wall = Ms(pollsTo - pollsFrom).count();
    const double cpuShare = 100.0 * static_cast<double>(cpu.count()) / wall;
    const double cpuCommandsShare =
        100.0 * static_cast<double>(cpuCommands.count()) / Ms(commandsTo - commandsFrom).count();
    const long hwm = VmHwmKib(bridge.Pid());
    const int status = bridge.Terminate();
    board.Stop();

    const std::vector<WireRequest> requests = ReadRequestLog(requestLog);
    const auto refreshedCommands = Intervals(requests, commandsFrom, commandsTo, false);
    const auto refreshedPolling = Intervals(requests, pollsFrom, pollsTo, false);
    const auto pollsCommands = Intervals(requests, commandsFrom, commandsTo, true);
    const std::vector<double> refreshed = All(refreshedCommands);
    const std::vector<double> polling = All(refreshedPolling);
    if (requests.empty()) {
        std::fprintf(stderr, "the board logged no requests in %s\n", requestLog.c_str());
        return 1;
    }

    // Where a command's time goes: from the publish to its frame's last byte at the board
    // (the frame itself takes 8.3 ms of that), and from there to the confirmed state at the
    // client (the reply takes 8.3 ms of that).
    std::vector<double> toBoard, fromBoard;
    for (std::size_t i = 0; i < sentAt.size(); ++i) {
        for (const WireRequest& r : requests) {
            if (r.at >= sentAt[i] && r.address == 1 && (r.command == 0x11 || r.command == 0x12) &&
                r.at <= stateAt[i]) {
                toBoard.push_back(Ms(r.at - sentAt[i]).count());
                fromBoard.push_back(Ms(stateAt[i] - r.at).count());
                break;
            }
        }
    }
    (void)relays;
    // The pace the line kept: the time from one request to the next when they followed each
    // other (the least is a request, its reply and the gap: 20.3 ms).
    std::vector<double> pace;
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const double gap = Ms(requests[i].at - requests[i - 1].at).count();
        if (requests[i].at >= commandsFrom && requests[i].at < commandsTo && gap < 40) {
            pace.push_back(gap);
        }
    }

    const double p50 = Percentile(latencies, 0.50);
    const double p99 = Percentile(latencies, 0.99);
    const double refreshP99 = std::max(Percentile(refreshed, 0.99), Percentile(polling, 0.99));
    const double mib = static_cast<double>(hwm) / 1024.0;
    const bool latencyMet = p50 <= 30 && p99 <= 45;
    const bool refreshMet = refreshP99 <= 120;
    std::printf("| figure | measured | goal | met? |\n|---|---|---|---|\n");
    std::printf("| set to confirmed state, p50 (%d commands) | %.1f ms | at most 30 ms | %s |\n",
                commands, p50, p50 <= 30 ? "yes" : "no");
    std::printf("| set to confirmed state, p99 | %.1f ms | at most 45 ms | %s |\n", p99,
                p99 <= 45 ? "yes" : "no");
    std::printf("| set to confirmed state, max | %.1f ms | | |\n", Max(latencies));
    std::printf(
        "| state refreshed on the wire, p99 of the interval per board, while commands run | "
        "%.1f ms (max %.1f) | at most 120 ms | %s |\n",
        Percentile(refreshed, 0.99), Max(refreshed),
        Percentile(refreshed, 0.99) <= 120 ? "yes" : "no");
    std::printf(
        "| state refreshed on the wire, p99, polling only (%d s) | %.1f ms (max %.1f) | at most "
        "120 ms | %s |\n",
        seconds, Percentile(polling, 0.99), Max(polling),
        Percentile(polling, 0.99) <= 120 ? "yes" : "no");
    for (const auto& [address, values] : refreshedCommands) {
        const auto polls = pollsCommands.find(address);
        std::printf(
            "| board %d while commands run: requests %zu, p50 %.1f, p99 %.1f ms; polls alone "
            "p99 %.1f ms | | |\n",
            address, values.size() + 1, Percentile(values, 0.5), Percentile(values, 0.99),
            polls == pollsCommands.end() ? 0.0 : Percentile(polls->second, 0.99));
    }
    std::printf(
        "| bridge CPU polling 4 boards, %d s | %.3f%% of a core (%lld ms) | below 0.5%% | %s |\n",
        seconds, cpuShare, static_cast<long long>(cpu.count()), cpuShare < 0.5 ? "yes" : "no");
    std::printf("| bridge CPU while the commands run | %.3f%% of a core | | |\n", cpuCommandsShare);
    std::printf("| peak resident memory (VmHWM) | %.1f MiB | at most 10 MiB | %s |\n", mib,
                mib <= 10 ? "yes" : "no");
    std::printf(
        "| of which: publish to the command's last byte at the board, p50 / p99 | %.1f / %.1f ms "
        "| | |\n",
        Percentile(toBoard, 0.5), Percentile(toBoard, 0.99));
    std::printf(
        "| of which: from there to the confirmed state at the client, p50 / p99 | %.1f / %.1f ms "
        "| | |\n",
        Percentile(fromBoard, 0.5), Percentile(fromBoard, 0.99));
    std::printf(
        "| one request to the next when back to back, while commands run, p50 / p99 | %.1f / "
        "%.1f ms (%zu) | | |\n",
        Percentile(pace, 0.5), Percentile(pace, 0.99), pace.size());
    std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), LoadAverage().c_str());
    std::printf("exit status after SIGTERM: %d\n", status);
    return latencyMet && refreshMet && cpuShare < 0.5 && mib <= 10 && status == 0 ? 0 : 1;
}
