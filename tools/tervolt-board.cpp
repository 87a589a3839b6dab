// tervolt-board: relay boards on a pseudo-terminal, linked as COMn for the panel to open.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "startup/StopSignals.h"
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

    // SIGINT, SIGTERM and SIGHUP end the loop like any other event, so the link is removed.
    std::string error;
    const int stopFd = OpenStopSignals(error);
    if (stopFd < 0) {
        std::fprintf(stderr, "tervolt-board: cannot take over the stop signals: %s\n",
                     error.c_str());
        return 1;
    }
    // SIGUSR1 asks what the board has heard, for measurements that count requests.
    const int reportFd = OpenSignalFd({SIGUSR1}, error);
    if (reportFd < 0) {
        std::fprintf(stderr, "tervolt-board: cannot take over SIGUSR1: %s\n", error.c_str());
        close(stopFd);
        return 1;
    }

    int status = 0;
    {
        BoardServer server(options);
        if (!server.Open(error)) {
            std::fprintf(stderr, "tervolt-board: %s\n", error.c_str());
            status = server.Refused() ? 2 : 1;
        } else {
            std::printf("COM%u %s\n", options.com, server.DevicePath().c_str());
            std::fflush(stdout);
            server.Run(stopFd, reportFd, [&server] {
                std::printf("received %llu bytes, %llu requests, %llu holder searches\n",
                            static_cast<unsigned long long>(server.BytesReceived()),
                            static_cast<unsigned long long>(server.Bus().RequestsHeard()),
                            static_cast<unsigned long long>(server.HolderSearches()));
                std::fflush(stdout);
            });
        }
    }
    close(reportFd);
    close(stopFd);
    return status;
}
