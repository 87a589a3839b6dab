#include <QApplication>

#include "app/TervoltApp.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tervolt"));
    QApplication::setDesktopFileName(QStringLiteral("tervolt"));
    theApp.InitInstance();
    return 0;
}
