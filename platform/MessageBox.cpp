/*
 * Shows a modal text box with a single OK button, whichever thread asks. ShowBox writes to stderr
 * when there is no QApplication, runs ShowQtBox directly on the GUI thread, and otherwise queues
 * it there and blocks until the box is closed.
 */
#include "platform/MessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <cstdio>
#include <string>

namespace {

int ShowQtBox(const std::string& text, const std::string& caption, UINT type) {
    const auto icon = (type & MB_ICONERROR) ? QMessageBox::Critical : QMessageBox::NoIcon;
    QMessageBox box(icon, QString::fromUtf8(caption), QString::fromUtf8(text), QMessageBox::Ok);
    box.exec();
    return IDOK;
}

int ShowBox(const std::string& text, const std::string& caption, UINT type) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr) {
        // No widgets to show it with (a command-line tool): the text must not be lost.
        std::fprintf(stderr, "%s: %s", caption.c_str(), text.c_str());
        return IDOK;
    }
    if (QThread::currentThread() == app->thread()) return ShowQtBox(text, caption, type);
    int result = IDOK;
    // Capturing by reference works because this frame waits for the call to finish. On the GUI
    // thread a blocking queued call would deadlock, hence the thread test above.
    QMetaObject::invokeMethod(
        app, [&] { result = ShowQtBox(text, caption, type); }, Qt::BlockingQueuedConnection);
    return result;
}

}  // namespace

int MessageBoxA(void* /*hWnd*/, const char* text, const char* caption, UINT type) {
    // A std::string cannot be built from a null pointer, so null becomes empty text.
    return ShowBox(text ? text : "", caption ? caption : "", type);
}
