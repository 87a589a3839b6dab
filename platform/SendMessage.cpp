/*
 * Runs a call on the window's thread while the calling thread sleeps until the outcome is known.
 * Call pairs a ticket with the function in a task body and posts it; Run takes the ticket from
 * Pending through Running to Done, and destroying an unrun body marks it Dropped. Tickets and the
 * cancel flag are guarded by the one mutex in Core, which tasks share, so a task that outlives its
 * HandOver still has a mutex to lock.
 */
#include "platform/SendMessage.h"

#include <condition_variable>
#include <mutex>

struct HandOver::Core {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
};

namespace {

enum class TicketState { Pending, Running, Done, Dropped, Abandoned };

struct Ticket {
    TicketState state = TicketState::Pending;
    LRESULT result = 0;
};

// Travels inside the posted task. If the window drops the task unrun, its destruction tells
// the waiting thread, which would otherwise wait for ever.
struct TaskBody {
    std::shared_ptr<HandOver::Core> core;
    std::shared_ptr<Ticket> ticket;
    std::function<LRESULT()> call;

    TaskBody(std::shared_ptr<HandOver::Core> c, std::shared_ptr<Ticket> t,
             std::function<LRESULT()> f)
        : core(std::move(c)), ticket(std::move(t)), call(std::move(f)) {}
    TaskBody(const TaskBody&) = delete;
    TaskBody& operator=(const TaskBody&) = delete;

    ~TaskBody() {
        std::lock_guard lock(core->mutex);
        if (ticket->state == TicketState::Pending) {
            ticket->state = TicketState::Dropped;
            core->changed.notify_all();
        }
    }

    void Run() {
        {
            // Whoever takes the lock first decides: a ticket the sender has marked Abandoned is
            // not run, one already Running is left to finish.
            std::lock_guard lock(core->mutex);
            if (ticket->state != TicketState::Pending) return;  // the sender gave up
            ticket->state = TicketState::Running;
        }
        // Called without the lock, so a long handler does not block Cancel or other senders.
        const LRESULT result = call();
        std::lock_guard lock(core->mutex);
        ticket->result = result;
        ticket->state = TicketState::Done;
        core->changed.notify_all();
    }
};

}  // namespace

HandOver::HandOver() : m_core(std::make_shared<Core>()) {}

HandOver::~HandOver() { Cancel(); }

std::optional<LRESULT> HandOver::Call(MessageWindow* window, std::function<LRESULT()> call) {
    if (window == nullptr) return std::nullopt;
    auto ticket = std::make_shared<Ticket>();
    {
        std::lock_guard lock(m_core->mutex);
        if (m_core->cancelled) return std::nullopt;
    }
    // Held by shared_ptr because std::function needs a copyable callable and TaskBody cannot be
    // copied.
    auto body = std::make_shared<TaskBody>(m_core, ticket, std::move(call));
    window->PostToWindowThread([body] { body->Run(); });
    body.reset();  // the posted task now owns it alone, so dropping the task is seen

    std::unique_lock lock(m_core->mutex);
    // The condition is tested before the first sleep, so a task that finished or was dropped
    // earlier is not missed.
    m_core->changed.wait(lock, [&] {
        return ticket->state == TicketState::Done || ticket->state == TicketState::Dropped ||
               m_core->cancelled;
    });
    // Tested first, so a result that arrives together with a cancellation is still returned.
    if (ticket->state == TicketState::Done) return ticket->result;
    if (ticket->state == TicketState::Pending) ticket->state = TicketState::Abandoned;
    return std::nullopt;
}

std::optional<LRESULT> HandOver::Send(MessageWindow* window, UINT message, WPARAM wParam,
                                      LPARAM lParam) {
    return Call(window, [window, message, wParam, lParam] {
        return window->WindowProc(message, wParam, lParam);
    });
}

void HandOver::Cancel() {
    std::lock_guard lock(m_core->mutex);
    m_core->cancelled = true;
    m_core->changed.notify_all();
}

void HandOver::Reset() {
    std::lock_guard lock(m_core->mutex);
    m_core->cancelled = false;
}

bool HandOver::IsCancelled() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->cancelled;
}
