// The Modbus face on the core with a fake line and clock: the client's bytes go over a real
// loopback socket, and the test drives the loop one wake at a time, so what reaches the line
// between a request and its answer is exact.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <map>

#include "service/modbus/ModbusFace.h"
#include "tests/service/MqttFixture.h"
#include "tests/service/core/FakeLine.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct RigOptions {
    std::size_t sourceQueueLimit = 64;
    std::size_t totalQueueLimit = 1024;
    std::chrono::milliseconds writeTimeout = 400ms;
    std::vector<std::uint8_t> onLine = {1, 2};  // the boards that answer; 1 and 2 are served
    std::string listenHost = "127.0.0.1";
    bool client = true;                                     // connect `client` at once
    std::function<void(ModbusSettings&)> modbus = nullptr;  // settings beyond these
};

class Rig {
public:
    explicit Rig(RigOptions options = {})
        : line(options.onLine),
          core(Core(options.sourceQueueLimit, options.totalQueueLimit), &line) {
        port = FreeTcpPort();
        std::string why;
        ModbusSettings settings;
        settings.listen = {*ParseEndpoint(options.listenHost + ":" + std::to_string(port), why)};
        settings.writeTimeout = options.writeTimeout;
        if (options.modbus) options.modbus(settings);
        face = std::make_unique<ModbusFace>(settings, core);
        std::string error;
        started = face->Start(error);
        core.AddFace(face.get());
        if (options.client) {
            client = Connect();
            connected = client >= 0;
        }
        Turn();  // accepts the client, opens the line
    }
    ~Rig() {
        for (const int fd : opened) close(fd);
    }

    static CoreSettings Core(std::size_t sourceQueueLimit, std::size_t totalQueueLimit) {
        CoreSettings settings;
        settings.port = "fake";
        settings.bus.boards = {1, 2};
        settings.sourceQueueLimit = sourceQueueLimit;
        settings.totalQueueLimit = totalQueueLimit;
        return settings;
    }
    // The source name the core gives a client: "modbus 127.0.0.1:PORT".
    static std::string SourceOf(int fd) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        return "modbus 127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    }
    std::size_t FramesLike(const RelayFrame& frame) const {
        std::size_t n = 0;
        for (const FakeLine::Sent& s : line.sent) n += s.frame == frame;
        return n;
    }

    // Another client, on 127.0.0.1 or ::1; -1 when it could not connect.
    int Connect(int family = AF_INET) {
        const int fd = socket(family, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        opened.push_back(fd);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(address);
            v4.sin_family = AF_INET;
            v4.sin_port = htons(static_cast<std::uint16_t>(port));
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof v4;
        } else {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(static_cast<std::uint16_t>(port));
            v6.sin6_addr = in6addr_loopback;
            length = sizeof v6;
        }
        return connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 ? fd : -1;
    }
    // Closes a client before the end.
    void Close(int fd) {
        std::erase(opened, fd);
        close(fd);
    }
    // True once the face closed `fd`, waiting at most a second of real time for the news.
    static bool ClosedByFace(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) return false;
        std::uint8_t byte = 0;
        return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }
    // True while `fd` is open and nothing waits to be read on it.
    static bool OpenAndQuiet(int fd) {
        std::uint8_t byte = 0;
        return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

    // One wake of the loop at the fake time `now`: the face, then the core.
    void Turn() {
        std::vector<pollfd> fds;
        CoreFace::Clock::time_point wake = CoreFace::Clock::time_point::max();
        face->Prepare(now, fds, wake);
        poll(fds.data(), fds.size(), pollWait);  // the client's bytes are on loopback already
        face->Ready(now, fds.data(), fds.size());
        line.now = now;
        core.Step(now);
    }
    // Turns until the client has an answer or `most` of fake time passed.
    Bytes AnswerWithin(BusClock::duration most) { return AnswerWithin(most, client); }
    Bytes AnswerWithin(BusClock::duration most, int fd) {
        const auto end = now + most;
        Bytes& inbox = inboxes[fd];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, 0) > 0) {
                std::uint8_t buffer[300];
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                inbox.insert(inbox.end(), buffer, buffer + n);
            }
            if (inbox.size() >= 7) {
                const std::size_t length = (std::size_t{inbox[4]} << 8) | inbox[5];
                if (inbox.size() >= 6 + length) {
                    Bytes pdu(inbox.begin() + 7, inbox.begin() + 6 + static_cast<long>(length));
                    inbox.erase(inbox.begin(), inbox.begin() + 6 + static_cast<long>(length));
                    return pdu;
                }
            }
            if (now >= end) return {};
            auto next = std::min(core.WakeAt(), line.NextArrival());
            if (next <= now) next = now + 1ms;
            now = std::min(next, now + 5ms);
            Turn();
        }
    }
    void Send(std::uint8_t unit, const Bytes& pdu, int fd = -1) {
        Bytes adu = {0, ++transaction, 0, 0, 0, static_cast<std::uint8_t>(pdu.size() + 1), unit};
        adu.insert(adu.end(), pdu.begin(), pdu.end());
        send(fd < 0 ? client : fd, adu.data(), adu.size(), MSG_NOSIGNAL);
    }
    void RunFor(BusClock::duration span) {
        const auto end = now + span;
        while (now < end) {
            now = std::min(end, std::max(now + 1ms, std::min(core.WakeAt(), line.NextArrival())));
            Turn();
        }
    }
    std::size_t PollsOf(std::uint8_t address) const {
        std::size_t n = 0;
        for (const FakeLine::Sent& s : line.sent) n += s.frame == PollRequest(address).frame;
        return n;
    }

    BusClock::time_point now = BusClock::time_point{} + 1h;
    FakeLine line;
    BusCore core;
    std::unique_ptr<ModbusFace> face;
    int port = 0;
    int client = -1;
    int pollWait = 20;  // ms of real time a wake waits for the sockets
    bool started = false;
    bool connected = false;
    std::uint8_t transaction = 0;
    std::map<int, Bytes> inboxes;  // answers read and not yet taken, by client
    std::vector<int> opened;       // every client socket, closed at the end
};

const Bytes kReadAllCoils = {0x01, 0x00, 0x00, 0x00, 0x20};

TEST(ModbusFaceOnCore, AFreshReadCostsNoFrameAndAStaleOneExactlyOnePoll) {
    Rig rig;
    ASSERT_TRUE(rig.started && rig.connected);
    rig.RunFor(150ms);  // both boards polled: their states are fresh
    ASSERT_TRUE(rig.core.Available(1));
    const std::size_t sent = rig.line.sent.size();
    rig.Send(1, kReadAllCoils);
    rig.Turn();  // the face reads it and answers from the state it has
    EXPECT_EQ(rig.AnswerWithin(0ms), (Bytes{0x01, 0x04, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(rig.line.sent.size(), sent) << "a fresh read went to the line";

    // The line keeps still for a second (the clock jumps): the state is older than three
    // poll intervals, so one poll goes first and the answer follows its reply.
    rig.now += 1s;
    const std::size_t polls = rig.PollsOf(1);
    rig.Send(1, kReadAllCoils);
    {
        std::vector<pollfd> fds;
        CoreFace::Clock::time_point wake = CoreFace::Clock::time_point::max();
        rig.face->Prepare(rig.now, fds, wake);
        poll(fds.data(), fds.size(), 20);
        rig.face->Ready(rig.now, fds.data(), fds.size());
    }
    const Bytes answer = rig.AnswerWithin(200ms);
    EXPECT_EQ(answer, (Bytes{0x01, 0x04, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_GE(rig.PollsOf(1), polls + 1);
    EXPECT_LE(rig.PollsOf(1), polls + 2) << "the read's poll and at most the one falling due";
}

TEST(ModbusFaceOnCore, AFullQueueRefusesWritesButNeverReads) {
    Rig rig({.sourceQueueLimit = 1});  // one command of a source may wait
    ASSERT_TRUE(rig.started && rig.connected);
    rig.RunFor(150ms);
    rig.line.silent = true;  // the first write then takes its retries
    rig.Send(1, {0x05, 0x00, 0x00, 0xFF, 0x00});
    rig.Send(1, {0x05, 0x00, 0x01, 0xFF, 0x00});
    rig.Send(1, {0x05, 0x00, 0x02, 0xFF, 0x00});
    rig.Send(1, kReadAllCoils);
    rig.Turn();
    // The first write waits for the bus; the next two find the source's queue full: 06 at
    // once. The read is answered from the state as it stands, in the same wake.
    std::vector<Bytes> answers;
    for (int i = 0; i < 3; ++i) answers.push_back(rig.AnswerWithin(0ms));
    EXPECT_EQ(answers, (std::vector<Bytes>{{0x85, 0x06}, {0x85, 0x06}, {0x01, 0x04, 0, 0, 0, 0}}));
    // The first is told once the board has not confirmed it in time (0B).
    EXPECT_EQ(rig.AnswerWithin(1s), (Bytes{0x85, 0x0B}));
}

const Bytes kNoCoilsOn = {0x01, 0x04, 0x00, 0x00, 0x00, 0x00};

TEST(ModbusFaceOnCore, AFullHouseKeepsASteadyPollerWhileChurnersReconnect) {
    Rig rig({.modbus = [](ModbusSettings& s) { s.maxClients = 4; }});
    ASSERT_TRUE(rig.started && rig.connected);
    rig.RunFor(150ms);
    std::deque<int> churners;  // open, the oldest first
    for (int read = 0; read < 10; ++read) {
        // The steady poller reads every 100 ms...
        rig.Send(1, kReadAllCoils);
        rig.Turn();
        ASSERT_EQ(rig.AnswerWithin(200ms), kNoCoilsOn) << "read " << read;
        // ...while clients that reconnect and never ask anything come every 20 ms, so the
        // poller is the one idle longest before each of its reads.
        for (int churn = 0; churn < 5; ++churn) {
            rig.now += 20ms;
            const int churner = rig.Connect();
            ASSERT_GE(churner, 0);
            churners.push_back(churner);
            rig.Turn();
            if (churners.size() > 3) {
                EXPECT_TRUE(Rig::ClosedByFace(churners.front()))
                    << "read " << read << ": the oldest silent churner makes room";
                churners.pop_front();
            }
        }
    }
    EXPECT_EQ(rig.face->Clients(), 4u);
    for (const int fd : churners) {
        rig.Send(1, kReadAllCoils, fd);
        rig.Turn();
        EXPECT_EQ(rig.AnswerWithin(200ms, fd), kNoCoilsOn) << "a newer churner stays served";
    }
}

// What each client of a full house did; times count from the start of the story.
enum class Story {
    Silent,         // connected at its time and said nothing
    Partial,        // connected at its time and sent part of a header
    FirstWrite,     // connected at its time; its first request, a write, waits for the bus
    Served,         // served a read before the story; read again at its time
    ServedWriting,  // served a read before the story; a write waits for the bus since its time
};
struct Client {
    Story story;
    BusClock::duration at;
};
struct HouseCase {
    const char* what;
    std::vector<Client> house;  // max_clients of them
    int makesRoom;              // the index of the one that goes; -1: the newcomer is refused
};

TEST(ModbusFaceOnCore, AFullHouseClosesTheRightClientForANewcomer) {
    const std::vector<HouseCase> cases = {
        {"a client that never spoke goes before a poller that read before it came",
         {{Story::Served, 0ms}, {Story::Silent, 10ms}, {Story::Silent, 20ms}},
         1},
        {"a request begun and never answered protects nobody",
         {{Story::Served, 0ms}, {Story::Partial, 10ms}, {Story::Silent, 20ms}},
         1},
        {"a first request waiting for the bus goes after those with nothing waiting",
         {{Story::Served, 0ms}, {Story::FirstWrite, 10ms}, {Story::Silent, 20ms}},
         2},
        {"a first request waiting for the bus goes before a client that was served",
         {{Story::Served, 0ms}, {Story::FirstWrite, 10ms}, {Story::Served, 20ms}},
         1},
        {"among served clients, the one idle longest",
         {{Story::Served, 20ms}, {Story::Served, 0ms}, {Story::Served, 10ms}},
         1},
        {"a served client in the middle of a request is passed over",
         {{Story::ServedWriting, 0ms}, {Story::Served, 10ms}, {Story::Served, 20ms}},
         1},
        {"every one in the middle of a request: the newcomer is refused",
         {{Story::ServedWriting, 0ms}, {Story::ServedWriting, 10ms}, {Story::ServedWriting, 20ms}},
         -1},
    };
    for (const HouseCase& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(
            {.client = false, .modbus = [&](ModbusSettings& s) { s.maxClients = c.house.size(); }});
        ASSERT_TRUE(rig.started);
        rig.RunFor(150ms);
        std::vector<int> fds(c.house.size(), -1);
        for (std::size_t i = 0; i < c.house.size(); ++i) {
            if (c.house[i].story != Story::Served && c.house[i].story != Story::ServedWriting)
                continue;
            fds[i] = rig.Connect();
            rig.Turn();
            rig.Send(1, kReadAllCoils, fds[i]);
            rig.Turn();
            ASSERT_EQ(rig.AnswerWithin(0ms, fds[i]), kNoCoilsOn);
        }
        rig.line.silent = true;  // a write waits for the board from now on
        const BusClock::time_point start = rig.now + 10ms;
        std::vector<std::size_t> order(c.house.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return c.house[a].at < c.house[b].at; });
        for (const std::size_t i : order) {
            rig.now = start + c.house[i].at;
            switch (c.house[i].story) {
                case Story::Silent:
                    fds[i] = rig.Connect();
                    break;
                case Story::Partial:
                    fds[i] = rig.Connect();
                    rig.Turn();
                    send(fds[i], "\0\1\0", 3, MSG_NOSIGNAL);
                    break;
                case Story::FirstWrite:
                    fds[i] = rig.Connect();
                    rig.Turn();
                    rig.Send(1, {0x05, 0x00, 0x00, 0xFF, 0x00}, fds[i]);
                    break;
                case Story::Served:
                    rig.Send(1, kReadAllCoils, fds[i]);
                    rig.Turn();
                    ASSERT_EQ(rig.AnswerWithin(0ms, fds[i]), kNoCoilsOn);
                    break;
                case Story::ServedWriting:
                    rig.Send(1, {0x05, 0x00, 0x00, 0xFF, 0x00}, fds[i]);
                    break;
            }
            ASSERT_GE(fds[i], 0);
            rig.Turn();
        }
        ASSERT_EQ(rig.face->Clients(), c.house.size());
        rig.now = start + 40ms;
        const int newcomer = rig.Connect();
        ASSERT_GE(newcomer, 0);
        rig.Turn();
        const int goes = c.makesRoom < 0 ? newcomer : fds[static_cast<std::size_t>(c.makesRoom)];
        EXPECT_TRUE(Rig::ClosedByFace(goes));
        for (std::size_t i = 0; i < fds.size(); ++i)
            EXPECT_EQ(Rig::OpenAndQuiet(fds[i]), static_cast<int>(i) != c.makesRoom)
                << "client " << i;
        if (c.makesRoom >= 0) {
            EXPECT_TRUE(Rig::OpenAndQuiet(newcomer));
        }
        EXPECT_EQ(rig.face->Clients(), c.house.size());
    }
}

// Input register 0 of the unit asked, or -1 when the answer is no such register.
int AgeRegister(Rig& rig, std::uint8_t unit) {
    rig.Send(unit, {0x04, 0x00, 0x00, 0x00, 0x01});
    rig.Turn();
    const Bytes answer = rig.AnswerWithin(0ms);
    if (answer.size() != 4 || answer[0] != 0x04 || answer[1] != 0x02) return -1;
    return (answer[2] << 8) | answer[3];
}

TEST(ModbusFaceOnCore, InputRegisterZeroIsTheLastReportsAgeEvenOfASilentBoard) {
    // Board 2 is served but not on the line: it never reports.
    Rig rig({.onLine = {1}, .modbus = [](ModbusSettings& s) { s.idleTimeout = 24h; }});
    ASSERT_TRUE(rig.started && rig.connected);
    rig.RunFor(150ms);
    EXPECT_LE(AgeRegister(rig, 1), 1) << "polled every 100 ms";
    EXPECT_EQ(AgeRegister(rig, 2), 65535) << "no report yet";

    rig.line.silent = true;
    const BusClock::time_point quiet = rig.now;
    rig.RunFor(2s);
    ASSERT_EQ(rig.core.Available(1), false);
    ASSERT_FALSE(rig.core.Board(1)->state) << "the core forgets a silent board's relays";
    // The last report came within a poll interval of the silence.
    const int age = AgeRegister(rig, 1);
    EXPECT_GE(age, (rig.now - quiet) / 100ms - 1);
    EXPECT_LE(age, (rig.now - quiet) / 100ms + 1);
    EXPECT_EQ(AgeRegister(rig, 2), 65535);

    rig.now += 2h;  // beyond what a register holds
    rig.Turn();
    EXPECT_EQ(AgeRegister(rig, 1), 65534);
    EXPECT_EQ(AgeRegister(rig, 2), 65535);
}

// True when this machine has IPv6 loopback: a socket bound to [::1].
bool HasIpv6Loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

TEST(ModbusFaceOnCore, AnIpv6WildcardListenerTakesIpv4ClientsAsIpv4) {
    if (!HasIpv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1 cannot be bound): a [::] "
                        "listener cannot be tried";
    struct Case {
        const char* allowFrom;  // "": everyone
        bool admitted;          // the IPv4 client on 127.0.0.1
    };
    for (const Case& c :
         {Case{"", true}, Case{"127.0.0.1", true}, Case{"::ffff:127.0.0.0/104", true},
          Case{"10.0.0.0/8", false}, Case{"::1", false}}) {
        SCOPED_TRACE(std::string("allow_from = ") + c.allowFrom);
        Rig rig({.listenHost = "[::]", .modbus = [&](ModbusSettings& s) {
                     std::string why;
                     if (*c.allowFrom != 0) {
                         ASSERT_TRUE(ParseNetworks(c.allowFrom, s.allowFrom, why)) << why;
                     }
                 }});
        ASSERT_TRUE(rig.started);
        ASSERT_TRUE(rig.connected) << "an IPv4 client reaches [::]";
        rig.RunFor(150ms);
        if (!c.admitted) {
            EXPECT_TRUE(Rig::ClosedByFace(rig.client));
            continue;
        }
        rig.Send(1, kReadAllCoils);
        rig.Turn();
        EXPECT_EQ(rig.AnswerWithin(200ms), kNoCoilsOn);
    }
    // IPv6 clients come in as before.
    Rig rig({.listenHost = "[::]", .client = false});
    ASSERT_TRUE(rig.started);
    const int v6 = rig.Connect(AF_INET6);
    ASSERT_GE(v6, 0);
    rig.RunFor(150ms);
    rig.Send(1, kReadAllCoils, v6);
    rig.Turn();
    EXPECT_EQ(rig.AnswerWithin(200ms, v6), kNoCoilsOn);
}

TEST(ModbusFaceOnCore, AnIpv4ListenerOnThePortLeavesTheIpv6WildcardToIpv6) {
    if (!HasIpv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1 cannot be bound): a [::] "
                        "listener cannot be tried";
    const int port = FreeTcpPort();
    FakeLine line({1});
    BusCore core(Rig::Core(64, 1024), &line);
    ModbusSettings settings;
    std::string why;
    ASSERT_TRUE(
        ParseEndpoints("127.0.0.1:" + std::to_string(port) + ", [::]:" + std::to_string(port),
                       settings.listen, why))
        << why;
    ModbusFace face(settings, core);
    std::string error;
    EXPECT_TRUE(face.Start(error)) << error;
}

// A client that gives up while its writes wait: those not yet on the line never go.
TEST(ModbusFaceOnCore, AClientThatClosesWithdrawsItsWaitingWrites) {
    Rig rig;
    ASSERT_TRUE(rig.started && rig.connected);
    rig.RunFor(150ms);
    rig.line.silent = true;  // the first write takes its retries while the others wait
    rig.Send(1, {0x05, 0x00, 0x00, 0xFF, 0x00});
    rig.Send(1, {0x05, 0x00, 0x01, 0xFF, 0x00});
    rig.Send(1, {0x05, 0x00, 0x02, 0xFF, 0x00});
    rig.Turn();
    rig.RunFor(30ms);  // the first goes out once the line is free
    ASSERT_EQ(rig.FramesLike(ChannelRequest(1, 1, true).frame), 1u);
    ASSERT_EQ(rig.core.WaitingCount(), 2u);
    const std::string source = Rig::SourceOf(rig.client);
    rig.Close(rig.client);
    rig.client = -1;
    rig.Turn();  // the face sees the close
    EXPECT_EQ(rig.core.WaitingCount(), 0u);
    rig.line.silent = false;
    rig.RunFor(1s);
    EXPECT_EQ(rig.FramesLike(ChannelRequest(1, 2, true).frame), 0u);
    EXPECT_EQ(rig.FramesLike(ChannelRequest(1, 3, true).frame), 0u);
    EXPECT_EQ(rig.line.bus.Bitmap(0) & (ChannelBit(2) | ChannelBit(3)), 0u);
    const CoreCounters counters = rig.core.Counters();
    ASSERT_TRUE(counters.commands.count(source)) << source;
    EXPECT_EQ(counters.commands.at(source).at("withdrawn"), 2u);
}

// Sixteen connections keep writes outstanding and fill the core's total bound; a seventeenth
// client's writes are still taken and carried out, one after another.
TEST(ModbusFaceOnCore, SixteenFloodingConnectionsLeaveANewOneItsTurn) {
    Rig rig({.sourceQueueLimit = 8, .totalQueueLimit = 64, .writeTimeout = 2s});
    ASSERT_TRUE(rig.started && rig.connected);
    rig.pollWait = 0;  // many wakes: the sockets are read as they stand
    rig.RunFor(150ms);
    struct Flooder {
        int fd = -1;
        std::uint16_t transaction = 0;
        Bytes inbox;  // answers read, not yet whole
    };
    std::vector<Flooder> flood(16);
    auto write = [](Flooder& f, int coil) {
        ++f.transaction;
        const Bytes adu = {static_cast<std::uint8_t>(f.transaction >> 8),
                           static_cast<std::uint8_t>(f.transaction),
                           0,
                           0,
                           0,
                           6,
                           1,
                           0x05,
                           0,
                           static_cast<std::uint8_t>(coil),
                           0xFF,
                           0};
        send(f.fd, adu.data(), adu.size(), MSG_NOSIGNAL);
    };
    for (std::size_t i = 0; i < flood.size(); ++i) {
        flood[i].fd = rig.Connect();
        ASSERT_GE(flood[i].fd, 0);
        for (int k = 0; k < 100; ++k) write(flood[i], 16 + static_cast<int>(i));
    }
    // Each answer a flooder gets, it sends another write: 100 stay outstanding.
    auto serveFlood = [&] {
        for (std::size_t i = 0; i < flood.size(); ++i) {
            Flooder& f = flood[i];
            std::uint8_t buffer[4096];
            ssize_t n = 0;
            while ((n = recv(f.fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                f.inbox.insert(f.inbox.end(), buffer, buffer + n);
                while (f.inbox.size() >= 6) {
                    const std::size_t length = (std::size_t{f.inbox[4]} << 8) | f.inbox[5];
                    if (f.inbox.size() < 6 + length) break;
                    f.inbox.erase(f.inbox.begin(), f.inbox.begin() + 6 + static_cast<long>(length));
                    write(f, 16 + static_cast<int>(i));
                }
            }
        }
    };
    // The newcomer connects last, so the face reads it after the flooders in each wake: the
    // flood has refilled the bound by the time its write is taken.
    rig.Close(rig.client);
    rig.client = rig.Connect();
    ASSERT_GE(rig.client, 0);
    for (int i = 0; i < 20 && rig.core.WaitingCount() < 64; ++i) {
        rig.Turn();
        serveFlood();
    }
    ASSERT_EQ(rig.core.WaitingCount(), 64u) << "the flood did not fill the bound";
    for (int k = 0; k < 4; ++k) {
        rig.Turn();
        serveFlood();
        // One may have gone to the line since; the flood's next writes fill its place.
        ASSERT_GE(rig.core.WaitingCount(), 63u) << "the flood keeps the bound full";
        rig.Send(2, {0x05, 0x00, static_cast<std::uint8_t>(k), 0xFF, 0x00});
        Bytes answer;
        const auto end = rig.now + 1500ms;
        while (answer.empty() && rig.now < end) {
            answer = rig.AnswerWithin(0ms);
            if (!answer.empty()) break;
            rig.now = std::min(
                rig.now + 5ms,
                std::max(rig.now + 1ms, std::min(rig.core.WakeAt(), rig.line.NextArrival())));
            rig.Turn();
            serveFlood();
        }
        EXPECT_EQ(answer, (Bytes{0x05, 0x00, static_cast<std::uint8_t>(k), 0xFF, 0x00}))
            << "write " << k << " of the newcomer";
    }
    EXPECT_EQ(rig.line.bus.Bitmap(1) & 0xFu, 0xFu);
    for (Flooder& f : flood) rig.Close(f.fd);
}

}  // namespace
