#pragma once
// Real parts for the bridge's tests: a mosquitto broker on 127.0.0.1 on a free port, the
// bridge program itself, simulated boards (tervolt-board, or an in-process board on a
// pseudo-terminal that also records every frame on the wire), and an MQTT client that
// records what it receives. Everything is ended by its destructor.
#include <mosquitto.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/RelayFrame.h"
#include "tests/support/PseudoTerminal.h"
#include "tools/board/RelayBus.h"

using TestClock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);

// Polls `condition` until it holds or `timeout` passes; true when it held.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout =
                   std::chrono::duration_cast<std::chrono::milliseconds>(kWait));

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_path; }
    std::string Write(const std::string& name, const std::string& content) const;

private:
    std::string m_path;
};

// A child process with its stdout and stderr in files (or stdout on a pipe).
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& logPath, bool pipeStdout = false);
    // The first line of stdout (pipeStdout), waited for with a deadline.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    void Signal(int signal);
    // Waits for the end with a deadline; the wait status, or nothing when it did not end.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL after a deadline.
    void Stop();
    pid_t Pid() const { return m_pid; }
    bool Running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    int m_stdout = -1;
};

// A line of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long StatusKib(pid_t pid, const std::string& key);

// A TCP port on 127.0.0.1 that nothing listens on at the moment.
int FreeTcpPort();

// A TCP forwarder on 127.0.0.1 in front of the broker, whose connections the test can cut as
// a network would: the bridge on one side sees its connection end, the broker on the other.
class CuttableLink {
public:
    explicit CuttableLink(int brokerPort);
    ~CuttableLink();
    CuttableLink(const CuttableLink&) = delete;
    CuttableLink& operator=(const CuttableLink&) = delete;
    int Port() const { return m_port; }
    // Closes every connection through the link now; new ones are taken again.
    void Cut();
    // While closed, connections are closed as soon as they come: the broker is unreachable.
    void SetClosed(bool closed) { m_closed = closed; }
    // Connections taken so far.
    int Accepted() const { return m_accepted; }

private:
    void Serve();
    int m_brokerPort;
    int m_port = 0;
    int m_listen = -1;
    int m_wake = -1;  // eventfd: cut, or stop
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_cut{false};
    std::atomic<bool> m_closed{false};
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

class Broker {
public:
    // `extra` is appended to the broker's configuration (more listeners, an ACL file).
    explicit Broker(const TempDir& dir, bool withPassword = false, const std::string& extra = "");
    ~Broker() { Stop(); }
    bool Start();  // on the same port every time
    void Stop();
    int Port() const { return m_port; }
    static constexpr const char* kUser = "bridge";
    static constexpr const char* kPassword = "s3cret pass";

private:
    const TempDir& m_dir;
    std::string m_config;
    int m_port = 0;
    Child m_child;
};

// An MQTT client of the test's own, on libmosquitto's thread.
class Probe {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retain;
        TestClock::time_point at;
    };
    explicit Probe(int port, const std::string& subscription = "#");
    ~Probe();
    bool Connected() const { return m_connected; }
    void Publish(const std::string& topic, const std::string& payload, bool retain = false);
    std::vector<Message> Messages();
    // The last payload seen on `topic`.
    std::optional<std::string> Last(const std::string& topic);
    bool WaitFor(const std::string& topic, const std::string& payload,
                 std::chrono::milliseconds timeout =
                     std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
    void Clear();
    // Messages received so far, and a wait until there are at least `count`.
    std::size_t Count();
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout);
    // The arrival time of the first message on `topic` with `payload` that came at or after
    // `since`; nothing when none came within `timeout`.
    std::optional<TestClock::time_point> WaitForArrival(const std::string& topic,
                                                        const std::string& payload,
                                                        TestClock::time_point since,
                                                        std::chrono::milliseconds timeout);

private:
    static void OnMessage(mosquitto*, void*, const mosquitto_message*);
    static void OnConnect(mosquitto*, void*, int);
    mosquitto* m_mosq = nullptr;
    std::string m_subscription;
    std::atomic<bool> m_connected{false};
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<Message> m_messages;
};

// An MQTT 5 client driven in the caller's thread (requests with a response topic and
// correlation data), each wait with a deadline.
class V5Client {
public:
    struct Answer {
        std::string topic, payload;
        std::optional<std::string> correlation;
        bool retain = false;
        std::optional<std::uint32_t> expiry;  // seconds left, as the broker counted it down
        TestClock::time_point at;             // when it was read off the socket
    };
    explicit V5Client(int port);
    ~V5Client();
    V5Client(const V5Client&) = delete;
    V5Client& operator=(const V5Client&) = delete;
    bool Ok() const { return m_ok; }
    void Subscribe(const std::string& topic, int options = 0);
    void Request(const std::string& topic, const std::string& payload,
                 const std::string& responseTopic, const std::optional<std::string>& correlation,
                 std::optional<std::uint32_t> expirySeconds = std::nullopt, bool retain = false);
    // Serves the connection until `count` answers are in or the time is up.
    void Serve(std::chrono::milliseconds time, std::size_t count = SIZE_MAX);
    // Serves the connection until `done` holds or the time is up.
    void Serve(std::chrono::milliseconds time, const std::function<bool()>& done);
    std::size_t AnswersWith(const std::string& correlation) const;
    std::vector<Answer> m_answers;

private:
    mosquitto* m_mosq = nullptr;
    bool m_ok = false;
};

// Relay boards on a pseudo-terminal, served in-process by RelayBus, linked as COMn; every
// request frame the bridge writes is recorded with its time.
class PtyBoard {
public:
    PtyBoard(std::string portsDir, unsigned com, std::vector<std::uint8_t> addresses);
    ~PtyBoard() { Pull(); }
    bool Plug();  // opens the pseudo-terminal and links it
    void Pull();  // closes both sides and removes the link, like an adapter pulled out
    void SetSilent(bool silent) { m_silent = silent; }
    // Relays that never pull in: status replies show these channels released.
    void SetStuck(RelayBitmap channels) { m_stuck = channels; }
    struct Frame {
        RelayFrame bytes;
        TestClock::time_point at;
    };
    std::vector<Frame> Frames();
    std::size_t FrameCount();
    RelayBitmap Bitmap(std::size_t board);

private:
    void Serve();
    std::string m_portsDir;
    unsigned m_com;
    std::vector<std::uint8_t> m_addresses;
    std::atomic<bool> m_silent{false};
    std::atomic<RelayBitmap> m_stuck{0};
    std::mutex m_mutex;
    std::optional<RelayBus> m_bus;
    std::vector<Frame> m_frames;
    std::vector<std::uint8_t> m_partial;
    std::optional<PseudoTerminal> m_pty;  // while plugged
    int m_stop = -1;
    std::string m_link;
    std::thread m_thread;
};

// The bridge program with a configuration written for the test.
class BridgeRun {
public:
    BridgeRun(const TempDir& dir, const std::string& configText);
    ~BridgeRun() { m_child.Stop(); }
    // Runs the program through `command` (the program and its arguments follow it), such as a
    // mount namespace with a hosts file of the test's own.
    void RunThrough(std::vector<std::string> command) { m_through = std::move(command); }
    bool Start();
    // SIGTERM; the exit status, or -1 when it did not end in time.
    int Terminate();
    std::string Log() const;
    bool WaitForLog(const std::string& text,
                    std::chrono::milliseconds timeout =
                        std::chrono::duration_cast<std::chrono::milliseconds>(kWait)) const;
    // utime + stime of the process so far.
    std::chrono::milliseconds CpuTime() const;
    // The peak resident size so far (VmHWM), in KiB; -1 when it cannot be read.
    long PeakRssKib() const;
    // Waits for the program to end on its own; its exit status, or -1 (not ended, or killed).
    int WaitExit(std::chrono::milliseconds timeout);
    pid_t Pid() const { return m_child.Pid(); }

private:
    const TempDir& m_dir;
    std::string m_config;
    std::string m_log;
    std::vector<std::string> m_through;
    Child m_child;
};

// Runs the bridge program to its end (for configuration errors): exit status and stderr.
std::pair<int, std::string> RunBridgeToEnd(const TempDir& dir,
                                           const std::vector<std::string>& args);

RelayFrame Request(std::uint8_t address, std::uint8_t command, std::uint8_t d1, std::uint8_t d2,
                   std::uint8_t d3, std::uint8_t d4);
std::string Hex(const RelayFrame& frame);
