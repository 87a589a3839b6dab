#pragma once
// What the service's benchmarks share: percentiles, the machine's load, and the simulated
// board's log of the requests that reached it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/service/MqttFixture.h"

inline std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

inline double Max(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

inline double Percentile(std::vector<double> values, double p) {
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
inline std::vector<WireRequest> ReadRequestLog(const std::string& path) {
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

// `tervolt-board --line-rate` with boards 1 to 4 as COM11, logging each request that reaches
// it to `requestLog`; false, said on stderr, when it does not start.
inline bool StartFourBoards(Child& board, const TempDir& dir, const std::string& requestLog) {
    if (board.Start({TERVOLT_BOARD, "--com", "11", "--line-rate", "--address", "1", "--address",
                     "2", "--address", "3", "--address", "4", "--log-requests", requestLog},
                    {{"XDG_CONFIG_HOME", dir.Path() + "/cfg"}}, dir.Path() + "/board.log", true) &&
        board.ReadLine(std::chrono::seconds(10)))
        return true;
    std::fprintf(stderr, "tervolt-board did not start (does it know --log-requests?)\n");
    return false;
}
