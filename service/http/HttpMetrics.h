#pragma once
// /metrics: the core's counters and the faces' clients in Prometheus's text format (0.0.4).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "service/core/BusCore.h"

struct MetricsInput {
    std::string bus;
    CoreCounters counters;
    std::vector<std::pair<std::uint8_t, bool>> online;  // each board: answers now
    bool lineUp = false;
    std::size_t queueDepth = 0;                  // commands waiting in the core
    std::map<std::string, std::size_t> clients;  // by face: "http", "modbus", "mqtt"
};

// tervoltd_exchanges_total, tervoltd_replies_total, tervoltd_timeouts_total,
// tervoltd_garbled_replies_total, tervoltd_commands_total{source,outcome},
// tervoltd_command_latency_seconds (histogram), tervoltd_board_online{address},
// tervoltd_boards_online, tervoltd_line_up, tervoltd_queue_depth, tervoltd_clients{face};
// every series also labelled bus="...". Label values escaped as the format asks.
std::string FormatMetrics(const MetricsInput& input);
