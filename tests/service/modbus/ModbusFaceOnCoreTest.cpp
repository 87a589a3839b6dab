// The Modbus face on the core with a fake line and clock: the client's bytes go over a real
// loopback socket, and the test drives the loop one wake at a time, so what reaches the line
// between a request and its answer is exact.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/modbus/ModbusFace.h"
#include "tests/service/MqttFixture.h"
#include "tests/service/core/FakeLine.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

class Rig {
public:
    explicit Rig(std::size_t sourceQueueLimit = 64, std::size_t totalQueueLimit = 1024,
                 std::chrono::milliseconds writeTimeout = 400ms)
        : line({1, 2}), core(Core(sourceQueueLimit, totalQueueLimit), &line) {
        port = FreeTcpPort();
        std::string why;
        ModbusSettings settings;
        settings.listen = {*ParseEndpoint("127.0.0.1:" + std::to_string(port), why)};
        settings.writeTimeout = writeTimeout;
        face = std::make_unique<ModbusFace>(settings, core);
        std::string error;
        started = face->Start(error);
        core.AddFace(face.get());
        client = Connect();
        connected = client >= 0;
        Turn();  // accepts the client, opens the line
    }
    ~Rig() {
        if (client >= 0) close(client);
    }

    static CoreSettings Core(std::size_t sourceQueueLimit, std::size_t totalQueueLimit) {
        CoreSettings settings;
        settings.port = "fake";
        settings.bus.boards = {1, 2};
        settings.sourceQueueLimit = sourceQueueLimit;
        settings.totalQueueLimit = totalQueueLimit;
        return settings;
    }
    // Another client on the face's listener; -1 when it cannot connect.
    int Connect() const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        return fd;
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
    Bytes AnswerWithin(BusClock::duration most) {
        const auto end = now + most;
        for (;;) {
            pollfd p{client, POLLIN, 0};
            while (poll(&p, 1, 0) > 0) {
                std::uint8_t buffer[300];
                const ssize_t n = recv(client, buffer, sizeof buffer, 0);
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
    void Send(std::uint8_t unit, const Bytes& pdu) {
        Bytes adu = {0, ++transaction, 0, 0, 0, static_cast<std::uint8_t>(pdu.size() + 1), unit};
        adu.insert(adu.end(), pdu.begin(), pdu.end());
        send(client, adu.data(), adu.size(), MSG_NOSIGNAL);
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
    Bytes inbox;  // answers read and not yet taken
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
    Rig rig(1);  // one command of a source may wait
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
    close(rig.client);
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
    Rig rig(8, 64, 2s);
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
    close(rig.client);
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
    for (Flooder& f : flood) close(f.fd);
}

}  // namespace
