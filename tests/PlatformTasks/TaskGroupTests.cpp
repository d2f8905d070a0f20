/*
 * Tests the task-group helpers. Each scenario is a coroutine whose body adds children to a group
 * and then pulls values, errors or cancellations out of it, and the test drives it to its end with
 * blockOn. Children wait on TasksTesting::Gate objects, so the test, not the scheduler, decides
 * when each one may finish. The Ends counters record whether the hour-long sleepers were cancelled
 * or completed. Three group forms are checked: withTaskGroup, withThrowingTaskGroup, and
 * withDiscardingTaskGroup, whose body may return while its children still run.
 */
#include "Platform/Tasks/Cancellation.hpp"
#include "Platform/Tasks/Clock.hpp"
#include "Platform/Tasks/Executor.hpp"
#include "Platform/Tasks/TaskGroup.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include "tests/PlatformTasks/Gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

using namespace Concurrency;
using namespace std::chrono_literals;

namespace {

struct TestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Holds at its gate until the body opens it, so the child's completion time is set by the body
// rather than by the pool's scheduling.
Task<int> releasedChild(TasksTesting::Gate* gate, int value) {
    co_await gate->pass();
    co_return value;
}

// Three children that finish in the order the body releases them.
Task<std::vector<int>> collectInCompletionOrder(TasksTesting::Gate* gates) {
    auto collect = withTaskGroup<int>([gates](TaskGroup<int>& group) -> Task<std::vector<int>> {
        // Each child gets its own gate and its own index as its value, so the value coming out of
        // next() names which gate was opened.
        for (int i = 0; i < 3; ++i) group.addTask([gates, i] { return releasedChild(&gates[i], i); });
        std::vector<int> seen;
        // Opening one gate and then awaiting next() before opening the next lets only one child
        // finish per round. The sequence seen must therefore be 2, 0, 1, and each optional holds a
        // value because a child is still pending.
        for (int release : {2, 0, 1}) {
            gates[release].open();
            auto value = co_await group.next();
            seen.push_back(*value);
        }
        // All three children have been taken, so next() gives an empty optional instead of
        // waiting.
        auto none = co_await group.next();
        EXPECT_FALSE(none.has_value());
        co_return seen;
    });
    auto order = co_await collect;
    co_return order;
}

TEST(TaskGroup, NextDeliversInCompletionOrderThenNothing) {
    TasksTesting::Gate gates[3];
    EXPECT_EQ(blockOn(collectInCompletionOrder(gates)), (std::vector<int>{2, 0, 1}));
}

Task<int> countVoidChildren() {
    // No child was added, so next() has nothing to wait for and gives an empty optional.
    auto empty = withTaskGroup<int>([](TaskGroup<int>& group) -> Task<bool> {
        auto next = co_await group.next();
        co_return next.has_value();
    });
    auto anything = co_await empty;
    EXPECT_FALSE(anything);
    // Void children come out of next() as std::monostate, so the optional can still tell a
    // finished child from an empty group. The loop stops at the first empty result, after 2.
    auto count = withTaskGroup<void>([](TaskGroup<void>& group) -> Task<int> {
        group.addTask([]() -> Task<void> { co_return; });
        group.addTask([]() -> Task<void> { co_return; });
        int finished = 0;
        for (;;) {
            auto value = co_await group.next();
            if (!value) break;
            EXPECT_EQ(*value, std::monostate{});
            ++finished;
        }
        co_return finished;
    });
    auto finished = co_await count;
    co_return finished;
}

TEST(TaskGroup, EmptyGroupGivesNothingAndVoidChildrenGiveMonostate) { EXPECT_EQ(blockOn(countVoidChildren()), 2); }

Task<int> throwingChild() {
    throw TestError("child");
    co_return 0;
}

Task<int> sumAndCountErrors() {
    // In the throwing form, next() rethrows a child's error at the point where that child is
    // taken. The body catches it and keeps pulling.
    auto run = withThrowingTaskGroup<int>([](TaskGroup<int>& group) -> Task<int> {
        group.addTask([] { return throwingChild(); });
        group.addTask([]() -> Task<int> { co_return 5; });
        int total = 0, errors = 0;
        for (int i = 0; i < 2; ++i) {
            try {
                auto value = co_await group.next();
                total += *value;
            } catch (const TestError&) {
                ++errors;
            }
        }
        // Packs both counts into one number: the child returning 5 and the one error give 5 * 10 +
        // 1 = 51, whichever child finishes first.
        co_return total * 10 + errors;
    });
    auto result = co_await run;
    co_return result;
}

TEST(TaskGroup, ThrowingGroupRethrowsAChildErrorFromNextAndGoesOn) { EXPECT_EQ(blockOn(sumAndCountErrors()), 51); }

// Children that sleep for an hour unless cancelled, counting how they ended.
struct Ends {
    // Bumped in the catch, before the CancellationError is rethrown.
    std::atomic<int> cancelled{0};
    std::atomic<int> completed{0};
    // Opened by the body; its arrivals show how many children have reached it.
    TasksTesting::Gate started;
};

// An hour's sleep ends within the test only through cancellation, so `completed` stays 0 unless
// cancellation failed to reach the child.
Task<void> sleepUnlessCancelled(Ends* ends) {
    co_await ends->started.pass();
    try {
        co_await ContinuousClock().sleep(1h);
        ends->completed.fetch_add(1);
    } catch (const CancellationError&) {
        ends->cancelled.fetch_add(1);
        // Rethrowing keeps cancellation as the child's outcome, so the group still sees the child
        // end in error.
        throw;
    }
}

Task<void> bodyThrowsWhileChildrenSleep(Ends* ends) {
    auto run = withThrowingTaskGroup<void>([ends](TaskGroup<void>& group) -> Task<void> {
        for (int i = 0; i < 3; ++i) group.addTask([ends] { return sleepUnlessCancelled(ends); });
        ends->started.open();
        // Waiting for 3 arrivals means every child has reached the gate before the body throws.
        // The body's error then has running children to cancel and await.
        co_await ends->started.arrivals(3);
        throw TestError("body");
    });
    co_await run;
}

TEST(TaskGroup, BodyErrorCancelsAndAwaitsEveryChildBeforeRethrowing) {
    Ends ends;
    EXPECT_THROW(blockOn(bodyThrowsWhileChildrenSleep(&ends)), TestError);
    // Every child had ended when the error came out.
    EXPECT_EQ(ends.cancelled.load(), 3);
    EXPECT_EQ(ends.completed.load(), 0);
}

Task<int> cancelAllThenAdd(Ends* ends) {
    auto run = withTaskGroup<void>([ends](TaskGroup<void>& group) -> Task<int> {
        for (int i = 0; i < 2; ++i) group.addTask([ends] { return sleepUnlessCancelled(ends); });
        ends->started.open();
        co_await ends->started.arrivals(2);
        // `isCancelled` is false before `cancelAll` and true after, and a child added after that
        // starts already cancelled.
        EXPECT_FALSE(group.isCancelled());
        group.cancelAll();
        EXPECT_TRUE(group.isCancelled());
        group.addTask([]() -> Task<void> {
            checkCancellation(); // starts cancelled
            co_return;
        });
        int cancelled = 0;
        // Three pulls cover both sleepers and the late child. Here each of them comes out of
        // next() as a CancellationError, so the count is 3.
        for (int i = 0; i < 3; ++i) {
            try {
                co_await group.next();
            } catch (const CancellationError&) {
                ++cancelled;
            }
        }
        co_return cancelled;
    });
    auto cancelled = co_await run;
    co_return cancelled;
}

TEST(TaskGroup, CancelAllCancelsRunningAndLaterChildren) {
    Ends ends;
    EXPECT_EQ(blockOn(cancelAllThenAdd(&ends)), 3);
    // Only the two sleepers ran `sleepUnlessCancelled`; the late child counted in the 3 never did.
    EXPECT_EQ(ends.cancelled.load(), 2);
}

Task<void> groupOfSleepers(Ends* ends) {
    auto run = withDiscardingTaskGroup([ends](DiscardingTaskGroup& group) -> Task<void> {
        for (int i = 0; i < 3; ++i) group.addTask([ends] { return sleepUnlessCancelled(ends); });
        // The body returns at once; only the children keep the discarding group from ending.
        ends->started.open();
        co_return;
    });
    co_await run;
}

TEST(TaskGroup, CancellingTheParentTaskCancelsTheChildren) {
    Ends ends;
    auto parent = spawn([&ends] { return groupOfSleepers(&ends); });
    // Blocks the test thread until all three children have reached the gate, so the cancel lands
    // on running children.
    ends.started.waitForArrivals(3);
    parent.cancel();
    // The parent's cancellation reaches every child, and the parent's value then rethrows
    // CancellationError.
    EXPECT_THROW(blockOn(parent.value()), CancellationError);
    EXPECT_EQ(ends.cancelled.load(), 3);
}

Task<void> passAndCount(TasksTesting::Gate* gate, std::atomic<int>* finished) {
    co_await gate->pass();
    finished->fetch_add(1);
}

Task<int> countAfterGroup(TasksTesting::Gate* gate, std::atomic<int>* finished) {
    auto run = withDiscardingTaskGroup([gate, finished](DiscardingTaskGroup& group) -> Task<void> {
        // All four children share one gate. The count is read only after `co_await run`, so 4
        // shows the group waited for every child.
        for (int i = 0; i < 4; ++i) group.addTask([gate, finished] { return passAndCount(gate, finished); });
        co_return;
    });
    co_await run;
    co_return finished->load();
}

TEST(TaskGroup, WaitsForAllChildrenAfterTheBodyReturns) {
    TasksTesting::Gate gate;
    std::atomic<int> finished{0};
    auto handle = spawn([&] { return countAfterGroup(&gate, &finished); });
    gate.waitForArrivals(4);
    // Draining the pool first makes "not finished" mean the children hold the group open, not that
    // work is still queued.
    waitForIdle();
    EXPECT_FALSE(handle.isFinished()); // the body has returned; the children hold the group open
    gate.open();
    EXPECT_EQ(blockOn(handle.value()), 4);
}

Task<void> oneChildFails(Ends* ends) {
    auto run = withDiscardingTaskGroup([ends](DiscardingTaskGroup& group) -> Task<void> {
        for (int i = 0; i < 2; ++i) group.addTask([ends] { return sleepUnlessCancelled(ends); });
        ends->started.open();
        co_await ends->started.arrivals(2);
        // The failing child is added once both sleepers are at the gate. Its error cancels them,
        // and `co_await run` rethrows the TestError.
        group.addTask([]() -> Task<void> {
            throw TestError("child");
            co_return;
        });
        co_return;
    });
    co_await run;
}

TEST(DiscardingTaskGroup, FirstChildErrorCancelsSiblingsAndIsRethrown) {
    Ends ends;
    EXPECT_THROW(blockOn(oneChildFails(&ends)), TestError);
    EXPECT_EQ(ends.cancelled.load(), 2);
}

} // namespace
