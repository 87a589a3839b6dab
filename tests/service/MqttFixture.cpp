/*
 * Builds a test environment from live processes and sockets: a mosquitto broker and the bridge
 * program run as child processes, relay boards are answered in-process on a pseudo-terminal, and
 * two kinds of MQTT client record what reaches them. Broker and BridgeRun write their
 * configuration into a TempDir and leave the process to Child, so the directory must outlive both.
 * A published message passes the broker, and CuttableLink where a test puts it between, on its way
 * to the bridge, whose serial frames end in PtyBoard::Serve. CuttableLink and PtyBoard each run a
 * thread that an eventfd wakes, Probe uses libmosquitto's thread, and V5Client moves only while
 * the test calls it.
 */
#include "tests/service/MqttFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;
namespace fs = std::filesystem;

// The condition runs in the caller's thread and is tested before the deadline is, so a timeout of
// zero still gives it one chance. A slow condition can stretch the wait past `timeout`.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = TestClock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (TestClock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tervoltd-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs this writable string and not a constant.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    m_path = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
    const std::string path = m_path + "/" + name;
    // The stream is closed on return, so the content has been flushed before the caller hands the
    // path to another process.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
}

// --- Child ----------------------------------------------------------------------------------

Child::~Child() { Stop(); }

// Spawns `argv` with the test's own environment, in which an entry of `env` replaces the inherited
// one of the same name; an empty value sets the variable to empty and does not remove it. True
// means that the process was spawned, not that the program is ready or even found: a later failure
// shows in the wait status and the log.
bool Child::Start(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, const std::string& logPath,
                  bool pipeStdout) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (!env.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    }
    for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
    // envp and argvp point into the strings of `environment` and `args`, so neither vector may
    // change from here until posix_spawn has returned.
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child ends with the test, even a test that crashed or was killed at its timeout: a
    // bridge or broker left running would hold its port and pseudo-terminal into later tests.
    std::vector<std::string> args = {"/usr/bin/setpriv", "--pdeathsig", "TERM", "--"};
    // setpriv replaces itself with the program, so m_pid is the program's own pid, as signals and
    // /proc need it. The kernel ties the death signal to the thread that spawned the child, so
    // that thread must live as long as the child is wanted.
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> argvp;
    for (std::string& a : args) argvp.push_back(a.data());
    argvp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (pipeStdout) {
        // Close-on-exec keeps the two pipe ends themselves out of the program; the copy that dup2
        // makes as descriptor 1 does not carry the flag and stays open.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    } else {
        // Appending lets stdout and stderr, opened separately on one file, not overwrite each
        // other, and a second Start continues the same log.
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // The child must not inherit the test's blocked signals.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without this flag posix_spawn ignores the mask set above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawn(&m_pid, argvp[0], &actions, &attr, argvp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (pipeStdout) {
        // With the write end still open here, ReadLine would not see the end of the stream when
        // the child exits.
        close(pipeFds[1]);
        m_stdout = pipeFds[0];
    }
    if (rc != 0) {
        // A failed spawn leaves the pid unspecified; -1 makes Signal, Wait and Stop do nothing.
        m_pid = -1;
        return false;
    }
    return true;
}

// Reads byte by byte so that nothing after the newline is taken and the next call goes on with the
// following line. Returns nothing at the deadline, at the end of the stream or without a pipe; a
// line begun but not finished is dropped.
std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = TestClock::now() + timeout;
    while (m_stdout >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TestClock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{m_stdout, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the time left is worked out
        // anew.
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char c = 0;
        if (read(m_stdout, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

void Child::Signal(int signal) {
    // The guard matters: kill with -1 addresses every process the user may signal, and with 0 the
    // test's own process group.
    if (m_pid > 0) kill(m_pid, signal);
}

// Gives the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS. The status can be
// had once: after that the child is reaped and further calls return nothing.
std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
    if (m_pid <= 0) return std::nullopt;
    int status = 0;
    const bool ended =
        WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeout);
    if (!ended) return std::nullopt;
    // The kernel may give a reaped pid to another process, so it must not be signalled again.
    m_pid = -1;
    if (m_stdout >= 0) close(m_stdout);
    m_stdout = -1;
    return status;
}

// Can take up to ten seconds, five for each signal. The second Wait is needed to reap the killed
// child; once m_pid is cleared, calling Stop again does nothing.
void Child::Stop() {
    if (m_pid <= 0) return;
    Signal(SIGTERM);
    if (!Wait(std::chrono::seconds(5))) {
        Signal(SIGKILL);
        Wait(std::chrono::seconds(5));
    }
}

// --- Broker ---------------------------------------------------------------------------------

int FreeTcpPort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero, so the kernel picks a free port, which getsockname then reads back.
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

CuttableLink::CuttableLink(int brokerPort) : m_brokerPort(brokerPort) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(m_listen, 8);
    socklen_t len = sizeof addr;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because Serve uses both descriptors at once. The socket already listens, so a
    // client that connects early waits in the backlog.
    m_thread = std::thread([this] { Serve(); });
}

CuttableLink::~CuttableLink() {
    // The flag is set before the wakeup, so the woken thread finds it. The descriptors are closed
    // only after the join, since Serve polls them until then.
    m_stop = true;
    const std::uint64_t one = 1;
    (void)!write(m_wake, &one, sizeof one);
    m_thread.join();
    close(m_listen);
    close(m_wake);
}

void CuttableLink::Cut() {
    // m_cut is a handshake: set here before the wakeup, cleared by Serve after it has closed the
    // pairs.
    m_cut = true;
    const std::uint64_t one = 1;
    (void)!write(m_wake, &one, sizeof one);
    // Cut once the thread has closed what it held.
    WaitUntil([&] { return !m_cut; }, std::chrono::milliseconds(5000));
}

// One thread serves all connections. The poll list is rebuilt each turn with the eventfd at 0, the
// listener at 1 and pair i at 2 + 2i (client) and 3 + 2i (broker); the forwarding loop relies on
// this layout.
void CuttableLink::Serve() {
    std::vector<std::pair<int, int>> pairs;  // client side, broker side
    auto closeAll = [&] {
        for (const auto& [a, b] : pairs) {
            close(a);
            close(b);
        }
        pairs.clear();
    };
    while (!m_stop) {
        std::vector<pollfd> fds{{m_wake, POLLIN, 0}, {m_listen, POLLIN, 0}};
        for (const auto& [a, b] : pairs) {
            fds.push_back({a, POLLIN, 0});
            fds.push_back({b, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
        if (fds[0].revents) {
            std::uint64_t n = 0;
            (void)!read(m_wake, &n, sizeof n);
            if (m_cut) {
                closeAll();
                m_cut = false;
            }
            // The other results are dropped, because after a cut they name descriptors that are
            // already closed; what is still pending is reported by the next poll.
            continue;
        }
        // The pairs `fds` was made for: one accepted below has no entry there yet.
        const std::size_t polled = pairs.size();
        if (fds[1].revents) {
            const int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            const int broker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(m_brokerPort));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // A client is kept, and counted in m_accepted, only when the link is open and the
            // broker took the connection too. Otherwise it is accepted and closed at once, so it
            // sees a connection that ends and not a refused one.
            if (client >= 0 && !m_closed &&
                connect(broker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                pairs.emplace_back(client, broker);
                ++m_accepted;
            } else {
                if (client >= 0) close(client);
                close(broker);
            }
        }
        // Forward what came; a side that closed ends its pair.
        for (std::size_t i = 0, seen = 0; seen < polled; ++seen) {
            bool ended = false;
            for (int side = 0; side < 2 && !ended; ++side) {
                const pollfd& fd = fds[2 + 2 * i + static_cast<std::size_t>(side)];
                // Any event counts, not just POLLIN: a hangup or an error shows as a read of zero
                // or less, which ends the pair.
                if (!fd.revents) continue;
                char buffer[16384];
                const ssize_t n = read(fd.fd, buffer, sizeof buffer);
                const int to = side == 0 ? pairs[i].second : pairs[i].first;
                // A short write also ends the pair, since the rest of the buffer would be lost and
                // the MQTT stream broken.
                ended = n <= 0 || write(to, buffer, static_cast<std::size_t>(n)) != n;
            }
            if (ended) {
                close(pairs[i].first);
                close(pairs[i].second);
                pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
                // Both lists shrink together, so i stays valid for both. With three pairs polled
                // and pair 1 ended, old pair 2 moves to index 1 and its descriptors to 4 and 5; i
                // stays 1 while `seen` goes on to 2.
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(2 + 2 * i),
                          fds.begin() + static_cast<std::ptrdiff_t>(4 + 2 * i));
            } else {
                ++i;
            }
        }
    }
    closeAll();
}

namespace {

// Tells whether something listens on the port by opening a connection and closing it without
// sending a byte.
bool Accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return ok;
}

}  // namespace

Broker::Broker(const TempDir& dir, bool withPassword, const std::string& extra)
    : m_dir(dir), m_port(FreeTcpPort()) {
    // Without persistence, retained messages and sessions are gone after a Stop and Start.
    std::string config = "listener " + std::to_string(m_port) + " 127.0.0.1\npersistence false\n";
    // Run as root, mosquitto would become the user "mosquitto", who cannot read our files.
    if (geteuid() == 0) config += "user root\n";
    if (withPassword) {
        const std::string passwords = dir.Path() + "/broker.passwd";
        // The single quotes keep the blank in kPassword within one shell argument.
        const std::string command = "mosquitto_passwd -b -c '" + passwords + "' " + kUser + " '" +
                                    kPassword + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) std::abort();
        config += "allow_anonymous false\npassword_file " + passwords + "\n";
    } else {
        config += "allow_anonymous true\n";
    }
    m_config = dir.Write("mosquitto.conf", config + extra);
}

bool Broker::Start() {
    if (!m_child.Start({"/usr/sbin/mosquitto", "-c", m_config}, {},
                       m_dir.Path() + "/mosquitto.log")) {
        return false;
    }
    // A spawned broker is not yet listening, so a client started right away could be refused. When
    // this wait fails, the process stays until Stop or the destructor ends it.
    return WaitUntil([&] { return Accepts(m_port); });
}

void Broker::Stop() { m_child.Stop(); }

// --- Probe ----------------------------------------------------------------------------------

Probe::Probe(int port, const std::string& subscription) : m_subscription(subscription) {
    mosquitto_lib_init();
    m_mosq = mosquitto_new(nullptr, true, this);
    // Each message goes out at once, not held back until the broker acknowledged the last.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // Both callbacks are set before the connection is made, so neither the broker's answer nor an
    // early message goes by unseen.
    mosquitto_message_callback_set(m_mosq, OnMessage);
    mosquitto_connect_callback_set(m_mosq, OnConnect);
    mosquitto_connect(m_mosq, "127.0.0.1", port, 30);
    mosquitto_loop_start(m_mosq);
    // The wait may run out without an error, so a test has to ask Connected().
    WaitUntil([&] { return m_connected.load(); });
}

Probe::~Probe() {
    // The order is needed: the disconnect lets the loop thread finish, loop_stop joins it without
    // force, and only then may the client be freed.
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, false);
    mosquitto_destroy(m_mosq);
}

void Probe::OnConnect(mosquitto* mosq, void* self, int rc) {
    auto* probe = static_cast<Probe*>(self);
    if (rc != 0) return;
    // Subscribing here and not after the constructor's connect also covers a reconnect by the
    // library: the session is a clean one, so the broker has forgotten the subscription.
    mosquitto_subscribe(mosq, nullptr, probe->m_subscription.c_str(), 1);
    // Set when the subscription has been handed to the library, not when the broker confirmed it,
    // and left set if the connection is lost later.
    probe->m_connected = true;
}

// Runs in libmosquitto's thread. Topic and payload are copied because the library frees the
// message after the callback.
void Probe::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* probe = static_cast<Probe*>(self);
    {
        std::lock_guard lock(probe->m_mutex);
        probe->m_messages.push_back({message->topic,
                                     std::string(static_cast<const char*>(message->payload),
                                                 static_cast<std::size_t>(message->payloadlen)),
                                     message->retain, TestClock::now()});
    }
    probe->m_arrived.notify_all();
}

// Sends with QoS 1 and returns without waiting for the broker. An empty payload with `retain`
// deletes the topic's retained message, as MQTT defines it.
void Probe::Publish(const std::string& topic, const std::string& payload, bool retain) {
    mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, retain);
}

std::vector<Probe::Message> Probe::Messages() {
    std::lock_guard lock(m_mutex);
    return m_messages;
}

std::optional<std::string> Probe::Last(const std::string& topic) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_messages.rbegin(); it != m_messages.rend(); ++it) {
        if (it->topic == topic) return it->payload;
    }
    return std::nullopt;
}

// Compares just the newest payload on the topic, so a value replaced by another between two polls
// is missed. WaitForArrival searches the recorded messages instead.
bool Probe::WaitFor(const std::string& topic, const std::string& payload,
                    std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return Last(topic) == payload; }, timeout);
}

std::optional<TestClock::time_point> Probe::WaitForArrival(const std::string& topic,
                                                           const std::string& payload,
                                                           TestClock::time_point since,
                                                           std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    std::optional<TestClock::time_point> found;
    // Messages are stored in order of arrival, so the backward walk can stop at the first one
    // older than `since`. It does not stop at a match, which leaves the earliest in `found`: with
    // `since` 100 and matches at 90, 120 and 150 it takes 150, then 120, and stops at 90. Messages
    // that came before the call count too, as the predicate is tested before sleeping.
    m_arrived.wait_for(lock, timeout, [&] {
        for (auto it = m_messages.rbegin(); it != m_messages.rend() && it->at >= since; ++it) {
            if (it->topic == topic && it->payload == payload) found = it->at;
        }
        return found.has_value();
    });
    return found;
}

void Probe::Clear() {
    std::lock_guard lock(m_mutex);
    m_messages.clear();
}

std::size_t Probe::Count() {
    std::lock_guard lock(m_mutex);
    return m_messages.size();
}

// Counts what is stored since the last Clear, including messages that were there before the call.
bool Probe::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, timeout, [&] { return m_messages.size() >= count; });
}

// --- V5Client -------------------------------------------------------------------------------

V5Client::V5Client(int port) {
    mosquitto_lib_init();
    m_mosq = mosquitto_new(nullptr, true, this);
    // The protocol version has to be set before connecting, since the CONNECT packet carries it.
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // A request goes out at once, not held back until the broker acknowledged the last.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_v5_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* m,
                                                 const mosquitto_property* props) {
        Answer a;
        a.at = TestClock::now();
        a.topic = m->topic;
        a.payload.assign(static_cast<const char*>(m->payload),
                         static_cast<std::size_t>(m->payloadlen));
        a.retain = m->retain;
        void* data = nullptr;
        std::uint16_t length = 0;
        // The library allocates a copy of the data, which has to be freed here. Without the
        // property, `correlation` stays unset, which differs from an empty one.
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length,
                                           false)) {
            a.correlation.emplace(static_cast<const char*>(data), length);
            std::free(data);
        }
        std::uint32_t expiry = 0;
        if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false))
            a.expiry = expiry;
        // No lock is needed: the callback runs inside mosquitto_loop, in the thread that called
        // Serve.
        static_cast<V5Client*>(self)->m_answers.push_back(a);
    });
    // Covers the TCP connection only; the broker's reply to CONNECT is read when Serve first runs.
    m_ok = mosquitto_connect(m_mosq, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
}

V5Client::~V5Client() {
    mosquitto_disconnect(m_mosq);
    mosquitto_destroy(m_mosq);
}

void V5Client::Subscribe(const std::string& topic, int options) {
    mosquitto_subscribe_v5(m_mosq, nullptr, topic.c_str(), 1, options, nullptr);
    // Runs for the full 300 ms, so that the subscription goes out and is confirmed. Retained
    // messages that arrive meanwhile are already in m_answers afterwards.
    Serve(std::chrono::milliseconds(300));
}

// Correlation data is sent only along with a response topic and may have at most 65535 bytes, the
// range of its 16-bit length. Call Serve afterwards, as nothing else reads the answers.
void V5Client::Request(const std::string& topic, const std::string& payload,
                       const std::string& responseTopic,
                       const std::optional<std::string>& correlation,
                       std::optional<std::uint32_t> expirySeconds, bool retain) {
    mosquitto_property* props = nullptr;
    if (expirySeconds)
        mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, *expirySeconds);
    if (!responseTopic.empty()) {
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
        if (correlation)
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation->data(),
                                          static_cast<std::uint16_t>(correlation->size()));
    }
    mosquitto_publish_v5(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                         payload.data(), 1, retain, props);
    // The library made its own copy for the message, so the list remains ours to free.
    mosquitto_property_free_all(&props);
}

void V5Client::Serve(std::chrono::milliseconds time, std::size_t count) {
    // The count is of all answers held in m_answers, earlier ones included, not of new ones in
    // this call.
    Serve(time, [&] { return m_answers.size() >= count; });
}

void V5Client::Serve(std::chrono::milliseconds time, const std::function<bool()>& done) {
    // The connection is served in slices of up to 50 ms with `done` tested between them, so a call
    // can end that much late. If `done` holds at the start, nothing is read at all.
    const auto end = TestClock::now() + time;
    while (TestClock::now() < end && !done()) mosquitto_loop(m_mosq, 50, 1);
}

std::size_t V5Client::AnswersWith(const std::string& correlation) const {
    return static_cast<std::size_t>(
        std::count_if(m_answers.begin(), m_answers.end(),
                      [&](const Answer& a) { return a.correlation == correlation; }));
}

// --- PtyBoard -------------------------------------------------------------------------------

PtyBoard::PtyBoard(std::string portsDir, unsigned com, std::vector<std::uint8_t> addresses)
    : m_portsDir(std::move(portsDir)), m_com(com), m_addresses(std::move(addresses)) {}

// Can be called again while plugged, as it pulls first. Recorded frames are kept too, whereas a
// half-received request is dropped, since its remainder will not come through the new terminal.
bool PtyBoard::Plug() {
    Pull();
    m_pty.emplace();
    if (!m_pty->IsOpen()) return false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_bus) m_bus.emplace(m_addresses);  // the relays keep their states across a replug
        m_bus->ResetFrame();
        m_partial.clear();
    }
    std::error_code ec;
    fs::create_directories(m_portsDir, ec);
    m_link = m_portsDir + "/COM" + std::to_string(m_com);
    // A leftover link would make create_symlink fail. Each call overwrites `ec`, so the check
    // below judges the symlink alone.
    fs::remove(m_link, ec);
    fs::create_symlink(m_pty->SlaveName(), m_link, ec);
    if (ec) return false;
    m_stop = eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] { Serve(); });
    return true;
}

// Works in any state, even when nothing was plugged. The thread is joined first, because Serve
// uses m_stop and m_pty without a lock.
void PtyBoard::Pull() {
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!write(m_stop, &one, sizeof one);
        m_thread.join();
    }
    if (m_stop >= 0) close(m_stop);
    m_stop = -1;
    std::error_code ec;
    if (!m_link.empty()) fs::remove(m_link, ec);
    m_link.clear();
    m_pty.reset();
}

void PtyBoard::Serve() {
    for (;;) {
        pollfd fds[2] = {{m_stop, POLLIN, 0}, {m_pty->Master(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;
        if (fds[1].revents == 0) continue;
        std::uint8_t buffer[256];
        const ssize_t n = read(m_pty->Master(), buffer, sizeof buffer);
        if (n <= 0) continue;
        std::vector<std::uint8_t> reply;
        {
            std::lock_guard lock(m_mutex);
            // Taken once per read, so frames completed by the same read share one time.
            const auto now = TestClock::now();
            for (ssize_t i = 0; i < n; ++i) {
                // Outside a frame, bytes are skipped until REQUEST_HEAD; the next seven are then
                // taken as they come, unchecked. A request that arrives as 5 and then 3 bytes is
                // recorded once, with the time of the second read.
                if (m_partial.empty() && buffer[i] != REQUEST_HEAD) continue;
                m_partial.push_back(buffer[i]);
                if (m_partial.size() == 8) {
                    Frame frame{};
                    std::copy(m_partial.begin(), m_partial.end(), frame.bytes.begin());
                    frame.at = now;
                    m_frames.push_back(frame);
                    m_partial.clear();
                }
            }
            // A silent board still records the requests, but the bus never sees them, so its
            // relays do not move. The reset drops a frame the bus had half received, lest later
            // bytes complete it.
            if (!m_silent) {
                reply = m_bus->Feed(buffer, static_cast<std::size_t>(n));
            } else {
                m_bus->ResetFrame();
            }
        }
        // Only the replies are altered, so Bitmap still gives the state the bus holds. Each 8-byte
        // status reply is filled anew with the stuck bits cleared: 0101 with 0001 stuck is
        // reported as 0100. Other replies pass unchanged.
        const RelayBitmap stuck = m_stuck;
        for (std::size_t at = 0; stuck != 0 && at + 8 <= reply.size(); at += 8) {
            RelayFrame frame{};
            std::copy(reply.begin() + at, reply.begin() + at + 8, frame.begin());
            if (frame[kFrameHead] != REPLY_HEAD || ClassifyReply(frame) != ReplyKind::Status)
                continue;
            FillBitmapFrame(frame, REPLY_HEAD, frame[kFrameAddress], frame[kFrameCommand],
                            ReadRelayBitmap(frame) & ~stuck);
            std::copy(frame.begin(), frame.end(), reply.begin() + at);
        }
        if (!reply.empty()) m_pty->Write(reply);
    }
}

std::vector<PtyBoard::Frame> PtyBoard::Frames() {
    std::lock_guard lock(m_mutex);
    return m_frames;
}

std::size_t PtyBoard::FrameCount() {
    std::lock_guard lock(m_mutex);
    return m_frames.size();
}

// Needs an earlier Plug, which creates the bus; after a Pull it still answers, as the bus is kept.
RelayBitmap PtyBoard::Bitmap(std::size_t board) {
    std::lock_guard lock(m_mutex);
    return m_bus->Bitmap(board);
}

// --- BridgeRun ------------------------------------------------------------------------------

BridgeRun::BridgeRun(const TempDir& dir, const std::string& configText)
    : m_dir(dir),
      m_config(dir.Write("bridge.ini", configText)),
      m_log(dir.Path() + "/bridge.log") {}

bool BridgeRun::Start() {
    // The prefix from RunThrough comes first; when it is empty, the bridge is the command itself.
    std::vector<std::string> argv = m_through;
    for (const char* arg : {TERVOLTD, "--config"}) argv.emplace_back(arg);
    argv.push_back(m_config);
    // The configuration home inside the test's directory keeps the user's own settings out, and
    // the emptied JOURNAL_STREAM keeps a test run under systemd from passing its journal stream
    // on.
    return m_child.Start(argv, {{"XDG_CONFIG_HOME", m_dir.Path() + "/cfg"}, {"JOURNAL_STREAM", ""}},
                         m_log);
}

int BridgeRun::Terminate() {
    m_child.Signal(SIGTERM);
    const auto status = m_child.Wait(std::chrono::seconds(10));
    // A program killed by a signal also gives -1, so that result does not prove it is still
    // running.
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

std::string BridgeRun::Log() const {
    std::ifstream in(m_log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads the whole log at each poll. The log is appended to across starts, so text from an earlier
// run of the same object matches as well.
bool BridgeRun::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeout);
}

// Needs a child that Wait has not reaped yet, since the figures come from its /proc entry.
std::chrono::milliseconds BridgeRun::CpuTime() const {
    std::ifstream in("/proc/" + std::to_string(m_child.Pid()) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // The rest of the line starts at field 3, the state; 14 and 15 are user and system time in
    // clock ticks. With 150 and 50 ticks at 100 per second the result is 200 * 1000 / 100 = 2000
    // ms.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    const long hz = sysconf(_SC_CLK_TCK);
    return std::chrono::milliseconds((utime + stime) * 1000 / hz);
}

long StatusKib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // The colon makes the key match as a whole name at the start of the line. atol skips the
        // blanks and stops at the unit, so "VmHWM:   5120 kB" gives 5120.
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    }
    return -1;
}

long BridgeRun::PeakRssKib() const { return StatusKib(m_child.Pid(), "VmHWM"); }

int BridgeRun::WaitExit(std::chrono::milliseconds timeout) {
    const auto status = m_child.Wait(timeout);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

// The status is -1 when the program did not start, was killed or ran past ten seconds; in the last
// case Child's destructor ends it on return. The text holds stdout and stderr together.
std::pair<int, std::string> RunBridgeToEnd(const TempDir& dir,
                                           const std::vector<std::string>& args) {
    const std::string log = dir.Path() + "/run.log";
    std::error_code ec;
    // Child appends to its log, so output of an earlier run would otherwise be returned again.
    fs::remove(log, ec);
    std::vector<std::string> argv = {TERVOLTD};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child;
    if (!child.Start(argv, {{"JOURNAL_STREAM", ""}}, log)) return {-1, ""};
    const auto status = child.Wait(std::chrono::seconds(10));
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    if (!status || !WIFEXITED(*status)) return {-1, text.str()};
    return {WEXITSTATUS(*status), text.str()};
}

RelayFrame Request(std::uint8_t address, std::uint8_t command, std::uint8_t d1, std::uint8_t d2,
                   std::uint8_t d3, std::uint8_t d4) {
    RelayFrame frame{};
    FillRequest(frame, address, command, d1, d2, d3, d4);
    return frame;
}

std::string Hex(const RelayFrame& frame) {
    std::string text;
    // Room for two digits, the blank and the terminating zero.
    char byte[4];
    for (const std::uint8_t b : frame) {
        std::snprintf(byte, sizeof byte, "%02X ", b);
        text += byte;
    }
    // Takes off the blank after the last byte: 0x0A, 0x01 becomes "0A 01".
    if (!text.empty()) text.pop_back();
    return text;
}
