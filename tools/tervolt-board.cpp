// tervolt-board: relay boards on a pseudo-terminal, linked as COMn for the panel to open.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tools/board/BoardArgs.h"
#include "tools/board/BoardServer.h"

int main(int argc, char** argv) {
    BoardOptions options;
    std::string usageError;
    switch (ParseBoardArgs(argc, argv, options, usageError)) {
        case BoardArgs::Help:
            std::fputs(BoardUsage(), stdout);
            return 0;
        case BoardArgs::Version:
            std::printf("tervolt-board %s\n", TERVOLT_VERSION);
            return 0;
        case BoardArgs::Bad:
            std::fprintf(stderr, "tervolt-board: %s\n%s", usageError.c_str(), BoardUsage());
            return 2;
        case BoardArgs::Serve:
            break;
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
            status = server.NumberTaken() ? 2 : 1;
        } else {
            std::printf("COM%u %s\n", options.com, server.DevicePath().c_str());
            std::fflush(stdout);
            server.Run(stopFd);
        }
    }
    close(stopFd);
    return status;
}
