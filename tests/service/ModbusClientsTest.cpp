// tervoltd's Modbus TCP face against Modbus clients that others wrote, as users will run them:
// mbpoll and a pymodbus script as whole processes, libmodbus linked in. Simulated boards on a
// pseudo-terminal, no broker.
#include <gtest/gtest.h>
#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "link/BusVocabulary.h"
#include "tests/ctl/Program.h"
#include "tests/service/ModbusServiceFixture.h"
#include "tests/service/MqttFixture.h"

using namespace std::chrono_literals;

namespace {

constexpr unsigned kCom = 14;
constexpr auto kClientDeadline = 20s;

class ModbusClients : public ModbusService {
protected:
    ModbusClients() : ModbusService(kCom) {}
    // Silences board 1 and waits until the service has marked it offline.
    void Silence() {
        m_board->SetSilent(true);
        ASSERT_TRUE(m_service->WaitForLog("board 1 is offline")) << m_service->Log();
    }
};

// ---- mbpoll --------------------------------------------------------------------------------

struct Finished {
    int status;
    std::string out, err;
};

Finished RunToEnd(const std::string& path, const std::vector<std::string>& args) {
    Program program(path, args);
    const int status = program.Wait(kClientDeadline);
    return {status, program.out, program.err};
}

// mbpoll's read lines, "[5]: \t1", as a bitmap of coils (reference 1 is relay 1); the count of
// lines seen goes to `lines`.
RelayBitmap CoilsFromMbpoll(const std::string& out, int& lines) {
    static const std::regex line(R"(^\[(\d+)\]:\s*([01])\s*$)");
    RelayBitmap bits = 0;
    lines = 0;
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) continue;
        ++lines;
        const int reference = std::stoi(m[1]);
        if (m[2] == "1" && reference >= 1 && reference <= 32)
            bits |= ChannelBit(static_cast<unsigned>(reference));
    }
    return bits;
}

TEST_F(ModbusClients, MbpollReadsThirtyTwoCoilsAndWritesOne) {
    const std::string port = std::to_string(m_port);
    const std::vector<std::string> read = {"-m", "tcp", "-a", "1",  "-t", "0",  "-r",
                                           "1",  "-c",  "32", "-1", "-p", port, "127.0.0.1"};
    Finished before = RunToEnd("/usr/bin/mbpoll", read);
    ASSERT_EQ(before.status, 0) << before.out << before.err;
    int lines = 0;
    EXPECT_EQ(CoilsFromMbpoll(before.out, lines), 0u) << before.out;
    EXPECT_EQ(lines, 32) << before.out;

    // Reference 5 (mbpoll counts from 1) is coil 4, relay 5.
    Finished write = RunToEnd("/usr/bin/mbpoll", {"-m", "tcp", "-a", "1", "-t", "0", "-r", "5",
                                                  "-1", "-p", port, "127.0.0.1", "1"});
    ASSERT_EQ(write.status, 0) << write.out << write.err << m_service->Log();
    EXPECT_NE(write.out.find("Written 1 references"), std::string::npos) << write.out;
    EXPECT_EQ(m_board->Bitmap(0), ChannelBit(5));
    EXPECT_EQ(m_board->Bitmap(1), 0u) << "unit 1 is board 1 only";

    Finished after = RunToEnd("/usr/bin/mbpoll", read);
    ASSERT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_EQ(CoilsFromMbpoll(after.out, lines), ChannelBit(5)) << after.out;
    EXPECT_EQ(lines, 32);
}

// ---- libmodbus -----------------------------------------------------------------------------

// A libmodbus context connected to the service, freed at the end of the scope.
class Libmodbus {
public:
    explicit Libmodbus(int port) : m_ctx(modbus_new_tcp("127.0.0.1", port)) {
        if (m_ctx == nullptr) return;
        modbus_set_response_timeout(m_ctx, 3, 0);
        m_ok = modbus_connect(m_ctx) == 0;
    }
    ~Libmodbus() {
        if (m_ctx == nullptr) return;
        modbus_close(m_ctx);
        modbus_free(m_ctx);
    }
    Libmodbus(const Libmodbus&) = delete;
    Libmodbus& operator=(const Libmodbus&) = delete;
    bool Ok() const { return m_ok; }
    modbus_t* operator*() const { return m_ctx; }

private:
    modbus_t* m_ctx;
    bool m_ok = false;
};

std::vector<std::uint8_t> BitsOf(RelayBitmap bitmap, int from, int count) {
    std::vector<std::uint8_t> bits;
    for (int i = from; i < from + count; ++i) bits.push_back((bitmap >> i) & 1u);
    return bits;
}

TEST_F(ModbusClients, LibmodbusWritesAndReadsCoilsAndRegisters) {
    Libmodbus client(m_port);
    ASSERT_TRUE(client.Ok()) << modbus_strerror(errno);
    ASSERT_EQ(modbus_set_slave(*client, 1), 0);
    // Steps one after another: each begins from the state the one before left.
    struct Step {
        const char* what;
        int address, count;
        RelayBitmap written;  // the bits given at address..address+count
        RelayBitmap expected;
    };
    const std::vector<Step> coilSteps = {
        {"all 32 coils with function 15", 0, 32, 0xA5C30F01u, 0xA5C30F01u},
        {"4 coils in the middle keep the others", 8, 4, 0x00000500u, 0xA5C30501u},
        {"the top coil alone", 31, 1, 0, 0x25C30501u},
        {"all off", 0, 32, 0, 0},
    };
    for (const Step& s : coilSteps) {
        const std::vector<std::uint8_t> bits = BitsOf(s.written, s.address, s.count);
        ASSERT_EQ(modbus_write_bits(*client, s.address, s.count, bits.data()), s.count)
            << s.what << ": " << modbus_strerror(errno) << "\n"
            << m_service->Log();
        EXPECT_EQ(m_board->Bitmap(0), s.expected) << s.what;
        std::vector<std::uint8_t> read(32, 0xEE);
        ASSERT_EQ(modbus_read_bits(*client, 0, 32, read.data()), 32) << modbus_strerror(errno);
        EXPECT_EQ(read, BitsOf(s.expected, 0, 32)) << s.what;
    }

    // Registers: relays 1-16 and 17-32, bit 0 the lowest relay.
    const std::uint16_t registers[2] = {0x1234, 0x8001};
    ASSERT_EQ(modbus_write_registers(*client, 0, 2, registers), 2) << modbus_strerror(errno);
    EXPECT_EQ(m_board->Bitmap(0), 0x80011234u);
    std::uint16_t back[2] = {0, 0};
    ASSERT_EQ(modbus_read_registers(*client, 0, 2, back), 2) << modbus_strerror(errno);
    EXPECT_EQ(back[0], 0x1234);
    EXPECT_EQ(back[1], 0x8001);
    EXPECT_EQ(m_board->Bitmap(1), 0u) << "unit 1 is board 1 only";
}

TEST_F(ModbusClients, LibmodbusWritesOfTwoClientsAtTheSameMomentAreBothKept) {
    Libmodbus first(m_port);
    Libmodbus second(m_port);
    ASSERT_TRUE(first.Ok() && second.Ok()) << modbus_strerror(errno);
    ASSERT_EQ(modbus_set_slave(*first, 1), 0);
    ASSERT_EQ(modbus_set_slave(*second, 1), 0);
    const std::vector<std::uint8_t> on(8, 1);
    const std::vector<std::uint8_t> none(32, 0);
    // Each pair from all off: coils 8-15 and 16-23 (FC15 twice); coil 19 (FC05) beside
    // register 0, relays 1-16, to 0x00FF (FC06).
    struct Pair {
        const char* what;
        std::function<int()> a, b;
        int aCount, bCount;  // what libmodbus returns for each when it was done
        RelayBitmap after;
    };
    const Pair pairs[] = {
        {"FC15 beside FC15", [&] { return modbus_write_bits(*first, 8, 8, on.data()); },
         [&] { return modbus_write_bits(*second, 16, 8, on.data()); }, 8, 8, 0x00FFFF00u},
        {"FC05 beside FC06", [&] { return modbus_write_bit(*first, 19, 1); },
         [&] { return modbus_write_register(*second, 0, 0x00FF); }, 1, 1, ChannelBit(20) | 0xFFu},
    };
    for (const Pair& pair : pairs) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(std::string(pair.what) + ", round " + std::to_string(round));
            ASSERT_EQ(modbus_write_bits(*first, 0, 32, none.data()), 32) << modbus_strerror(errno);
            std::promise<void> go;
            std::shared_future<void> start = go.get_future().share();
            auto a = std::async(std::launch::async, [&] {
                start.wait();
                return pair.a();
            });
            auto b = std::async(std::launch::async, [&] {
                start.wait();
                return pair.b();
            });
            go.set_value();
            EXPECT_EQ(a.get(), pair.aCount) << modbus_strerror(errno);
            EXPECT_EQ(b.get(), pair.bCount) << modbus_strerror(errno);
            EXPECT_EQ(m_board->Bitmap(0), pair.after) << "one write undid the other";
        }
    }
}

TEST_F(ModbusClients, LibmodbusSeesTheGatewayExceptions) {
    Libmodbus client(m_port);
    ASSERT_TRUE(client.Ok()) << modbus_strerror(errno);
    std::vector<std::uint8_t> bits(32, 0);
    std::uint8_t answers = 0;

    // A unit that is not on the bus: no path to it.
    ASSERT_EQ(modbus_set_slave(*client, 9), 0);
    errno = 0;
    EXPECT_EQ(modbus_read_bits(*client, 0, 32, bits.data()), -1);
    EXPECT_EQ(errno, EMBXGPATH) << modbus_strerror(errno);

    ASSERT_EQ(modbus_set_slave(*client, 1), 0);
    ASSERT_EQ(modbus_read_input_bits(*client, 0, 1, &answers), 1) << modbus_strerror(errno);
    EXPECT_EQ(answers, 1);

    // A silent board: its target fails to respond, for reads at once and for writes at the
    // write timeout; the connection stays usable and the discrete input tells the silence.
    ASSERT_NO_FATAL_FAILURE(Silence());
    errno = 0;
    EXPECT_EQ(modbus_read_bits(*client, 0, 32, bits.data()), -1);
    EXPECT_EQ(errno, EMBXGTAR) << modbus_strerror(errno);
    errno = 0;
    EXPECT_EQ(modbus_write_bit(*client, 3, 1), -1);
    EXPECT_EQ(errno, EMBXGTAR) << modbus_strerror(errno);
    ASSERT_EQ(modbus_read_input_bits(*client, 0, 1, &answers), 1) << modbus_strerror(errno);
    EXPECT_EQ(answers, 0);

    // The line speaks again (the fixture silences every board on it): the same connection
    // sees the board back and switches it.
    m_board->SetSilent(false);
    EXPECT_TRUE(WaitUntil([&] {
        return modbus_read_input_bits(*client, 0, 1, &answers) == 1 && answers == 1;
    })) << m_service->Log();
    EXPECT_EQ(modbus_write_bit(*client, 6, 1), 1) << modbus_strerror(errno);
    EXPECT_EQ(m_board->Bitmap(0), ChannelBit(7)) << m_service->Log();
}

// ---- pymodbus ------------------------------------------------------------------------------

Finished RunPymodbus(int port, int unit, const std::vector<std::string>& operations) {
    std::vector<std::string> args = {TERVOLT_PYMODBUS_CLIENT, std::to_string(port),
                                     std::to_string(unit)};
    args.insert(args.end(), operations.begin(), operations.end());
    // Debian's interpreter, which has Debian's pymodbus, whatever python3 the PATH finds first.
    return RunToEnd("/usr/bin/python3", args);
}

TEST_F(ModbusClients, PymodbusWritesAndReadsSingleCoils) {
    const Finished run =
        RunPymodbus(m_port, 2, {"w:0:1", "w:7:1", "w:31:1", "r:0:8", "w:7:0", "r:0:8", "r:24:8"});
    ASSERT_EQ(run.status, 0) << run.out << run.err << m_service->Log();
    EXPECT_EQ(run.out,
              "w 0 1 ok\n"
              "w 7 1 ok\n"
              "w 31 1 ok\n"
              "r 0 8 10000001\n"
              "w 7 0 ok\n"
              "r 0 8 10000000\n"
              "r 24 8 00000001\n")
        << run.err;
    EXPECT_EQ(m_board->Bitmap(1), ChannelBit(1) | ChannelBit(32));
    EXPECT_EQ(m_board->Bitmap(0), 0u) << "unit 2 is board 2 only";
}

TEST_F(ModbusClients, PymodbusSeesExceptionElevenForASilentBoard) {
    ASSERT_NO_FATAL_FAILURE(Silence());
    const Finished run = RunPymodbus(m_port, 1, {"r:0:32", "w:3:1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err << m_service->Log();
    EXPECT_EQ(run.out,
              "r 0 32 exception 11\n"
              "w 3 1 exception 11\n")
        << run.err;
}

}  // namespace
