// tervolt-board: relay boards on a pseudo-terminal, linked as COMn for the panel to open.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/board/BoardServer.h"

namespace {

const char* const USAGE =
    "Usage: tervolt-board [options]\n"
    "Simulates relay boards on a pseudo-terminal and links it as COMn in\n"
    "$XDG_CONFIG_HOME/tervolt/ports (default ~/.config/tervolt/ports), where the panel finds it.\n"
    "Prints one line \"COMn device\" when it is ready; removes the link when it ends.\n"
    "\n"
    "  --com N          the COM number to serve (1..255, default 1)\n"
    "  --address A      a board at bus address A (0..255, default 1); repeat for several boards\n"
    "  --noise RATE     send RATE random bytes per second, unasked\n"
    "  --corrupt P      change each reply byte with chance P (0..1)\n"
    "  --drop P         leave out each reply byte with chance P (0..1)\n"
    "  --silent         never answer\n"
    "  --delay MS       answer MS milliseconds after the request\n"
    "  --seed S         seed of the random faults (default 1)\n"
    "  --help           this text\n";

bool ParseNumber(const char* text, double low, double high, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
    BoardOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "--silent") {
            options.faults.silent = true;
            continue;
        }
        struct Numeric {
            const char* name;
            double low, high;
        };
        static const Numeric numerics[] = {{"--com", 1, 255},   {"--address", 0, 255},
                                           {"--noise", 0, 1e7}, {"--corrupt", 0, 1},
                                           {"--drop", 0, 1},    {"--delay", 0, 60000},
                                           {"--seed", 0, 4294967295.0}};
        const Numeric* found = nullptr;
        for (const Numeric& n : numerics)
            if (arg == n.name) found = &n;
        double value = 0;
        if (found == nullptr || i + 1 >= argc || !ParseNumber(argv[i + 1], found->low, found->high, value)) {
            std::fprintf(stderr, "tervolt-board: bad option %s\n%s", arg.c_str(), USAGE);
            return 2;
        }
        ++i;
        if (arg == "--com") options.com = static_cast<unsigned>(value);
        if (arg == "--address") options.addresses.push_back(static_cast<std::uint8_t>(value));
        if (arg == "--noise") options.noisePerSecond = value;
        if (arg == "--corrupt") options.faults.corruptRate = value;
        if (arg == "--drop") options.faults.dropRate = value;
        if (arg == "--delay") options.replyDelayMs = static_cast<int>(value);
        if (arg == "--seed") options.faults.seed = static_cast<std::uint32_t>(value);
    }

    // SIGINT and SIGTERM end the loop like any other event, so the link is removed.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int stopFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (stopFd < 0) {
        std::perror("tervolt-board: signalfd");
        return 1;
    }

    int status = 0;
    {
        BoardServer server(options);
        std::string error;
        if (!server.Open(error)) {
            std::fprintf(stderr, "tervolt-board: %s\n", error.c_str());
            status = 1;
        } else {
            std::printf("COM%u %s\n", options.com, server.DevicePath().c_str());
            std::fflush(stdout);
            server.Run(stopFd);
        }
    }
    close(stopFd);
    return status;
}
