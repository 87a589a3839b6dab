// The synchronous hand-over to the window thread, and its cancellation.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "platform/SendMessage.h"
#include "tests/support/StdMessageWindow.h"

using namespace std::chrono_literals;

namespace {

// Exercises a blocking call from a worker thread into the thread that pumps a window's queue. The
// worker queues a task and waits; the test then pumps the window so the handler runs and its
// result travels back, or cancels or drops the task so the worker returns with an empty optional.
// The window answers with the sum of its arguments, which ties a result to the call that caused
// it.
class EchoWindow : public StdMessageWindow {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        StdMessageWindow::WindowProc(message, wParam, lParam);
        return static_cast<LRESULT>(message + wParam + static_cast<WPARAM>(lParam));
    }
};

// A worker's Send(1, 2, 3) to `window`, returned once it waits in the window's queue.
std::future<std::optional<LRESULT>> WaitingSend(HandOver& handOver, EchoWindow& window) {
    // The async policy is required: a deferred task would not start until get(), and nothing would
    // ever reach the queue. The lambda refers to the caller's objects, so both must outlive the
    // future.
    auto result = std::async(std::launch::async, [&] { return handOver.Send(&window, 1, 2, 3); });
    // EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(window.WaitForPending(1, 5s));
    return result;
}

// The sender came back without a result.
void ExpectReleasedEmpty(std::future<std::optional<LRESULT>>& result) {
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(result.get().has_value());
}

TEST(HandOver, RunsTheHandlerOnTheWindowThreadAndReturnsItsResult) {
    EchoWindow window;
    HandOver handOver;
    const auto windowThread = std::this_thread::get_id();
    std::thread::id ranOn;
    auto result = std::async(std::launch::async, [&] {
        const auto r = handOver.Send(&window, 0x407, 5, 1);
        const auto call = handOver.Call(&window, [&] {
            ranOn = std::this_thread::get_id();
            return LRESULT{7};
        });
        return std::make_pair(r, call);
    });
    // The worker makes its second call only after the first has returned, so a set ranOn means
    // both were pumped. The handler writes it on this same thread, so no lock is needed.
    ASSERT_TRUE(window.PumpUntil([&] { return ranOn != std::thread::id(); }, 5s));
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    const auto [sent, called] = result.get();
    EXPECT_EQ(sent, std::optional<LRESULT>(0x407 + 5 + 1));
    EXPECT_EQ(called, std::optional<LRESULT>(7));
    EXPECT_EQ(ranOn, windowThread);
}

TEST(HandOver, CancelReleasesAWaitingSenderAndTheHandlerNeverRuns) {
    EchoWindow window;
    HandOver handOver;
    auto result = WaitingSend(handOver, window);
    handOver.Cancel();
    ExpectReleasedEmpty(result);
    // Pumping after the cancellation gives a leftover task the chance to run and show up in the
    // messages.
    window.PumpFor(20ms);
    EXPECT_TRUE(window.messages.empty());

    // Cancelled: later sends return at once; after Reset they go through again.
    EXPECT_FALSE(handOver.Send(&window, 1, 2, 3).has_value());
    EXPECT_EQ(window.Pending(), 0u);
    handOver.Reset();
    auto again = std::async(std::launch::async, [&] { return handOver.Send(&window, 1, 0, 0); });
    ASSERT_TRUE(window.PumpUntil([&] { return window.messages.size() == 1; }, 5s));
    ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(again.get(), std::optional<LRESULT>(1));
}

TEST(HandOver, CancelDoesNotWaitForAHandlerThatIsRunning) {
    EchoWindow window;
    HandOver handOver;
    std::promise<void> entered;
    std::promise<void> leave;
    auto result = std::async(std::launch::async, [&] {
        return handOver.Call(&window, [&] {
            entered.set_value();
            leave.get_future().wait();
            return LRESULT{1};
        });
    });
    // The handler runs on a thread of its own here, standing in for a modal box's loop.
    ASSERT_TRUE(window.WaitForPending(1, 5s));
    std::thread gui([&] { window.PumpUntil([] { return false; }, 200ms); });
    entered.get_future().wait();
    handOver.Cancel();
    // EXPECT, not ASSERT: an early return here would destroy a joinable thread and end the
    // program.
    EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
    // The handler must be let go before the join, which would otherwise wait for it forever.
    leave.set_value();
    gui.join();
}

TEST(HandOver, ATaskDroppedByAGoneWindowReleasesTheSender) {
    EchoWindow window;
    HandOver handOver;
    auto result = WaitingSend(handOver, window);
    window.DropPending();
    ExpectReleasedEmpty(result);
    EXPECT_FALSE(handOver.Send(&window, 1, 2, 3).has_value());  // refused at once
}

}  // namespace
