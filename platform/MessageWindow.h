#pragma once
// A window as seen by a worker thread: something that handles numbered messages on its own
// (GUI) thread. The serial channel sends to it; the main window implements it.
#include <cstdio>
#include <functional>
#include <string>

#include "platform/WinTypes.h"

class MessageWindow {
public:
    virtual ~MessageWindow() = default;

    // The window's handler of message `message`. Runs on the window's thread only.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) = 0;

    // Queues `task` to run on the window's thread and returns at once. Called from any thread.
    // A task queued to a window that is gone by then is dropped.
    virtual void PostToWindowThread(std::function<void()> task) = 0;

    // Shows an error to the operator and returns when it has been seen. Runs on the window's
    // thread only. A window that cannot show one writes it to standard error, so it is not lost.
    virtual void ShowErrorBox(const std::string& text, const std::string& caption) {
        std::fprintf(stderr, "%s: %s", caption.c_str(), text.c_str());
    }
};
