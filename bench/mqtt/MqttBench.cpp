// tervoltd-bench: the service against a real broker and four simulated boards on one bus at
// the pace of 9600 baud, each polled every 100 ms.
//
// Latency (the default):
//   - from a `set` published to the confirmed `state` received (p50, p99 over N commands, each
//     at a random moment);
//   - how often each board's state is refreshed, as the wire shows it: the board program logs
//     when each request's last byte arrived, and the intervals between two requests to one
//     board that bring its state back (polls, and commands, whose replies show all 32 relays)
//     are taken while the commands run and while the service only polls;
//   - the service's CPU while it polls the four boards, and its peak resident memory.
//
// Flood (--flood): the same client keeps board 1's queue full and nothing else is asked; the
// figures are the longest each board's state went without a refresh on the wire (at most
// max_state_age + 50 ms) and the share of the line's command rate the flood kept (at least
// 85%).
//
// Fairness (--fairness): one client keeps board 1's queue full of plain commands (no response
// topic, so they all wait in one queue) while a second client switches board 2 at random
// moments with MQTT 5 requests that carry a response topic, so each is a source of its own;
// the figure is that client's time from the publish to its answer with "ok": true.
//
// The broker runs with set_tcp_nodelay, as a broker serving commands should (--default-broker:
// without), and the test's clients send each message at once (TCP_NODELAY), as the service
// does. Exit status 0 when every goal is met.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "bench/support/BenchFigures.h"
#include "tests/service/MqttFixture.h"

namespace {

using Ms = std::chrono::duration<double, std::milli>;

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

// The broker, the four boards on one simulated line and the service, started and waited for.
struct Rig {
    TempDir dir;
    std::unique_ptr<Broker> broker;
    Child board;
    std::unique_ptr<BridgeRun> service;
    std::string requestLog;

    bool Start(bool defaultBroker, int pollInterval) {
        // Mosquitto holds a small packet back until the client acknowledged the one before
        // (Nagle's algorithm, up to 40 ms) unless told not to; --default-broker measures it so.
        broker =
            std::make_unique<Broker>(dir, false, defaultBroker ? "" : "set_tcp_nodelay true\n");
        if (!broker->Start()) {
            std::fprintf(stderr, "mosquitto did not start\n");
            return false;
        }
        requestLog = dir.Path() + "/requests.log";
        if (!StartFourBoards(board, dir, requestLog)) return false;
        service = std::make_unique<BridgeRun>(
            dir,
            "[serial]\nport = COM11\naddresses = 1, 2, 3, 4\nbus = bench\n"
            "poll_interval = " +
                std::to_string(pollInterval) + "\n[mqtt]\nhost = 127.0.0.1\nport = " +
                std::to_string(broker->Port()) + "\n[log]\nlevel = warning\n");
        if (!service->Start()) {
            std::fprintf(stderr, "tervoltd did not start\n");
            return false;
        }
        Probe probe(broker->Port(), "tervolt/bench/+/relay/+/state");
        for (int address = 1; address <= 4; ++address) {
            for (int n = 1; n <= 32; ++n) {
                const std::string topic = "tervolt/bench/" + std::to_string(address) + "/relay/" +
                                          std::to_string(n) + "/state";
                if (!probe.WaitFor(topic, "OFF")) {
                    std::fprintf(stderr, "the service did not publish the states\n%s",
                                 service->Log().c_str());
                    return false;
                }
            }
        }
        return true;
    }
};

// The latency run: commands one after another, then polling alone.
int RunLatency(Rig& rig, int commands, int seconds) {
    const std::string loadBefore = LoadAverage();
    BridgeRun& service = *rig.service;
    Probe probe(rig.broker->Port(), "tervolt/bench/1/relay/+/state");
    if (!probe.Connected()) {
        std::fprintf(stderr, "the client did not connect to the broker\n");
        return 1;
    }

    // Each command at a random moment against the polls, each switching a relay of board 1 to
    // its other state, the next after the confirmation of the last.
    std::mt19937 random(1);
    std::uniform_int_distribution<int> pause(0, 99'999);
    std::vector<bool> on(33, false);
    std::vector<double> latencies;
    std::vector<TestClock::time_point> sentAt, stateAt;
    const auto cpuCommands0 = service.CpuTime();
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
    }
    const auto commandsTo = TestClock::now();
    const auto cpuCommands = service.CpuTime() - cpuCommands0;

    // CPU while the service polls the four boards and nothing else happens.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto cpu0 = service.CpuTime();
    const auto pollsFrom = TestClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto cpu = service.CpuTime() - cpu0;
    const auto pollsTo = TestClock::now();
    const double wall = Ms(pollsTo - pollsFrom).count();
    const double cpuShare = 100.0 * static_cast<double>(cpu.count()) / wall;
    const double cpuCommandsShare =
        100.0 * static_cast<double>(cpuCommands.count()) / Ms(commandsTo - commandsFrom).count();
    const long hwm = StatusKib(service.Pid(), "VmHWM");
    const int status = service.Terminate();
    rig.board.Stop();
    const std::vector<WireRequest> requests = ReadRequestLog(rig.requestLog);
    const auto refreshedCommands = Intervals(requests, commandsFrom, commandsTo, false);
    const auto refreshedPolling = Intervals(requests, pollsFrom, pollsTo, false);
    const auto pollsCommands = Intervals(requests, commandsFrom, commandsTo, true);
    const std::vector<double> refreshed = All(refreshedCommands);
    const std::vector<double> polling = All(refreshedPolling);
    if (requests.empty()) {
        std::fprintf(stderr, "the board logged no requests in %s\n", rig.requestLog.c_str());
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
        "| tervoltd CPU polling 4 boards, %d s | %.3f%% of a core (%lld ms) | below 0.5%% | %s |\n",
        seconds, cpuShare, static_cast<long long>(cpu.count()), cpuShare < 0.5 ? "yes" : "no");
    std::printf("| tervoltd CPU while the commands run | %.3f%% of a core | | |\n",
                cpuCommandsShare);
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

// Keeps board 1's queue full of plain commands: it publishes the next as soon as fewer than
// `target` of its own are unconfirmed. Each command switches a relay to its other state, so
// every one that runs brings exactly one new board state; none is refused while the target
// stays below the service's 64 per source, so the count stays exact.
class Flooder {
public:
    Flooder(int port, int target) : m_target(target), m_states(port, "tervolt/bench/1/state") {}
    ~Flooder() { Stop(); }

    // Waits for the retained state, then starts; false when the state did not come.
    bool Start() {
        if (!m_states.Connected() || !m_states.WaitForCount(1, std::chrono::seconds(10)))
            return false;
        m_base = m_states.Count();
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    long Sent() const { return m_sent; }
    long Confirmed() { return static_cast<long>(m_states.Count() - m_base); }
    long Unconfirmed() { return m_sent - Confirmed(); }
    // Waits until the queue is as full as it is kept.
    bool WaitFull(std::chrono::milliseconds timeout) {
        return WaitUntil([&] { return Unconfirmed() >= m_target; }, timeout);
    }

private:
    void Run() {
        while (!m_stop) {
            const long confirmed = Confirmed();
            if (m_sent - confirmed >= m_target) {
                // Full: the next goes when one of its own is done.
                m_states.WaitForCount(m_base + static_cast<std::size_t>(confirmed) + 1,
                                      std::chrono::milliseconds(100));
                continue;
            }
            const long i = m_sent;
            const int relay = static_cast<int>(i % 32) + 1;
            const bool on = (i / 32) % 2 == 0;
            m_states.Publish("tervolt/bench/1/relay/" + std::to_string(relay) + "/set",
                             on ? "ON" : "OFF");
            ++m_sent;
        }
    }

    const int m_target;
    Probe m_states;
    std::size_t m_base = 0;
    std::atomic<long> m_sent{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Counts the service's refusals in its log: "(N refused since start)".
long RefusedSinceStart(const std::string& log) {
    long most = 0;
    const std::string mark = " refused since start)";
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        std::size_t from = at;
        while (from > 0 && std::isdigit(static_cast<unsigned char>(log[from - 1]))) --from;
        if (from < at) most = std::max(most, std::stol(log.substr(from, at - from)));
    }
    return most;
}

// The fairness run: board 1's queue kept full by one client, requests to board 2 from another.
int RunFairness(Rig& rig, int requests, int target) {
    const std::string loadBefore = LoadAverage();
    BridgeRun& service = *rig.service;
    const std::string responseTopic = "tervolt/bench/response/fairness";
    V5Client asker(rig.broker->Port());
    if (!asker.Ok()) {
        std::fprintf(stderr, "the MQTT 5 client did not connect to the broker\n");
        return 1;
    }
    asker.Subscribe(responseTopic);
    Flooder flooder(rig.broker->Port(), target);
    if (!flooder.Start() || !flooder.WaitFull(std::chrono::seconds(10))) {
        std::fprintf(stderr, "board 1's queue did not fill (%ld unconfirmed)\n%s",
                     flooder.Unconfirmed(), service.Log().c_str());
        return 1;
    }

    std::mt19937 random(1);
    std::uniform_int_distribution<int> pause(0, 100);
    std::uniform_int_distribution<int> relays(1, 32);
    std::vector<bool> on(33, false);
    std::vector<double> latencies;
    std::vector<long> waitingAtSend;
    std::vector<TestClock::time_point> sentAt;
    const long confirmed0 = flooder.Confirmed();
    const auto cpu0 = service.CpuTime();
    const auto from = TestClock::now();
    for (int i = 0; i < requests; ++i) {
        // A random moment: the connection is served meanwhile, so nothing is left unread.
        asker.Serve(std::chrono::milliseconds(pause(random)), [] { return false; });
        asker.m_answers.clear();
        const int relay = relays(random);
        on[relay] = !on[relay];
        const std::string correlation = "fair-" + std::to_string(i);
        waitingAtSend.push_back(flooder.Unconfirmed());
        const auto sent = TestClock::now();
        asker.Request("tervolt/bench/2/relay/" + std::to_string(relay) + "/set",
                      on[relay] ? "ON" : "OFF", responseTopic, correlation);
        asker.Serve(std::chrono::seconds(5), [&] { return asker.AnswersWith(correlation) > 0; });
        const auto answer =
            std::find_if(asker.m_answers.begin(), asker.m_answers.end(),
                         [&](const V5Client::Answer& a) { return a.correlation == correlation; });
        if (answer == asker.m_answers.end()) {
            std::fprintf(stderr, "request %d: no answer within 5 s\n", i);
            return 1;
        }
        const auto json = nlohmann::json::parse(answer->payload, nullptr, false);
        if (json.is_discarded() || !json.contains("ok") || json["ok"] != true) {
            std::fprintf(stderr, "request %d: answered %s\n", i, answer->payload.c_str());
            return 1;
        }
        latencies.push_back(Ms(answer->at - sent).count());
        sentAt.push_back(sent);
    }
    const auto to = TestClock::now();
    const auto cpu = service.CpuTime() - cpu0;
    const long flooded = flooder.Confirmed() - confirmed0;
    flooder.Stop();
    const long hwm = StatusKib(service.Pid(), "VmHWM");
    const int status = service.Terminate();
    rig.board.Stop();
    const long refused = RefusedSinceStart(service.Log());

    // Off the wire: how many of board 1's requests (and others': polls) reached the boards
    // after a request was published and before its own frame did, and how long until it did.
    const std::vector<WireRequest> wire = ReadRequestLog(rig.requestLog);
    std::vector<double> ahead, polls, toBoard;
    for (std::size_t i = 0; i < sentAt.size(); ++i) {
        int before = 0, others = 0;
        for (const WireRequest& r : wire) {
            if (r.at < sentAt[i]) continue;
            if (r.address == 2 && (r.command == 0x11 || r.command == 0x12)) {
                ahead.push_back(before);
                polls.push_back(others);
                toBoard.push_back(Ms(r.at - sentAt[i]).count());
                break;
            }
            if (r.address == 1)
                ++before;
            else
                ++others;
        }
    }

    const double wall = Ms(to - from).count();
    std::vector<double> waiting(waitingAtSend.begin(), waitingAtSend.end());
    const double p50 = Percentile(latencies, 0.50);
    const double p99 = Percentile(latencies, 0.99);
    std::printf("| figure | measured | goal | met? |\n|---|---|---|---|\n");
    std::printf(
        "| request to board 2 to its answer, p50 (%d requests, each with a response topic) | "
        "%.1f ms | | |\n",
        requests, p50);
    std::printf("| request to its answer, p99 | %.1f ms | at most 60 ms | %s |\n", p99,
                p99 <= 60 ? "yes" : "no");
    std::printf("| request to its answer, max | %.1f ms | | |\n", Max(latencies));
    std::printf(
        "| board 1's plain commands unconfirmed when a request went, min / p50 | %.0f / %.0f "
        "(kept at %d) | | |\n",
        waiting.empty() ? 0.0 : *std::min_element(waiting.begin(), waiting.end()),
        Percentile(waiting, 0.5), target);
    std::printf("| board 1's plain commands run meanwhile | %ld in %.1f s (%.1f a second) | | |\n",
                flooded, wall / 1000, 1000.0 * static_cast<double>(flooded) / wall);
    std::printf(
        "| of which: publish to the request's last byte at board 2, p50 / p99 | %.1f / %.1f ms "
        "| | |\n",
        Percentile(toBoard, 0.5), Percentile(toBoard, 0.99));
    std::printf(
        "| board 1's requests that reached the board between a request's publish and its own "
        "frame, min / p50 / max | %.0f / %.0f / %.0f | | |\n",
        ahead.empty() ? 0.0 : *std::min_element(ahead.begin(), ahead.end()), Percentile(ahead, 0.5),
        Max(ahead));
    std::printf(
        "| other boards' requests (polls) that reached them meanwhile, min / p50 / max | %.0f / "
        "%.0f / %.0f | | |\n",
        polls.empty() ? 0.0 : *std::min_element(polls.begin(), polls.end()), Percentile(polls, 0.5),
        Max(polls));
    std::printf("| commands the service refused | %ld | | |\n", refused);
    std::printf("| tervoltd CPU meanwhile | %.3f%% of a core | | |\n",
                100.0 * static_cast<double>(cpu.count()) / wall);
    std::printf("| peak resident memory (VmHWM) | %.1f MiB | | |\n",
                static_cast<double>(hwm) / 1024.0);
    std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), LoadAverage().c_str());
    std::printf("exit status after SIGTERM: %d\n", status);
    return p99 <= 60 && status == 0 ? 0 : 1;
}

// The flood run: board 1's queue kept full by one client and nothing else asked, for `seconds`.
// Each board's state must still be refreshed at least once per max_state_age (the service's
// default, 1000 ms), and the flood keep most of the line.
int RunFlood(Rig& rig, int seconds, int target) {
    constexpr double kMaxStateAgeMs = 1000;
    // A command back to back with the last: its request, its reply and the quiet gap.
    constexpr double kExchangeMs = 2 * 8 * 1.0416667 + 3.5 * 1.0416667;
    const std::string loadBefore = LoadAverage();
    BridgeRun& service = *rig.service;
    Flooder flooder(rig.broker->Port(), target);
    if (!flooder.Start() || !flooder.WaitFull(std::chrono::seconds(10))) {
        std::fprintf(stderr, "board 1's queue did not fill (%ld unconfirmed)\n%s",
                     flooder.Unconfirmed(), service.Log().c_str());
        return 1;
    }
    // Past the start, when the queue had just filled.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long confirmed0 = flooder.Confirmed();
    const auto cpu0 = service.CpuTime();
    const auto from = TestClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto to = TestClock::now();
    const long flooded = flooder.Confirmed() - confirmed0;
    const long waiting = flooder.Unconfirmed();
    const auto cpu = service.CpuTime() - cpu0;
    flooder.Stop();
    const int status = service.Terminate();
    rig.board.Stop();
    const long refused = RefusedSinceStart(service.Log());

    const std::vector<WireRequest> wire = ReadRequestLog(rig.requestLog);
    // The oldest each board's state grew, read off the wire: the time from one request whose
    // reply brings its state back (a poll, or a command: its reply shows all 32 relays) to the
    // next; each reply follows its request by the same time.
    const auto refreshed = Intervals(wire, from, to, false);
    std::map<int, long> polls, commands;
    for (const WireRequest& r : wire) {
        if (r.at < from || r.at >= to) continue;
        if (r.command == 0x10) ++polls[r.address];
        if (r.command >= 0x11 && r.command <= 0x13) ++commands[r.address];
    }
    const double wall = Ms(to - from).count();
    const double rate = 1000.0 * static_cast<double>(flooded) / wall;
    const double lineRate = 1000.0 / kExchangeMs;
    double oldest = 0;
    std::printf("| figure | measured | goal | met? |\n|---|---|---|---|\n");
    for (int address = 1; address <= 4; ++address) {
        const auto found = refreshed.find(address);
        const std::vector<double> values =
            found == refreshed.end() ? std::vector<double>{} : found->second;
        // A board never refreshed in the window is as old as the window.
        const double most = values.empty() ? wall : Max(values);
        oldest = std::max(oldest, most);
        std::printf(
            "| board %d: state refreshed on the wire, max (p50) of %zu intervals; polls %.1f a "
            "second | %.1f ms (%.1f) | at most %.0f ms | %s |\n",
            address, values.size(), 1000.0 * static_cast<double>(polls[address]) / wall, most,
            Percentile(values, 0.5), kMaxStateAgeMs + 50,
            most <= kMaxStateAgeMs + 50 ? "yes" : "no");
    }
    std::printf(
        "| board 1's commands confirmed, a second (%ld in %.1f s; on the wire %.1f a second) | "
        "%.1f (%.1f%% of the line's %.1f) | at least 85%% | %s |\n",
        flooded, wall / 1000, 1000.0 * static_cast<double>(commands[1]) / wall, rate,
        100.0 * rate / lineRate, lineRate, rate >= 0.85 * lineRate ? "yes" : "no");
    std::printf("| board 1's commands unconfirmed at the end (kept at %d) | %ld | | |\n", target,
                waiting);
    std::printf("| commands the service refused | %ld | | |\n", refused);
    std::printf("| tervoltd CPU meanwhile | %.3f%% of a core | | |\n",
                100.0 * static_cast<double>(cpu.count()) / wall);
    std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), LoadAverage().c_str());
    std::printf("exit status after SIGTERM: %d\n", status);
    return oldest <= kMaxStateAgeMs + 50 && rate >= 0.85 * lineRate && status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int commands = 500;
    int seconds = 60;
    int pollInterval = 100;
    int requests = 200;
    int queued = 48;
    bool defaultBroker = false;
    bool fairness = false;
    bool flood = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--default-broker") {
            defaultBroker = true;
            continue;
        }
        if (arg == "--fairness") {
            fairness = true;
            continue;
        }
        if (arg == "--flood") {
            flood = true;
            continue;
        }
        if (i + 1 >= argc) break;
        if (arg == "--commands") commands = std::max(1, std::atoi(argv[i + 1]));
        if (arg == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
        if (arg == "--poll-interval") pollInterval = std::max(10, std::atoi(argv[i + 1]));
        if (arg == "--requests") requests = std::max(1, std::atoi(argv[i + 1]));
        // Below the service's 64 per source: refused commands would make the count inexact.
        if (arg == "--queued") queued = std::clamp(std::atoi(argv[i + 1]), 1, 63);
        ++i;
    }
    Rig rig;
    if (!rig.Start(defaultBroker, pollInterval)) return 1;
    if (flood) return RunFlood(rig, seconds, queued);
    return fairness ? RunFairness(rig, requests, queued) : RunLatency(rig, commands, seconds);
}
