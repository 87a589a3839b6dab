#pragma once
// A window as seen by a worker thread: something that handles numbered messages on its own
// (GUI) thread. The serial channel sends to it; the main window implements it.
#include <functional>

#include "platform/WinTypes.h"

class MessageWindow {
public:
    virtual ~MessageWindow() = default;

    // The window's handler of message `message`. Runs on the window's thread only.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) = 0;

    // Queues `task` to run on the window's thread and returns at once. Called from any thread.
    // A task queued to a window that is gone by then is dropped.
    virtual void PostToWindowThread(std::function<void()> task) = 0;
};
