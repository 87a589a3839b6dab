// tervoltd-modbus-compare: one libmodbus client reading 32 coils of unit 1 as fast as answers
// come, for the same time, against tervoltd's Modbus face (a simulated board on a
// pseudo-terminal, the state answered as confirmed) and against the Modbus TCP server of
// Debian's python3-pymodbus serving a fixed table. Exit status 0 when tervoltd answers at
// least five times as many requests a second.
#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/service/MqttFixture.h"

namespace {

using namespace std::chrono_literals;

// Connects within `wait` (a server that is still starting); nullptr when it does not answer.
modbus_t* Connect(int port, std::chrono::seconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
        modbus_set_slave(ctx, 1);
        modbus_set_response_timeout(ctx, 1, 0);
        std::uint8_t bits[32];
        if (modbus_connect(ctx) == 0 && modbus_read_bits(ctx, 0, 32, bits) == 32) return ctx;
        modbus_close(ctx);
        modbus_free(ctx);
        WaitUntil([] { return false; }, 50ms);  // a server still starting: try again shortly
    }
    return nullptr;
}

struct Rate {
    long answered = 0;
    long failed = 0;
    double perSecond = 0;
};

Rate Hammer(modbus_t* ctx, std::chrono::seconds span) {
    Rate rate;
    std::uint8_t bits[32];
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < span) {
        if (modbus_read_bits(ctx, 0, 32, bits) == 32)
            ++rate.answered;
        else
            ++rate.failed;
    }
    rate.perSecond =
        static_cast<double>(rate.answered) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const auto span = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 10);
    TempDir dir;
    std::filesystem::create_directories(dir.Path() + "/run");
    ::setenv("RUNTIME_DIRECTORY", (dir.Path() + "/run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.Path() + "/cfg").c_str(), 1);
    PtyBoard board(dir.Path() + "/cfg/tervolt/ports", 61, {1});
    if (!board.Plug()) return 1;
    const int ourPort = FreeTcpPort();
    BridgeRun service(dir,
                      "[serial]\nport = COM61\naddresses = 1\nbus = compare\n[modbus]\n"
                      "listen = 127.0.0.1:" +
                          std::to_string(ourPort) + "\n");
    if (!service.Start() || !service.WaitForLog("board 1 answers")) {
        std::fprintf(stderr, "tervoltd did not start:\n%s", service.Log().c_str());
        return 1;
    }
    const int theirPort = FreeTcpPort();
    Child pymodbus;
    if (!pymodbus.Start({"/usr/bin/python3", PYMODBUS_SERVER, std::to_string(theirPort)}, {},
                        dir.Path() + "/pymodbus.log")) {
        std::fprintf(stderr, "cannot start the pymodbus server\n");
        return 1;
    }
    modbus_t* ours = Connect(ourPort, 10s);
    modbus_t* theirs = Connect(theirPort, 20s);
    if (ours == nullptr || theirs == nullptr) {
        std::fprintf(stderr, "cannot reach %s\n", ours == nullptr ? "tervoltd" : "pymodbus");
        return 1;
    }
    const Rate a = Hammer(ours, span);
    const Rate b = Hammer(theirs, span);
    const double cpu = static_cast<double>(service.CpuTime().count());
    modbus_close(ours);
    modbus_free(ours);
    modbus_close(theirs);
    modbus_free(theirs);
    pymodbus.Signal(SIGTERM);
    pymodbus.Wait(5s);
    const double ratio = b.perSecond > 0 ? a.perSecond / b.perSecond : 0;
    std::printf("| server | read 32 coils, answers a second | failed |\n|---|---|---|\n");
    std::printf("| tervoltd (Modbus face, confirmed state) | %.0f | %ld |\n", a.perSecond,
                a.failed);
    std::printf("| python3-pymodbus server, fixed table | %.0f | %ld |\n", b.perSecond, b.failed);
    std::printf("| ratio | %.1fx | goal at least 5x: %s |\n", ratio,
                ratio >= 5 ? "met" : "not met");
    std::printf("tervoltd CPU over the run: %.0f ms\n", cpu);
    const int stopped = service.Terminate();
    if (stopped != 0) std::fprintf(stderr, "tervoltd ended with %d\n", stopped);
    return ratio >= 5 && a.failed == 0 && stopped == 0 ? 0 : 1;
}
