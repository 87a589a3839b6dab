#include <QApplication>

#include <cstdio>
#include <cstring>

#include "app/SignalClose.h"
#include "app/TervoltApp.h"

namespace {

const char* const kUsage =
    "Usage: tervolt [Qt options]\n"
    "The test panel for 32-channel relay boards on a serial bus: pick a port and a board\n"
    "address in the window.\n"
    "\n"
    "  --version   the version\n"
    "  --help      this text\n"
    "\n"
    "Qt's own options (-platform NAME, -display DISPLAY, ...) are passed on to Qt.\n";

}  // namespace

int main(int argc, char** argv) {
    // Answered before Qt starts: they need no display, and QApplication aborts without one.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("tervolt %s\n", TERVOLT_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tervolt"));
    QApplication::setDesktopFileName(QStringLiteral("tervolt"));
    const CloseOnSignals closeOnSignals;  // so the window and the port are closed properly
    theApp.InitInstance();
    return 0;
}
