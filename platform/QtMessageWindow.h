#pragma once
// MessageWindow on Qt: tasks posted from any thread run on the thread that constructed this
// object (the GUI thread), from its event loop, including nested modal loops.
#include <memory>
#include <mutex>

#include "platform/MessageWindow.h"

class QObject;

class QtMessageWindow : public MessageWindow {
public:
    QtMessageWindow();  // on the GUI thread
    ~QtMessageWindow() override;
    QtMessageWindow(const QtMessageWindow&) = delete;
    QtMessageWindow& operator=(const QtMessageWindow&) = delete;

    void PostToWindowThread(std::function<void()> task) override;
    // A modal error box (MessageBoxA) with the single OK button.
    void ShowErrorBox(const std::string& text, const std::string& caption) override;

protected:
    // Drops queued tasks and refuses new ones. A derived window calls it first in its own
    // destructor, so no task reaches its WindowProc while it is half torn down.
    void DetachFromWindowThread();

private:
    struct Shared {
        std::mutex mutex;
        QObject* anchor = nullptr;
    };
    std::shared_ptr<Shared> m_shared;
};
