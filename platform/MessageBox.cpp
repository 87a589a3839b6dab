#include "platform/MessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <cstdio>
#include <mutex>

namespace {

std::mutex g_handlerMutex;
MessageBoxHandler g_handler;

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
    QMetaObject::invokeMethod(
        app, [&] { result = ShowQtBox(text, caption, type); }, Qt::BlockingQueuedConnection);
    return result;
}

}  // namespace

int MessageBoxA(void* /*hWnd*/, const char* text, const char* caption, UINT type) {
    MessageBoxHandler handler;
    {
        std::lock_guard lock(g_handlerMutex);
        handler = g_handler;
    }
    const std::string t = text ? text : "";
    const std::string c = caption ? caption : "";
    return handler ? handler(t, c, type) : ShowBox(t, c, type);
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
    std::lock_guard lock(g_handlerMutex);
    std::swap(g_handler, handler);
    return handler;
}
