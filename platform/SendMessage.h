#pragma once
// SendMessage for a worker thread: runs a message handler (or any call) on the window's thread
// and waits for it to return. A stopping worker's owner cancels the hand-over, so the owner's
// thread can join the worker even while the worker waits for that very thread.
#include <functional>
#include <memory>
#include <optional>

#include "platform/MessageWindow.h"

class HandOver {
public:
    HandOver();
    ~HandOver();
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

    // Runs `call` on `window`'s thread and waits until it has returned. Returns its result, or
    // nothing when the hand-over was cancelled before or while waiting, or when the window
    // dropped the task. After a cancellation the call is never started; one already running
    // finishes on the window's thread without anyone waiting for it.
    std::optional<LRESULT> Call(MessageWindow* window, std::function<LRESULT()> call);

    // WindowProc(message, wParam, lParam) through Call.
    std::optional<LRESULT> Send(MessageWindow* window, UINT message, WPARAM wParam, LPARAM lParam);

    // Releases every waiting Call at once; Calls made later return at once. Any thread.
    void Cancel();
    // Lets Calls through again (a new worker starts).
    void Reset();
    bool IsCancelled() const;

    struct Core;  // shared with the tasks in flight

private:
    std::shared_ptr<Core> m_core;
};
