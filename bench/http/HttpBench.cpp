// tervoltd-http-bench: the service's HTTP face against four simulated boards on one bus at the
// pace of 9600 baud, each polled every 100 ms.
//
// Latency (the default): `PUT /api/boards/{a}/relays/{n}/value` to its confirmed answer (p50,
// p99 over N commands, each at a random moment against the polls, boards and relays in turn so
// that each really switches). In the same run the service also has its MQTT face on a real
// broker, and a reader of /api/events (a thread of its own) and an MQTT client (libmosquitto's
// thread) each take the arrival time of every change: the figure is the event's arrival less
// the MQTT state message's, change by change, matched by board and bitmap.
//
// The page (--page): page_load.py opens the built-in page in headless Chromium over and over
// and takes the time from navigation to all 32 tiles showing a confirmed state.
//
// Streams (--streams N): N clients of /api/events connected and idle; the service's resident
// memory, and its CPU over the same time with and without them (in turns).
//
// Exit status 0 when every goal of the mode is met.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchFigures.h"
#include "tests/service/MqttFixture.h"
#include "tests/service/http/HttpServiceFixture.h"

namespace {

using Ms = std::chrono::duration<double, std::milli>;
using nlohmann::json;
constexpr int kBoards = 4;

double Mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// The time all the process's threads spent on a CPU, and how often one was put on a CPU
// (/proc/PID/task/*/schedstat). Exact: utime and stime count 10 ms ticks by sampling, which
// over a few seconds of a process that runs in short bursts is off by several ticks.
struct CpuUse {
    Ms cpu{0};
    long long runs = 0;
    CpuUse operator-(const CpuUse& o) const { return {cpu - o.cpu, runs - o.runs}; }
    CpuUse& operator+=(const CpuUse& o) {
        cpu += o.cpu;
        runs += o.runs;
        return *this;
    }
};

CpuUse CpuUseOf(pid_t pid) {
    CpuUse use;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        long long ns = 0, waited = 0, runs = 0;
        if (in >> ns >> waited >> runs) {
            use.cpu += std::chrono::nanoseconds(ns);
            use.runs += runs;
        }
    }
    return use;
}

double Share(Ms cpu, TestClock::duration wall) { return 100.0 * cpu.count() / Ms(wall).count(); }

const char* Met(bool met) { return met ? "yes" : "no"; }

std::string ValuePath(int address, int relay) {
    return "/api/boards/" + std::to_string(address) + "/relays/" + std::to_string(relay) + "/value";
}

// The boards on one simulated line and the service with its HTTP face (and with --mqtt its
// MQTT face on a broker of its own), started and waited for until every board answered.
struct Rig {
    TempDir dir;
    std::unique_ptr<Broker> broker;
    Child board;
    std::unique_ptr<BridgeRun> service;
    std::string requestLog;
    int port = 0;

    bool Start(bool withMqtt) {
        std::string mqtt;
        if (withMqtt) {
            // Without it mosquitto holds a small packet back until the last was acknowledged
            // (Nagle), which would be measured as the MQTT side's delay.
            broker = std::make_unique<Broker>(dir, false, "set_tcp_nodelay true\n");
            if (!broker->Start()) {
                std::fprintf(stderr, "mosquitto did not start\n");
                return false;
            }
            mqtt = "[mqtt]\nhost = 127.0.0.1\nport = " + std::to_string(broker->Port()) + "\n";
        }
        requestLog = dir.Path() + "/requests.log";
        if (!StartFourBoards(board, dir, requestLog)) return false;
        port = FreeTcpPort();
        service = std::make_unique<BridgeRun>(
            dir,
            "[serial]\nport = COM11\naddresses = 1, 2, 3, 4\nbus = bench\n"
            "poll_interval = 100\n[http]\nlisten = 127.0.0.1:" +
                std::to_string(port) + "\n" + mqtt + "[log]\nlevel = warning\n");
        if (!service->Start()) {
            std::fprintf(stderr, "tervoltd did not start\n");
            return false;
        }
        if (!WaitUntil([&] { return AllKnown(); }, std::chrono::seconds(10))) {
            std::fprintf(stderr,
                         "GET /api/boards did not show the states of boards 1 to 4 within 10 s\n"
                         "service log:\n%s",
                         service->Log().c_str());
            return false;
        }
        return true;
    }

    // Whether /api/boards shows every board online with its relays.
    bool AllKnown() const {
        const HttpReply reply = Http(port, "GET", "/api/boards");
        if (reply.status != 200) return false;
        const json body = json::parse(reply.body, nullptr, false);
        if (!body.is_object() || !body.contains("boards") || !body["boards"].is_array() ||
            body["boards"].size() != kBoards)
            return false;
        return std::all_of(body["boards"].begin(), body["boards"].end(), [](const json& b) {
            return b.value("online", json()) == true && b.contains("relays") &&
                   b["relays"].is_array();
        });
    }
};

// One change of a board's relays as a client saw it arrive.
struct Change {
    TestClock::time_point at;
    int address = 0;
    std::uint32_t bitmap = 0;
};

// A client of /api/events read in a thread of its own, which takes the time of each `state`
// event as soon as it is read off the socket; the data is decoded later.
class EventTimes {
public:
    explicit EventTimes(int port) : m_reader(port) {}
    ~EventTimes() { Stop(); }
    // Waits for the snapshot, then reads on in the thread; false when no snapshot came.
    bool Start() {
        if (!m_reader.NextNamed("snapshot")) return false;
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::size_t Count() {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }
    bool Closed() const { return m_closed; }
    // The changes, and how many events could not be read as one.
    std::vector<Change> Changes(int& unreadable) {
        std::lock_guard lock(m_mutex);
        std::vector<Change> changes;
        unreadable = 0;
        for (const auto& [at, data] : m_events) {
            const json body = json::parse(data, nullptr, false);
            if (!body.is_object() || !body.contains("address") || !body.contains("bitmap") ||
                !body["address"].is_number_integer() || !body["bitmap"].is_string()) {
                ++unreadable;
                continue;
            }
            changes.push_back({at, body["address"].get<int>(),
                               static_cast<std::uint32_t>(
                                   std::stoul(body["bitmap"].get<std::string>(), nullptr, 16))});
        }
        return changes;
    }

private:
    void Run() {
        while (!m_stop) {
            std::optional<EventReader::Event> event = m_reader.Next(std::chrono::milliseconds(100));
            const auto at = TestClock::now();
            if (!event) {
                if (m_reader.Closed()) {
                    m_closed = true;
                    return;
                }
                continue;
            }
            if (event->name != "state") continue;
            std::lock_guard lock(m_mutex);
            m_events.emplace_back(at, std::move(event->data));
        }
    }

    EventReader m_reader;
    std::mutex m_mutex;
    std::vector<std::pair<TestClock::time_point, std::string>> m_events;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_closed{false};
    std::thread m_thread;
};

// The state messages `tervolt/bench/<a>/state` that came after `from` (not the retained ones).
std::vector<Change> MqttChanges(Probe& probe, TestClock::time_point from, int& unreadable) {
    std::vector<Change> changes;
    unreadable = 0;
    for (const Probe::Message& m : probe.Messages()) {
        if (m.retain || m.at < from) continue;
        const std::string prefix = "tervolt/bench/";
        const json body = json::parse(m.payload, nullptr, false);
        if (m.topic.rfind(prefix, 0) != 0 || !body.is_object() || !body.contains("bitmap") ||
            !body["bitmap"].is_number_unsigned()) {
            ++unreadable;
            continue;
        }
        changes.push_back({m.at, std::atoi(m.topic.c_str() + prefix.size()),
                           body["bitmap"].get<std::uint32_t>()});
    }
    return changes;
}

// Each MQTT change with the event of the same board and bitmap nearest to it in time (a
// bitmap comes back only after many commands, far more than a second later).
std::vector<double> EventLessMqtt(const std::vector<Change>& mqtt,
                                  const std::vector<Change>& events) {
    std::vector<bool> used(events.size(), false);
    std::vector<double> differences;
    for (const Change& m : mqtt) {
        std::size_t best = events.size();
        double bestGap = 1000;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (used[i] || events[i].address != m.address || events[i].bitmap != m.bitmap) continue;
            const double gap = std::abs(Ms(events[i].at - m.at).count());
            if (gap < bestGap) {
                bestGap = gap;
                best = i;
            }
        }
        if (best == events.size()) continue;
        used[best] = true;
        differences.push_back(Ms(events[best].at - m.at).count());
    }
    return differences;
}

// The latency run: PUTs one after another, each change seen by an event reader and by MQTT.
int RunLatency(Rig& rig, int commands) {
    const std::string loadBefore = LoadAverage();
    BridgeRun& service = *rig.service;
    Probe probe(rig.broker->Port(), "tervolt/bench/+/state");
    if (!probe.Connected() || !probe.WaitForCount(kBoards, std::chrono::seconds(10))) {
        std::fprintf(stderr, "the MQTT client did not get the four retained states\n%s",
                     service.Log().c_str());
        return 1;
    }
    EventTimes events(rig.port);
    if (!events.Start()) {
        std::fprintf(stderr, "GET /api/events gave no snapshot within 5 s\n%s",
                     service.Log().c_str());
        return 1;
    }

    // Each PUT at a random moment against the polls, the next after the last one's answer;
    // boards in turn and each board's relays in turn, each to its other state.
    std::mt19937 random(1);
    std::uniform_int_distribution<int> pause(0, 99'999);
    std::vector<std::vector<bool>> on(kBoards + 1, std::vector<bool>(33, false));
    std::vector<double> latencies;
    std::vector<TestClock::time_point> sentAt, answeredAt;
    std::vector<int> addressOf;
    const CpuUse cpu0 = CpuUseOf(service.Pid());
    const auto from = TestClock::now();
    for (int i = 0; i < commands; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        const int address = i % kBoards + 1;
        const int relay = (i / kBoards) % 32 + 1;
        on[address][relay] = !on[address][relay];
        const std::string value = on[address][relay] ? "1" : "0";
        const auto sent = TestClock::now();
        const HttpReply reply = Http(rig.port, "PUT", ValuePath(address, relay), value);
        const auto answered = TestClock::now();
        if (reply.status != 200 || reply.body != value) {
            std::fprintf(stderr, "PUT %s %s: answered %d %s\n", ValuePath(address, relay).c_str(),
                         value.c_str(), reply.status,
                         reply.status == 0 ? "(nothing within 5 s)" : reply.body.c_str());
            return 1;
        }
        latencies.push_back(Ms(answered - sent).count());
        sentAt.push_back(sent);
        answeredAt.push_back(answered);
        addressOf.push_back(address);
    }
    const auto to = TestClock::now();
    const CpuUse cpu = CpuUseOf(service.Pid()) - cpu0;

    // The last change may still be on its way to either client.
    int mqttUnreadable = 0, eventsUnreadable = 0;
    WaitUntil(
        [&] {
            return events.Count() >= static_cast<std::size_t>(commands) &&
                   MqttChanges(probe, from, mqttUnreadable).size() >=
                       static_cast<std::size_t>(commands);
        },
        std::chrono::seconds(5));
    events.Stop();
    const std::vector<Change> mqtt = MqttChanges(probe, from, mqttUnreadable);
    const std::vector<Change> sse = events.Changes(eventsUnreadable);
    const std::vector<double> differences = EventLessMqtt(mqtt, sse);

    const long hwm = StatusKib(service.Pid(), "VmHWM");
    const int status = service.Terminate();
    rig.board.Stop();

    // Where a command's time goes: from the PUT to its frame's last byte at the board (the
    // frame itself takes 8.3 ms of that), and from there to the answer (the reply 8.3 ms).
    const std::vector<WireRequest> requests = ReadRequestLog(rig.requestLog);
    std::vector<double> toBoard, fromBoard;
    for (std::size_t i = 0; i < sentAt.size(); ++i) {
        for (const WireRequest& r : requests) {
            if (r.at >= sentAt[i] && r.address == addressOf[i] &&
                (r.command == 0x11 || r.command == 0x12) && r.at <= answeredAt[i]) {
                toBoard.push_back(Ms(r.at - sentAt[i]).count());
                fromBoard.push_back(Ms(answeredAt[i] - r.at).count());
                break;
            }
        }
    }

    const double p50 = Percentile(latencies, 0.50);
    const double p99 = Percentile(latencies, 0.99);
    const double diff99 = Percentile(differences, 0.99);
    const bool allMatched = static_cast<int>(differences.size()) == commands &&
                            static_cast<int>(sse.size()) == commands &&
                            static_cast<int>(mqtt.size()) == commands;
    std::printf("| figure | measured | goal | met? |\n|---|---|---|---|\n");
    std::printf(
        "| PUT to its confirmed answer, p50 (%d commands) | %.1f ms | at most 30 ms | %s |\n",
        commands, p50, Met(p50 <= 30));
    std::printf("| PUT to its confirmed answer, p99 | %.1f ms | at most 45 ms | %s |\n", p99,
                Met(p99 <= 45));
    std::printf("| PUT to its confirmed answer, max | %.1f ms | | |\n", Max(latencies));
    std::printf(
        "| of which: PUT sent to the command's last byte at the board, p50 / p99 | %.1f / %.1f "
        "ms | | |\n",
        Percentile(toBoard, 0.5), Percentile(toBoard, 0.99));
    std::printf(
        "| of which: from there to the answer at the client, p50 / p99 | %.1f / %.1f ms | | |\n",
        Percentile(fromBoard, 0.5), Percentile(fromBoard, 0.99));
    std::printf(
        "| changes seen: state events / MQTT state messages / matched | %zu / %zu / %zu of %d "
        "(unreadable %d / %d) | all | %s |\n",
        sse.size(), mqtt.size(), differences.size(), commands, eventsUnreadable, mqttUnreadable,
        Met(allMatched));
    std::printf("| event arrival less MQTT arrival, p50 | %+.2f ms | | |\n",
                Percentile(differences, 0.5));
    std::printf("| event arrival less MQTT arrival, p99 | %+.2f ms | at most 5 ms | %s |\n", diff99,
                Met(!differences.empty() && diff99 <= 5));
    std::printf(
        "| event arrival less MQTT arrival, min / p1 / max | %+.2f / %+.2f / %+.2f ms | | |\n",
        differences.empty() ? 0.0 : *std::min_element(differences.begin(), differences.end()),
        Percentile(differences, 0.01), Max(differences));
    std::printf("| tervoltd CPU while the commands run | %.3f%% of a core | | |\n",
                Share(cpu.cpu, to - from));
    std::printf("| peak resident memory (VmHWM) | %.1f MiB | | |\n", Mib(hwm));
    std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), LoadAverage().c_str());
    std::printf("exit status after SIGTERM: %d\n", status);
    return p50 <= 30 && p99 <= 45 && allMatched && diff99 <= 5 && status == 0 ? 0 : 1;
}

// The page run: page_load.py against the service, with a deadline.
int RunPage(Rig& rig, int runs) {
    const std::string loadBefore = LoadAverage();
    BridgeRun& service = *rig.service;
    // Board 1, which the page shows first, in a mix of states, so that a tile must show what
    // the board confirmed and not what a tile starts with.
    const std::string bitmap = "0x5555aaaa";
    const HttpReply set =
        PostJson(rig.port, "/api/boards/1/relays", "{\"set\":\"" + bitmap + "\"}");
    if (set.status != 200) {
        std::fprintf(stderr, "POST /api/boards/1/relays answered %d %s\n", set.status,
                     set.body.c_str());
        return 1;
    }
    const std::string log = rig.dir.Path() + "/page_load.log";
    const std::string url = "http://127.0.0.1:" + std::to_string(rig.port) + "/";
    Child script;
    if (!script.Start({"/usr/bin/python3", PAGE_LOAD_PY, url, "--runs", std::to_string(runs),
                       "--expect", bitmap},
                      {}, log)) {
        std::fprintf(stderr, "cannot run /usr/bin/python3 %s\n", PAGE_LOAD_PY);
        return 1;
    }
    const auto deadline = std::chrono::seconds(60 + 10 * runs);
    const std::optional<int> ended = script.Wait(deadline);
    std::ifstream in(log);
    std::string text, line;
    std::vector<double> shown, frame, firstByte, answered, loaded, asked, streamToSnapshot,
        snapshotToShown;
    while (std::getline(in, line)) {
        text += line + "\n";
        int n = 0;
        double s = 0, f = 0, b = 0, a = 0, d = 0, c = 0, o = 0, p = 0;
        if (std::sscanf(line.c_str(),
                        "navigation %d: all 32 shown at %lf ms, next frame %lf ms, first byte at "
                        "%lf ms, page answered at %lf ms, DOMContentLoaded %lf ms, stream asked "
                        "at %lf ms, open at %lf ms, snapshot at %lf ms",
                        &n, &s, &f, &b, &a, &d, &c, &o, &p) == 9) {
            asked.push_back(c);
            streamToSnapshot.push_back(p - c);
            snapshotToShown.push_back(s - p);
            shown.push_back(s);
            frame.push_back(f);
            firstByte.push_back(b);
            answered.push_back(a);
            loaded.push_back(d);
        }
    }
    if (!ended) {
        script.Stop();
        std::fprintf(stderr, "page_load.py did not end within %lld s; its output:\n%s",
                     static_cast<long long>(deadline.count()), text.c_str());
        return 1;
    }
    if (!WIFEXITED(*ended) || WEXITSTATUS(*ended) != 0 || static_cast<int>(shown.size()) != runs) {
        std::fprintf(stderr, "page_load.py failed (%d of %d navigations measured); its output:\n%s",
                     static_cast<int>(shown.size()), runs, text.c_str());
        return 1;
    }
    std::fputs(text.c_str(), stdout);
    const int status = service.Terminate();
    const double p50 = Percentile(shown, 0.5);
    const double most = Max(shown);
    std::printf("\n| figure | measured | goal | met? |\n|---|---|---|---|\n");
    std::printf("| navigation to all 32 tiles confirmed, p50 (%d navigations) | %.1f ms | | |\n",
                runs, p50);
    std::printf("| navigation to all 32 tiles confirmed, max | %.1f ms | at most 300 ms | %s |\n",
                most, Met(most <= 300));
    const std::vector<double> later(shown.begin() + 1, shown.end());
    std::printf(
        "| of those: the first (the browser just started) / the others' max | %.1f / %.1f ms | "
        "| |\n",
        shown.front(), Max(later));
    std::printf("| the frame after it, p50 / max | %.1f / %.1f ms | | |\n", Percentile(frame, 0.5),
                Max(frame));
    std::printf("| of which: the page's first byte, p50 / max | %.1f / %.1f ms | | |\n",
                Percentile(firstByte, 0.5), Max(firstByte));
    std::printf("| of which: the page's last byte, p50 / max | %.1f / %.1f ms | | |\n",
                Percentile(answered, 0.5), Max(answered));
    std::printf("| of which: DOMContentLoaded, p50 / max | %.1f / %.1f ms | | |\n",
                Percentile(loaded, 0.5), Max(loaded));
    std::printf(
        "| of which: the page's script asks for /api/events, p50 / max | %.1f / %.1f ms | | |\n",
        Percentile(asked, 0.5), Max(asked));
    std::printf("| from there to the snapshot in, p50 / max | %.1f / %.1f ms | | |\n",
                Percentile(streamToSnapshot, 0.5), Max(streamToSnapshot));
    std::printf("| from the snapshot to all 32 shown, p50 / max | %.1f / %.1f ms | | |\n",
                Percentile(snapshotToShown, 0.5), Max(snapshotToShown));
    std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), LoadAverage().c_str());
    std::printf("exit status after SIGTERM: %d\n", status);
    return most <= 300 && status == 0 ? 0 : 1;
}

// The clients the service counts on its HTTP face (/metrics); -1 when not found.
long HttpClients(int port) {
    const HttpReply reply = Http(port, "GET", "/metrics");
    std::size_t at = 0;
    while ((at = reply.body.find("\ntervoltd_clients{", at)) != std::string::npos) {
        ++at;
        const std::size_t end = reply.body.find('\n', at);
        const std::string line = reply.body.substr(at, end - at);
        if (line.find("face=\"http\"") != std::string::npos)
            return std::atol(line.c_str() + line.rfind(' ') + 1);
    }
    return -1;
}

// The streams run: the same idle time without clients and with N event streams, in windows
// taken without, with, with, without, twice over, so that the machine's own drift weighs on
// both alike.
int RunStreams(Rig& rig, int streams, int seconds) {
    const std::string loadBefore = LoadAverage();
    BridgeRun& service = *rig.service;
    const pid_t pid = service.Pid();
    const auto window = std::chrono::milliseconds(seconds * 1000 / 4);
    const bool order[] = {false, true, true, false, false, true, true, false};

    std::vector<std::unique_ptr<EventReader>> readers;
    CpuUse use[2];
    TestClock::duration wall[2] = {};
    std::string shares[2];
    long rss[2] = {0, 0};
    long counted = -1;
    int reached = 0, sent = 0;
    bool on = false;
    double goneAfter = 0;  // seconds until the service counted closed streams gone
    for (const bool with : order) {
        if (with && readers.empty()) {
            for (int i = 0; i < streams; ++i) {
                readers.push_back(std::make_unique<EventReader>(rig.port));
                if (!readers.back()->NextNamed("snapshot")) {
                    std::fprintf(
                        stderr, "event stream %d of %d: no snapshot within 5 s (head: %s)\n%s",
                        i + 1, streams, readers.back()->Head().c_str(), service.Log().c_str());
                    return 1;
                }
            }
            counted = HttpClients(rig.port);  // the streams and this request
        } else if (!with && !readers.empty()) {
            // The streams were alive: one change reaches every one of them.
            on = !on;
            ++sent;
            const HttpReply put = Http(rig.port, "PUT", ValuePath(1, 1), on ? "1" : "0");
            if (put.status != 200) {
                std::fprintf(stderr, "PUT %s answered %d %s\n", ValuePath(1, 1).c_str(), put.status,
                             put.body.c_str());
                return 1;
            }
            for (auto& reader : readers) {
                if (reader->NextNamed("state", std::chrono::seconds(5))) ++reached;
            }
            readers.clear();
            // A suspended stream's connection is not watched: the service finds a client gone
            // when a write to it fails, the second keep-alive (every 15 s) after it left.
            const auto closed = TestClock::now();
            if (!WaitUntil([&] { return HttpClients(rig.port) == 1; }, std::chrono::seconds(40))) {
                std::fprintf(stderr,
                             "the service still counts %ld HTTP clients 40 s after the streams "
                             "closed\n",
                             HttpClients(rig.port) - 1);
                return 1;
            }
            goneAfter = std::max(goneAfter, Ms(TestClock::now() - closed).count() / 1000);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const CpuUse use0 = CpuUseOf(pid);
        const auto from = TestClock::now();
        std::this_thread::sleep_for(window);
        const CpuUse used = CpuUseOf(pid) - use0;
        const auto took = TestClock::now() - from;
        use[with] += used;
        wall[with] += took;
        char share[32];
        std::snprintf(share, sizeof share, "%s%.2f", shares[with].empty() ? "" : " ",
                      Share(used.cpu, took));
        shares[with] += share;
        // Without: before the first streams only, as freed memory stays with the process.
        if (with || rss[0] == 0) rss[with] = std::max(rss[with], StatusKib(pid, "VmRSS"));
    }
    const long hwm = StatusKib(pid, "VmHWM");
    const int status = service.Terminate();

    const double alone = Share(use[0].cpu, wall[0]);
    const double with = Share(use[1].cpu, wall[1]);
    const bool memoryMet = Mib(rss[1]) <= 20 && Mib(hwm) <= 20;
    const auto perSecond = [&](int i) {
        return static_cast<double>(use[i].runs) / (Ms(wall[i]).count() / 1000);
    };
    std::printf("| figure | measured | goal | met? |\n|---|---|---|---|\n");
    std::printf(
        "| event streams connected (the service counted, with the /metrics request) | %d (%ld) "
        "| | |\n",
        streams, counted);
    std::printf(
        "| resident memory with them, VmRSS | %.1f MiB (%.1f before them) | at most 20 MiB | %s "
        "|\n",
        Mib(rss[1]), Mib(rss[0]), Met(Mib(rss[1]) <= 20));
    std::printf("| peak resident memory, VmHWM | %.1f MiB | at most 20 MiB | %s |\n", Mib(hwm),
                Met(Mib(hwm) <= 20));
    std::printf(
        "| tervoltd CPU, idle with %d streams, polling 4 boards, %d s | %.3f%% of a core (%.1f "
        "ms) | below 0.5%% | %s |\n",
        streams, seconds, with, use[1].cpu.count(), Met(with < 0.5));
    std::printf(
        "| tervoltd CPU, the same %d s without streams | %.3f%% of a core (%.1f ms) | | |\n",
        seconds, alone, use[0].cpu.count());
    std::printf("| of which the streams' share | %+.3f%% of a core | | |\n", with - alone);
    std::printf("| times on a CPU a second, with / without the streams | %.1f / %.1f | | |\n",
                perSecond(1), perSecond(0));
    std::printf("| each window of %.1f s, without / with (%% of a core) | %s / %s | | |\n",
                static_cast<double>(window.count()) / 1000, shares[0].c_str(), shares[1].c_str());
    std::printf("| closed streams counted gone by the service after, at most | %.1f s | | |\n",
                goneAfter);
    std::printf("| the changes then reached the streams | %d of %d | all | %s |\n", reached,
                sent * streams, Met(reached == sent * streams));
    std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), LoadAverage().c_str());
    std::printf("exit status after SIGTERM: %d\n", status);
    return memoryMet && with < 0.5 && reached == sent * streams && status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int commands = 500;
    int runs = 20;
    int streams = 0;
    int seconds = 30;
    bool page = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--page") {
            page = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "tervoltd-http-bench: %s needs a number\n", arg.c_str());
            return 2;
        }
        const int value = std::atoi(argv[++i]);
        if (arg == "--commands") {
            commands = std::max(1, value);
        } else if (arg == "--runs") {
            runs = std::max(1, value);
        } else if (arg == "--streams") {
            streams = std::clamp(value, 1, 250);  // the service takes 256 connections
        } else if (arg == "--seconds") {
            seconds = std::max(4, value);
        } else {
            std::fprintf(stderr,
                         "tervoltd-http-bench: unknown option %s (--commands N, --page [--runs "
                         "N], --streams N [--seconds S])\n",
                         arg.c_str());
            return 2;
        }
    }
    Rig rig;
    if (!rig.Start(!page && streams == 0)) return 1;
    if (page) return RunPage(rig, runs);
    if (streams > 0) return RunStreams(rig, streams, seconds);
    return RunLatency(rig, commands);
}
