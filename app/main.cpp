#include <QApplication>

#include "app/SignalClose.h"
#include "app/TervoltApp.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tervolt"));
    QApplication::setDesktopFileName(QStringLiteral("tervolt"));
    const CloseOnSignals closeOnSignals;  // so the window and the port are closed properly
    theApp.InitInstance();
    return 0;
}
