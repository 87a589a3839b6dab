#include "platform/QtMessageWindow.h"

#include <QObject>

#include "platform/MessageBox.h"

QtMessageWindow::QtMessageWindow() : m_shared(std::make_shared<Shared>()) {
    m_shared->anchor = new QObject;
}

QtMessageWindow::~QtMessageWindow() { DetachFromWindowThread(); }

void QtMessageWindow::DetachFromWindowThread() {
    QObject* anchor = nullptr;
    {
        std::lock_guard lock(m_shared->mutex);
        std::swap(anchor, m_shared->anchor);
    }
    // Deleting the anchor discards the tasks still queued to it.
    delete anchor;
}

void QtMessageWindow::PostToWindowThread(std::function<void()> task) {
    // Posting under the lock keeps the anchor alive until the event is queued.
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->anchor == nullptr) return;
    QMetaObject::invokeMethod(m_shared->anchor, std::move(task), Qt::QueuedConnection);
}

void QtMessageWindow::ShowErrorBox(const std::string& text, const std::string& caption) {
    MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_ICONERROR | MB_OK);
}
