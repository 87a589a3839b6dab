// The Modbus face on the core with a fake line and clock: the client's bytes go over a real
// loopback socket, and the test drives the loop one wake at a time, so what reaches the line
// between a request and its answer is exact.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "service/modbus/ModbusFace.h"
#include "tests/service/MqttFixture.h"
#include "tests/service/core/FakeLine.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

class Rig {
public:
    explicit Rig(std::size_t sourceQueueLimit = 64)
        : line({1, 2}), core(Core(sourceQueueLimit), &line) {
        const int port = FreeTcpPort();
        std::string why;
        ModbusSettings settings;
        settings.listen = {*ParseEndpoint("127.0.0.1:" + std::to_string(port), why)};
        face = std::make_unique<ModbusFace>(settings, core);
        std::string error;
        started = face->Start(error);
        core.AddFace(face.get());
        m_port = port;
        client = Connect();
        connected = client >= 0;
        Turn();  // accepts the client, opens the line
    }
    ~Rig() {
        for (const int fd : m_clients) close(fd);
    }

    // Another client; the loop accepts it at its next turn. -1 when it cannot connect.
    int Connect() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        m_clients.push_back(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? fd : -1;
    }

    static CoreSettings Core(std::size_t sourceQueueLimit) {
        CoreSettings settings;
        settings.port = "fake";
        settings.bus.boards = {1, 2};
        settings.sourceQueueLimit = sourceQueueLimit;
        return settings;
    }

    // One wake of the loop at the fake time `now`: the face, then the core.
    void Turn() {
        std::vector<pollfd> fds;
        CoreFace::Clock::time_point wake = CoreFace::Clock::time_point::max();
        face->Prepare(now, fds, wake);
        poll(fds.data(), fds.size(), 20);  // the client's bytes are on loopback already
        face->Ready(now, fds.data(), fds.size());
        line.now = now;
        core.Step(now);
    }
    // Turns until the client (the first when not named) has an answer or `most` of fake time
    // passed.
    Bytes AnswerWithin(BusClock::duration most, int from = -1) {
        if (from < 0) from = client;
        Bytes& inbox = inboxes[from];
        const auto end = now + most;
        for (;;) {
            pollfd p{from, POLLIN, 0};
            while (poll(&p, 1, 0) > 0) {
                std::uint8_t buffer[300];
                const ssize_t n = recv(from, buffer, sizeof buffer, 0);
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
    void Send(std::uint8_t unit, const Bytes& pdu, int to = -1) {
        Bytes adu = {0, ++transaction, 0, 0, 0, static_cast<std::uint8_t>(pdu.size() + 1), unit};
        adu.insert(adu.end(), pdu.begin(), pdu.end());
        send(to < 0 ? client : to, adu.data(), adu.size(), MSG_NOSIGNAL);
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
    int client = -1;
    bool started = false;
    bool connected = false;
    std::uint8_t transaction = 0;
    std::map<int, Bytes> inboxes;  // by client: answers read and not yet taken

private:
    int m_port = 0;
    std::vector<int> m_clients;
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

TEST(ModbusFaceOnCore, PartialWritesFromTwoClientsInOneTurnAreBothKept) {
    struct Case {
        const char* what;
        Bytes first, second;  // PDUs, each from a client of its own
        RelayBitmap after;    // from all off
    };
    const Case cases[] = {
        // Coils 8-15 and 16-23 all on.
        {"FC15 beside FC15",
         {0x0F, 0x00, 0x08, 0x00, 0x08, 0x01, 0xFF},
         {0x0F, 0x00, 0x10, 0x00, 0x08, 0x01, 0xFF},
         0x00FFFF00},
        // Coil 19 (relay 20) on; register 0 (relays 1-16) to 0x00FF.
        {"FC05 beside FC06",
         {0x05, 0x00, 0x13, 0xFF, 0x00},
         {0x06, 0x00, 0x00, 0x00, 0xFF},
         ChannelBit(20) | 0x000000FF},
        // Register 1 (relays 17-32) to 0x8001; coils 0-3 on.
        {"FC16 beside FC15",
         {0x10, 0x00, 0x01, 0x00, 0x01, 0x02, 0x80, 0x01},
         {0x0F, 0x00, 0x00, 0x00, 0x04, 0x01, 0x0F},
         0x8001000F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        ASSERT_TRUE(rig.started && rig.connected);
        const int other = rig.Connect();
        ASSERT_GE(other, 0);
        rig.RunFor(150ms);  // both clients accepted, both boards polled
        ASSERT_TRUE(rig.core.Available(1));
        rig.Send(1, c.first);
        rig.Send(1, c.second, other);
        rig.Turn();  // the face reads both in one wake and submits both
        // A write's answer echoes its function, address and quantity (all of it for 05, 06).
        const auto echo = [](const Bytes& pdu) {
            return pdu[0] == 0x05 || pdu[0] == 0x06 ? pdu : Bytes(pdu.begin(), pdu.begin() + 5);
        };
        EXPECT_EQ(rig.AnswerWithin(1s), echo(c.first));
        EXPECT_EQ(rig.AnswerWithin(1s, other), echo(c.second));
        EXPECT_EQ(rig.line.bus.Bitmap(0), c.after) << "one write undid the other";
    }
}

}  // namespace
