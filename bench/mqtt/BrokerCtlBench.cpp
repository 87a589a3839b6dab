// tervolt-broker-ctl-bench: one-shot `tervoltctl --broker ... on N` as a whole process, through a
// real mosquitto and the service, against one-shot `tervoltctl -p ... on N` on the same board
// while the port is free. The board keeps the pace of a 9600-baud line. Prints the figures;
// exit status 0 when both goals are met (p50 at most twice the direct one, p99 at most 60 ms).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/ctl/Program.h"
#include "tests/service/MqttFixture.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// `runs` one-shot switchings of relay 1, on and off in turn, each a whole process.
bool Measure(const std::vector<std::string>& route, int runs, std::vector<double>& ms) {
    for (int i = 0; i < runs; ++i) {
        std::vector<std::string> args = route;
        args.push_back(i % 2 == 0 ? "on" : "off");
        args.push_back("1");
        const auto start = Clock::now();
        Program p(TERVOLTCTL, args);
        const int status = p.Wait(10s);
        ms.push_back(Ms(Clock::now() - start));
        if (status != 0) {
            std::fprintf(stderr, "tervolt-broker-ctl-bench: run %d (%s): status %d: %s", i,
                         route.front().c_str(), status, p.err.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 201;
    TempDir dir;
    ::setenv("XDG_CONFIG_HOME", (dir.Path() + "/cfg").c_str(), 1);
    std::filesystem::create_directories(dir.Path() + "/run");
    ::setenv("RUNTIME_DIRECTORY", (dir.Path() + "/run").c_str(), 1);

    Broker broker(dir);
    if (!broker.Start()) {
        std::fprintf(stderr, "tervolt-broker-ctl-bench: mosquitto did not start\n");
        return 1;
    }
    Program board(TERVOLT_BOARD, {"--com", "12", "--line-rate", "--turnaround", "0"});
    if (!board.ReadUntil([](const std::string& o) { return o.find('\n') != std::string::npos; },
                         10s)) {
        std::fprintf(stderr, "tervolt-broker-ctl-bench: the board did not start: %s\n",
                     board.err.c_str());
        return 1;
    }
    const std::string load = LoadAverage();

    // The port free: tervoltctl owns the line for each run.
    std::vector<double> direct;
    if (!Measure({"-p", "COM12"}, runs, direct)) return 1;

    // The service holds the port; tervoltctl goes through the broker.
    BridgeRun service(dir,
                      "[serial]\nport = COM12\naddresses = 1\nbus = bench\n[mqtt]\nhost = "
                      "127.0.0.1\nport = " +
                          std::to_string(broker.Port()) + "\n[homeassistant]\ndiscovery = off\n");
    if (!service.Start() || !service.WaitForLog("board 1 answers")) {
        std::fprintf(stderr, "tervolt-broker-ctl-bench: the service did not start: %s\n",
                     service.Log().c_str());
        return 1;
    }
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.Port()) + "/tervolt/bench";
    std::vector<double> through;
    if (!Measure({"--broker", url}, runs, through)) return 1;
    service.Terminate();
    board.Signal(SIGTERM);
    board.Wait(5s);

    const double d50 = Percentile(direct, 0.5), d99 = Percentile(direct, 0.99);
    const double b50 = Percentile(through, 0.5), b99 = Percentile(through, 0.99);
    std::printf("| one-shot `tervoltctl ... on 1` / `off 1`, %d runs each | p50 | p99 |\n", runs);
    std::printf("|---|---|---|\n");
    std::printf("| `-p COM12`, the port free | %.1f ms | %.1f ms |\n", d50, d99);
    std::printf("| `--broker %s`, through the service | %.1f ms | %.1f ms |\n", "mqtt://.../bench",
                b50, b99);
    std::printf("| goal | at most %.1f ms (2x direct) | at most 60 ms |\n", 2 * d50);
    std::printf("load average at the start: %s; at the end: %s\n", load.c_str(),
                LoadAverage().c_str());
    return b50 <= 2 * d50 && b99 <= 60 ? 0 : 3;
}
