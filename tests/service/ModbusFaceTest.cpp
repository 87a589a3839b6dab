// tervoltd's Modbus TCP face as a whole process: simulated boards on a pseudo-terminal and a
// Modbus client of raw bytes on 127.0.0.1, no broker at all.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "link/BusVocabulary.h"
#include "tests/service/ModbusServiceFixture.h"
#include "tests/service/MqttFixture.h"

using namespace std::chrono_literals;

namespace {

// Talks to the service in raw bytes, so the tests can compare exact answers and also send frames a
// proper client library would not build. ModbusClient puts a request behind a TCP header, sends it
// and returns the answer without that header. The tests then hold the answer against the simulated
// board's relays, its frame count and the service's log. The port number here shows up in that log
// as COM13, which the test of the lost line waits for.
constexpr unsigned kCom = 13;

// One Modbus TCP connection; every wait has its deadline.
class ModbusClient {
public:
    // Does not report a failed connect itself: tests check Ok() first. TCP_NODELAY sends each
    // small request at once, which the tests with time limits need.
    explicit ModbusClient(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~ModbusClient() { close(m_fd); }
    bool Ok() const { return m_ok; }
    // Once a send has failed, m_ok stays false and later calls send nothing. MSG_NOSIGNAL turns a
    // connection the server has closed into an error here, where SIGPIPE would end the whole test
    // program.
    void SendRaw(const std::vector<std::uint8_t>& bytes) {
        m_ok = m_ok && send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
    }
    // The response PDU to `pdu` sent to `unit`; empty when none came in time.
    std::vector<std::uint8_t> Ask(std::uint8_t unit, const std::vector<std::uint8_t>& pdu,
                                  std::chrono::milliseconds wait = 3s) {
        // A new number for each request lets the check below tell this answer from a late one to
        // an earlier request.
        const std::uint16_t id = ++m_transaction;
        // Transaction id, protocol id 0, length, unit, with high bytes first. The length counts
        // the unit byte and the PDU: a PDU of 5 bytes gives 6.
        std::vector<std::uint8_t> adu = {static_cast<std::uint8_t>(id >> 8),
                                         static_cast<std::uint8_t>(id),
                                         0,
                                         0,
                                         static_cast<std::uint8_t>((pdu.size() + 1) >> 8),
                                         static_cast<std::uint8_t>(pdu.size() + 1),
                                         unit};
        adu.insert(adu.end(), pdu.begin(), pdu.end());
        SendRaw(adu);
        std::vector<std::uint8_t> header = Read(7, wait);
        if (header.size() != 7 || header[0] != adu[0] || header[1] != adu[1]) return {};
        // The answer's length counts its unit byte too, which the 7 header bytes already took. An
        // answer to 32 coils says 7, so 6 bytes are left to read. Below 2 there is no function
        // code.
        const std::size_t length = (std::size_t{header[4]} << 8) | header[5];
        if (length < 2) return {};
        // This read gets a deadline of its own, so a slow answer can take up to twice the wait.
        return Read(length - 1, wait);
    }
    // True when the server closed the connection within `wait`.
    bool ClosedWithin(std::chrono::milliseconds wait) {
        // The end is fixed once and the time left worked out anew each turn, so a server that
        // keeps sending bytes cannot stretch the wait.
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            std::uint8_t byte = 0;
            // Bytes that arrive first are dropped. Both an orderly end (0) and a reset (-1) count
            // as closed.
            if (recv(m_fd, &byte, 1, 0) <= 0) return true;
        }
    }

private:
    // Gathers bytes until count is reached, since TCP may deliver an answer in pieces. At the
    // deadline, or when the connection ends, it returns what it has, so callers must check the
    // size.
    std::vector<std::uint8_t> Read(std::size_t count, std::chrono::milliseconds wait) {
        std::vector<std::uint8_t> bytes;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (bytes.size() < count) {
            pollfd p{m_fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            std::uint8_t buffer[260];
            // Asks for no more than is still missing, so bytes of a following answer stay in the
            // socket.
            const ssize_t n = recv(m_fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
            if (n <= 0) break;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }
    int m_fd = -1;
    bool m_ok = false;
    std::uint16_t m_transaction = 0;
};

using Bytes = std::vector<std::uint8_t>;

// Puts relays 1 and 2 of board 1 in one interlock group, so that a test can have a write refused
// by the service.
class ModbusFace : public ModbusService {
protected:
    ModbusFace() : ModbusService(kCom) {}
    std::string Sections() const override { return "[interlock]\ngroup = 1: 1, 2\n"; }
};

// Function 1 from coil 0, for 0x20 = 32 coils.
const Bytes kReadAllCoils = {0x01, 0x00, 0x00, 0x00, 0x20};
// Coils count from 0 and relays from 1, so coil 2 is relay 3. On is FF00 and off 0000; a write
// that succeeds is answered with the same bytes.
Bytes WriteCoil(int coil, bool on) {
    return {0x05, 0x00, static_cast<std::uint8_t>(coil), static_cast<std::uint8_t>(on ? 0xFF : 0),
            0x00};
}

TEST_F(ModbusFace, ReadsAndWritesAsTheBoardConfirms) {
    ModbusClient client(m_port);
    ASSERT_TRUE(client.Ok());
    struct Step {
        const char* what;
        std::uint8_t unit;
        Bytes pdu;
        Bytes answer;
    };
    // The order matters: relay 1 must be on before relay 2 can be refused, and the registers
    // written before they are read back. Register 0 is then 0x1230, whose bits 4 to 7 are the 3 in
    // its low byte, so coils 5 to 8 read as 0x03.
    const std::vector<Step> steps = {
        {"all coils off", 1, kReadAllCoils, {0x01, 0x04, 0x00, 0x00, 0x00, 0x00}},
        {"coil 3 on, answered once confirmed", 1, WriteCoil(2, true), WriteCoil(2, true)},
        {"read back", 1, kReadAllCoils, {0x01, 0x04, 0x04, 0x00, 0x00, 0x00}},
        {"relay 1 on", 1, WriteCoil(0, true), WriteCoil(0, true)},
        {"relay 2 against the interlock", 1, WriteCoil(1, true), {0x85, 0x04}},
        {"both registers in one set-all",
         2,
         {0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x12, 0x30, 0x00, 0x01},
         {0x10, 0x00, 0x00, 0x00, 0x02}},
        {"registers read back",
         2,
         {0x03, 0x00, 0x00, 0x00, 0x02},
         {0x03, 0x04, 0x12, 0x30, 0x00, 0x01}},
        {"coils 5 to 8 of board 2 from the standard's bit order",
         2,
         {0x01, 0x00, 0x04, 0x00, 0x04},
         {0x01, 0x01, 0x03}},
        {"the board answers", 2, {0x02, 0x00, 0x00, 0x00, 0x01}, {0x02, 0x01, 0x01}},
        {"a unit that is no board here", 9, kReadAllCoils, {0x81, 0x0A}},
        {"unit 0 names no board without default_unit", 0, kReadAllCoils, {0x81, 0x0A}},
        {"outside the map", 1, {0x01, 0x00, 0x1E, 0x00, 0x05}, {0x81, 0x02}},
        {"a function it does not know", 1, {0x07}, {0x87, 0x01}},
        {"a coil value that is no on or off", 1, {0x05, 0x00, 0x00, 0x12, 0x34}, {0x85, 0x03}},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(client.Ask(s.unit, s.pdu), s.answer) << s.what << "\n" << m_service->Log();
    }
    // Relay 2 is missing because its write was refused. On board 2, register 0 fills the low 16
    // bits and register 1 the high ones.
    EXPECT_EQ(m_board->Bitmap(0), ChannelBit(1) | ChannelBit(3));
    EXPECT_EQ(m_board->Bitmap(1), 0x00011230u);
    // Who asked and why, for each exception.
    EXPECT_TRUE(m_service->WaitForLog("exception 04 to 127.0.0.1:")) << m_service->Log();
    EXPECT_TRUE(m_service->WaitForLog("refused board 1 relay 2 ON from modbus 127.0.0.1:"));
}

TEST_F(ModbusFace, AWriteTheBoardContradictsIsAServerFailure) {
    ModbusClient client(m_port);
    ASSERT_TRUE(client.Ok());
    m_board->SetStuck(ChannelBit(6));  // relay 6 never pulls in
    EXPECT_EQ(client.Ask(2, WriteCoil(5, true)), (Bytes{0x85, 0x04})) << m_service->Log();
    EXPECT_TRUE(m_service->WaitForLog("exception 04 to 127.0.0.1:")) << m_service->Log();
    // The read shows the relay as the board has it, off, and not as the write wanted it.
    EXPECT_EQ(client.Ask(2, kReadAllCoils), (Bytes{0x01, 0x04, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(ModbusFace, ReadsOfAFreshStateCostTheLineNothing) {
    ModbusClient client(m_port);
    ASSERT_TRUE(client.Ok());
    ASSERT_FALSE(client.Ask(1, kReadAllCoils).empty());
    const std::size_t before = m_board->FrameCount();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) ASSERT_EQ(client.Ask(1, kReadAllCoils).size(), 6u);
    const auto spent = std::chrono::steady_clock::now() - start;
    // Only the polls that fall due meanwhile, two boards every 100 ms.
    const auto polls = static_cast<std::size_t>(2 * (spent / 100ms) + 2);
    EXPECT_LE(m_board->FrameCount() - before, polls) << "200 reads";
}

TEST_F(ModbusFace, ASilentBoardIsToldAtOnceAndAWriteItDoesNotConfirmTimesOut) {
    ModbusClient client(m_port);
    ASSERT_TRUE(client.Ok());
    m_board->SetSilent(true);
    ASSERT_TRUE(m_service->WaitForLog("board 1 is offline")) << m_service->Log();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Ask(1, kReadAllCoils), (Bytes{0x81, 0x0B}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms)
        << "a silent board's read waits for nothing";
    // This input tells whether the board answers, so silence is a normal answer of 0 here and no
    // exception.
    EXPECT_EQ(client.Ask(1, {0x02, 0x00, 0x00, 0x00, 0x01}), (Bytes{0x02, 0x01, 0x00}));
    // The write goes out (the board may be back) and is answered 0B at its time limit.
    const std::size_t before = m_board->FrameCount();
    EXPECT_EQ(client.Ask(1, WriteCoil(4, true)), (Bytes{0x85, 0x0B}));
    EXPECT_GT(m_board->FrameCount(), before);
}

TEST_F(ModbusFace, WithTheLineGoneEveryUnitIsOutOfReach) {
    ModbusClient client(m_port);
    ASSERT_TRUE(client.Ok());
    m_board->Pull();  // the adapter pulled out
    ASSERT_TRUE(m_service->WaitForLog("serial line COM13 lost")) << m_service->Log();
    // Exception 0A says there is no way to the board, unlike the 0B of a board that is silent on a
    // working line.
    EXPECT_EQ(client.Ask(1, kReadAllCoils), (Bytes{0x81, 0x0A}));
    EXPECT_EQ(client.Ask(2, WriteCoil(0, true)), (Bytes{0x85, 0x0A}));
    // Back in, and served again without a restart.
    ASSERT_TRUE(m_board->Plug());
    // The log still holds the line from the first start, so only a second "board 1 answers" tells
    // that the board is back.
    auto count = [&](const std::string& text) {
        const std::string log = m_service->Log();
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return count("board 1 answers") >= 2; }, 10s)) << m_service->Log();
    EXPECT_EQ(client.Ask(1, kReadAllCoils).size(), 6u) << m_service->Log();
}

TEST_F(ModbusFace, AStalledOrHostileClientDelaysNobody) {
    ModbusClient stalled(m_port);
    ASSERT_TRUE(stalled.Ok());
    // Sent before the other client connects, so the half request is already pending while the
    // write below is timed.
    stalled.SendRaw({0x00});  // one byte of a header, then nothing
    ModbusClient client(m_port);
    ASSERT_TRUE(client.Ok());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Ask(1, WriteCoil(9, true)), WriteCoil(9, true));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(stalled.ClosedWithin(3s)) << "a request begun must end within a second";
    // Not Modbus: a protocol id other than 0, and a length that lies, close the connection.
    for (const Bytes& bad : {Bytes{0, 1, 0, 7, 0, 6, 1, 1, 0, 0, 0, 1},
                             Bytes{0, 1, 0, 0, 0xFF, 0xFF, 1, 1, 0, 0, 0, 1}}) {
        // A connection for each frame, as the server is expected to close it. Each frame has just
        // one wrong field: protocol id 7 in the first, length 0xFFFF in the second.
        ModbusClient hostile(m_port);
        ASSERT_TRUE(hostile.Ok());
        hostile.SendRaw(bad);
        EXPECT_TRUE(hostile.ClosedWithin(3s));
    }
    // Random frames and bytes from a bounded loop: answered or closed, and the service lives.
    std::mt19937 random(7);
    // The fixed seed gives the same bytes in each run. Even rounds put a correct header for unit 1
    // before the noise, so it gets as far as the request itself; odd rounds send noise in place of
    // the header.
    for (int round = 0; round < 300; ++round) {
        ModbusClient noisy(m_port);
        ASSERT_TRUE(noisy.Ok());
        Bytes bytes;
        const std::size_t length = 1 + random() % 40;
        const bool framed = round % 2 == 0;
        if (framed) bytes = {0, 1, 0, 0, 0, static_cast<std::uint8_t>(length + 1), 1};
        for (std::size_t i = 0; i < length; ++i)
            bytes.push_back(static_cast<std::uint8_t>(random()));
        // No answer is awaited: the client closes at the end of the round, perhaps while the
        // service is still at work on its bytes.
        noisy.SendRaw(bytes);
    }
    // (The first client, idle meanwhile, may have made room for them: max_clients.)
    ModbusClient after(m_port);
    ASSERT_TRUE(after.Ok());
    // Only the size is compared, since random frames to unit 1 may have switched relays.
    EXPECT_EQ(after.Ask(1, kReadAllCoils).size(), 6u) << m_service->Log();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // At most 10 MiB at the peak. Sanitizers add memory of their own, so their builds leave this
    // out.
    EXPECT_LE(m_service->PeakRssKib(), 10 * 1024);
#endif
}

class ReadOnlyModbusFace : public ModbusFace {
protected:
    std::string ModbusKeys() const override { return "read_only = true\n"; }
};

// Tries a coil and a register write, functions 5 and 6. Both get exception 01, with 0x80 added to
// the function code, while a read still works. The board's bitmap at the end shows that neither
// write switched a relay.
TEST_F(ReadOnlyModbusFace, ReadsButRefusesEveryWrite) {
    ModbusClient client(m_port);
    ASSERT_TRUE(client.Ok());
    EXPECT_EQ(client.Ask(1, WriteCoil(0, true)), (Bytes{0x85, 0x01}));
    EXPECT_EQ(client.Ask(1, {0x06, 0x00, 0x00, 0xFF, 0xFF}), (Bytes{0x86, 0x01}));
    EXPECT_EQ(client.Ask(1, kReadAllCoils), (Bytes{0x01, 0x04, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(m_board->Bitmap(0), 0u);
}

}  // namespace
