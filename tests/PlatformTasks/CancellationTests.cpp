/*
 * Tests how cancellation looks from inside a task: the flag set by TaskHandle::cancel,
 * checkCancellation throwing CancellationError, and handlers installed with
 * withTaskCancellationHandler. Each test parks a task at a Gate, cancels from the test thread and
 * only then opens the gate, so the order of cancel and resume is fixed instead of timed. The
 * handler cases check that a handler runs once on the cancelling thread, runs first when the task
 * is already cancelled, never runs after the guarded operation returned, and that cancelling a
 * parent leaves a child it spawned alone. The last test races cancellation against a ManualClock
 * deadline.
 */
#include "Platform/Tasks/Cancellation.hpp"
#include "Platform/Tasks/Clock.hpp"
#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/ManualClock.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include "tests/PlatformTasks/Gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace Concurrency;
using namespace std::chrono_literals;

namespace {

TEST(Cancellation, OutsideATaskNothingIsCancelled) {
    // With no current task the flag reads false and checkCancellation returns normally.
    EXPECT_FALSE(isCurrentTaskCancelled());
    EXPECT_NO_THROW(checkCancellation());
}

TEST(Cancellation, TaskObservesItsFlagOnlyWhereItChecks) {
    TasksTesting::Gate gate;
    auto handle = spawn([&gate]() -> Task<bool> {
        bool before = isCurrentTaskCancelled();
        co_await gate.pass(); // a plain continuation wait ignores cancellation
        EXPECT_TRUE(isCurrentTaskCancelled());
        // The flag was set while the task was parked, so this throws and the co_return is never
        // reached; blockOn rethrows that CancellationError below.
        checkCancellation();
        co_return before;
    });
    gate.waitForArrivals(1);
    EXPECT_FALSE(handle.isCancelled());
    handle.cancel();
    EXPECT_TRUE(handle.isCancelled());
    // cancel() only sets the flag; the task stays parked until the gate opens.
    EXPECT_FALSE(handle.isFinished());
    gate.open();
    EXPECT_THROW(blockOn(handle.value()), CancellationError);
}

TEST(Cancellation, ErrorDescribesItself) { EXPECT_STREQ(CancellationError().what(), "cancelled"); }

// Parks inside a cancellation handler scope and reports where the handler ran.
struct HandlerProbe {
    TasksTesting::Gate gate;
    std::atomic<int> calls{0};
    std::thread::id handlerThread;
};

// The gate wait inside the guard keeps the task parked, so the test's cancel arrives while the
// handler is installed.
Task<void> parkWithHandler(HandlerProbe* probe) {
    auto guarded = withTaskCancellationHandler<void>(probe->gate.pass(), [probe] {
        probe->handlerThread = std::this_thread::get_id();
        probe->calls.fetch_add(1);
    });
    co_await guarded;
}

TEST(CancellationHandler, RunsOnceOnTheCancellingThread) {
    HandlerProbe probe;
    auto handle = spawn([&probe] { return parkWithHandler(&probe); });
    probe.gate.waitForArrivals(1);
    handle.cancel();
    handle.cancel(); // a second cancel runs nothing again
    EXPECT_EQ(probe.calls.load(), 1);
    // The handler ran inside cancel() on the test thread, not later on a pool thread.
    EXPECT_EQ(probe.handlerThread, std::this_thread::get_id());
    probe.gate.open();
    blockOn(handle.value());
    // Resuming and completing the guarded wait does not run the handler again.
    EXPECT_EQ(probe.calls.load(), 1);
}

TEST(CancellationHandler, RunsAtOnceBeforeTheOperationWhenAlreadyCancelled) {
    TasksTesting::Gate started;
    std::vector<std::string> events;
    auto handle = spawn([&]() -> Task<void> {
        co_await started.pass();
        auto operation = [&events]() -> Task<void> {
            events.push_back("operation");
            co_return;
        };
        auto guarded = withTaskCancellationHandler<void>(operation(), [&events] { events.push_back("handler"); });
        co_await guarded;
    });
    started.waitForArrivals(1);
    // The task is cancelled before it reaches the guard, so the handler runs as soon as it is
    // installed, before the operation body.
    handle.cancel();
    started.open();
    blockOn(handle.value());
    EXPECT_EQ(events, (std::vector<std::string>{"handler", "operation"}));
}

TEST(CancellationHandler, NeverRunsAfterTheOperationHasReturned) {
    TasksTesting::Gate after;
    std::atomic<int> calls{0};
    auto handle = spawn([&]() -> Task<void> {
        auto quick = []() -> Task<int> { co_return 1; };
        auto guarded = withTaskCancellationHandler<int>(quick(), [&calls] { calls.fetch_add(1); });
        auto value = co_await guarded;
        EXPECT_EQ(value, 1);
        // The task parks here only after the guarded wait has returned, so the cancel below comes
        // too late for the handler.
        co_await after.pass();
    });
    after.waitForArrivals(1);
    handle.cancel();
    after.open();
    blockOn(handle.value());
    EXPECT_EQ(calls.load(), 0);
}

TEST(CancellationHandler, SpawnedChildDoesNotInheritCancellation) {
    TasksTesting::Gate parentParked;
    TasksTesting::Gate childGate;
    std::promise<TaskHandle<bool>> child;
    auto parent = spawn([&]() -> Task<void> {
        // The child is spawned from inside the parent and its handle handed out through the
        // promise, so the test can await it.
        child.set_value(spawn([&childGate]() -> Task<bool> {
            co_await childGate.pass();
            co_return isCurrentTaskCancelled();
        }));
        co_await parentParked.pass();
    });
    auto childHandle = child.get_future().get();
    parentParked.waitForArrivals(1);
    // Cancelling the parent must not set the child's flag, which the child reports after its gate
    // opens.
    parent.cancel();
    childGate.open();
    parentParked.open();
    EXPECT_FALSE(blockOn(childHandle.value()));
    EXPECT_FALSE(childHandle.isCancelled());
    blockOn(parent.value());
}

// Many cancellations racing with the clock reaching the deadline: each sleep ends exactly once,
// either normally or with CancellationError (a double resume would abort the process).
TEST(CancellationHandler, CancelRacingWithSleepEndsEachSleepExactlyOnce) {
    constexpr int rounds = 200;
    ManualClock clock;
    std::atomic<int> fired{0}, cancelled{0};
    std::vector<TaskHandle<void>> handles;
    for (int i = 0; i < rounds; ++i) {
        // The clock is captured by copy; copies share time and sleepers, so the test's advance
        // below reaches every task's sleep.
        handles.push_back(spawn([clock, &fired, &cancelled]() -> Task<void> {
            try {
                co_await clock.sleep(clock.now() + 1s);
                fired.fetch_add(1);
            } catch (const CancellationError&) {
                cancelled.fetch_add(1);
            }
        }));
    }
    // Every task is parked before the race starts, so each sleep is really contested between
    // advance and cancel.
    clock.waitForSleepers(rounds);
    std::thread canceller([&] {
        for (auto& handle : handles) handle.cancel();
    });
    clock.advance(1s);
    canceller.join();
    for (auto& handle : handles) blockOn(handle.value());
    EXPECT_EQ(fired.load() + cancelled.load(), rounds);
    // No sleeper stays registered with the clock, whichever path ended it.
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

} // namespace
