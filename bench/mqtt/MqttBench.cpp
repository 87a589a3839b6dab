// tervolt-mqtt-bench: from a `set` published to the confirmed `state` received (p50, p99 over
// N commands), the bridge's CPU while it polls four boards, and its peak resident memory.
// The simulated board runs with --line-rate, so every byte takes its 9600-baud time.
// Exit status 0 when every goal is met.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "tests/mqtt/MqttFixture.h"

namespace {

long VmHwmKib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(
        values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    int commands = 500;
    int seconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--commands") commands = std::max(1, std::atoi(argv[i + 1]));
        if (arg == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    }
    TempDir dir;
    Broker broker(dir);
    if (!broker.Start()) {
        std::fprintf(stderr, "mosquitto did not start\n");
        return 1;
    }
    Child board;
    if (!board.Start({TERVOLT_BOARD, "--com", "11", "--line-rate", "--address", "1", "--address",
                      "2", "--address", "3", "--address", "4"},
                     {{"XDG_CONFIG_HOME", dir.Path() + "/cfg"}}, dir.Path() + "/board.log", true) ||
        !board.ReadLine(std::chrono::seconds(10))) {
        std::fprintf(stderr, "tervolt-board did not start (does it know --line-rate?)\n");
        return 1;
    }
    BridgeRun bridge(dir,
                     "[serial]\nport = COM11\naddresses = 1, 2, 3, 4\nbus = bench\n"
                     "[mqtt]\nhost = 127.0.0.1\nport = " +
                         std::to_string(broker.Port()) + "\n[log]\nlevel = warning\n");
    if (!bridge.Start()) return 1;
    Probe probe(broker.Port(), "tervolt/bench/1/relay/+/state");
    for (int n = 1; n <= 32; ++n) {
        if (!probe.WaitFor("tervolt/bench/1/relay/" + std::to_string(n) + "/state", "OFF")) {
            std::fprintf(stderr, "the bridge did not publish the states\n%s", bridge.Log().c_str());
            return 1;
        }
    }

    // Commands at random moments within the tick, each switching a relay to its other state.
    std::mt19937 random(1);
    std::uniform_int_distribution<int> phase(0, 99);
    std::vector<bool> on(33, false);
    std::vector<double> latencies;
    for (int i = 0; i < commands; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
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
        latencies.push_back(std::chrono::duration<double, std::milli>(*arrived - sent).count());
    }

    // CPU while the bridge polls the four boards and nothing else happens.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto cpu0 = bridge.CpuTime();
    const auto wall0 = TestClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto cpu = bridge.CpuTime() - cpu0;
    const double wall = std::chrono::duration<double, std::milli>(TestClock::now() - wall0).count();
    const double cpuShare = 100.0 * static_cast<double>(cpu.count()) / wall;
    const long hwm = VmHwmKib(bridge.Pid());
    const int status = bridge.Terminate();

    const double p50 = Percentile(latencies, 0.50);
    const double p99 = Percentile(latencies, 0.99);
    const double mib = static_cast<double>(hwm) / 1024.0;
    std::printf("| figure | measured | goal | met? |\n|---|---|---|---|\n");
    std::printf("| set to confirmed state, p50 (%d commands) | %.1f ms | | |\n", commands, p50);
    std::printf("| set to confirmed state, p99 | %.1f ms | at most 300 ms | %s |\n", p99,
                p99 <= 300 ? "yes" : "no");
    std::printf(
        "| bridge CPU polling 4 boards, %d s | %.3f%% of a core (%lld ms) | below 0.5%% | %s |\n",
        seconds, cpuShare, static_cast<long long>(cpu.count()), cpuShare < 0.5 ? "yes" : "no");
    std::printf("| peak resident memory (VmHWM) | %.1f MiB | at most 10 MiB | %s |\n", mib,
                mib <= 10 ? "yes" : "no");
    std::printf("exit status after SIGTERM: %d\n", status);
    return p99 <= 300 && cpuShare < 0.5 && mib <= 10 && status == 0 ? 0 : 1;
}
