#pragma once
// An owner window for tests without Qt (Qt is not built for ThreadSanitizer): tasks posted
// from any thread queue up and run on whichever thread pumps. The test's own thread plays the
// GUI thread, so a test that does not pump is a GUI thread busy elsewhere.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/MessageWindow.h"

struct ShownBox {
    std::string text;
    std::string caption;
};

struct WindowMessage {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

class StdMessageWindow : public MessageWindow {
public:
    using Clock = std::chrono::steady_clock;

    ~StdMessageWindow() override { DropPending(); }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        messages.push_back({message, wParam, lParam});
        if (onMessage) onMessage(message, wParam, lParam);
        return 0;
    }

    // The owner's error box: recorded, and closed at once.
    void ShowErrorBox(const std::string& text, const std::string& caption) override {
        boxes.push_back({text, caption});
    }

    void PostToWindowThread(std::function<void()> task) override {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return;  // dropped, as for a destroyed window
            m_tasks.push_back(std::move(task));
        }
        m_changed.notify_all();
    }

    // Runs tasks until `done` holds (checked after each task) or `timeout` passes.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!done()) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                if (!m_changed.wait_until(lock, deadline, [this] { return !m_tasks.empty(); }))
                    return done();
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
        return true;
    }

    // Runs tasks for the whole of `duration`.
    void PumpFor(std::chrono::milliseconds duration) {
        PumpUntil([] { return false; }, duration);
    }

    // Waits, without running anything, until `count` tasks are queued.
    bool WaitForPending(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_tasks.size() >= count; });
    }

    std::size_t Pending() {
        std::lock_guard lock(m_mutex);
        return m_tasks.size();
    }

    // Drops what is queued, and from now on everything posted.
    void DropPending() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            dropped.swap(m_tasks);
        }
    }

    std::size_t Count(UINT message) const {
        std::size_t n = 0;
        for (const auto& m : messages) n += m.message == message;
        return n;
    }

    // Touched only on the pumping thread.
    std::vector<WindowMessage> messages;
    std::vector<ShownBox> boxes;
    std::function<void(UINT, WPARAM, LPARAM)> onMessage;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_tasks;
    bool m_closed = false;
};
