/*
 * Tests the Task coroutine type and the ways of starting one. blockOn drives a task from a plain
 * thread, spawn starts one at once on the shared pool and returns a copyable TaskHandle, and
 * runInPlace and spawnHere begin an operation on the calling thread as a task of its own. Helpers
 * such as constant, failing and passingOn build values, errors and chains of awaits, while
 * settled() and fail() let an awaiter take a failure as a value and pass it on. Placement structs
 * record thread ids and detail::TaskContext::current() at fixed points, so tests compare where
 * code ran. Gate and waitForIdle keep tasks suspended at known points.
 */
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "Platform/Tasks/Executor.hpp"
#include "Platform/Tasks/Cancellation.hpp"
#include "Platform/Tasks/TaskLocal.hpp"

#include "tests/PlatformTasks/Gate.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using namespace Concurrency;

namespace {

struct TestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Task<int> constant(int value) { co_return value; }

Task<int> failing(std::string message) {
    // Tasks are lazy, so this throw happens only once the task is awaited, and it reaches that
    // awaiter.
    throw TestError(message);
    co_return 0;
}

// Each level adds 1 to the level below, so depth 50 gives 50 through 50 nested awaits.
Task<int> addNested(int depth) {
    if (depth == 0) co_return 0;
    auto below = co_await addNested(depth - 1);
    co_return below + 1;
}

Task<long> sumOfManyAwaits(int count) {
    long sum = 0;
    // Every `constant(1)` completes without suspending, so a million awaits in a row test stack
    // growth rather than scheduling.
    for (int i = 0; i < count; ++i) sum += co_await constant(1);
    co_return sum;
}

Task<std::string> catchFailure() {
    try {
        co_await failing("inner");
    } catch (const TestError& error) {
        co_return std::string("caught ") + error.what();
    }
    co_return "not thrown";
}

Task<std::unique_ptr<int>> moveOnly(int value) { co_return std::make_unique<int>(value); }

// Passes on what `operation` ends with through `layers` tasks that take its failure as a value
// and end with it, as the layers between a request and its reply do.
Task<int> passingOn(int layers, Task<int> operation) {
    // Recurses down to the operation itself, so `layers` = 5 stacks six tasks. Each adds 1 on
    // success: 10 + 6 = 16.
    auto inner = layers == 0 ? std::move(operation) : passingOn(layers - 1, std::move(operation));
    // settled() consumes the task and gives its end as an outcome without throwing, so a failure
    // can be inspected here.
    auto outcome = co_await std::move(inner).settled();
    if (outcome.failed()) {
        // fail() ends this task with the taken error, as FailEndsTheTaskThere checks. The
        // co_return below therefore runs only on success.
        co_await fail(outcome.takeError());
    }
    co_return outcome.take() + 1;
}

Task<int> failingAfterTheGate(TasksTesting::Gate& gate, std::string message) {
    co_await gate.pass();
    throw TestError(message);
}

// `afterTheFailure` records whether execution ever went past fail().
Task<void> failingVoid(std::exception_ptr error, bool& afterTheFailure) {
    co_await fail(std::move(error));
    afterTheFailure = true;
}

TEST(Task, ReturnsValuesThroughNestedAwaits) {
    EXPECT_EQ(blockOn(constant(42)), 42);
    EXPECT_EQ(blockOn(addNested(50)), 50);
    EXPECT_EQ(*blockOn(moveOnly(9)), 9);
}

TEST(Task, SynchronousCompletionsDoNotGrowTheStack) {
    // Each awaited task ends without suspending; symmetric transfer keeps the stack flat.
    EXPECT_EQ(blockOn(sumOfManyAwaits(1'000'000)), 1'000'000);
}

TEST(Task, ExceptionsPropagateToTheAwaiter) {
    EXPECT_EQ(blockOn(catchFailure()), "caught inner");
    EXPECT_THROW(blockOn(failing("outer")), TestError);
}

TEST(Task, SettledGivesTheEndAsAValue) {
    auto settle = [](Task<int> task) -> Task<std::pair<bool, std::string>> {
        auto outcome = co_await std::move(task).settled();
        // On success the outcome's value is taken; `constant(7)` gives {false, "7"}.
        if (!outcome.failed()) co_return std::pair{false, std::to_string(outcome.take())};
        try {
            std::rethrow_exception(outcome.takeError());
        } catch (const TestError& error) {
            co_return std::pair{true, std::string(error.what())};
        }
    };
    EXPECT_EQ(blockOn(settle(constant(7))), std::pair(false, std::string("7")));
    EXPECT_EQ(blockOn(settle(failing("settled"))), std::pair(true, std::string("settled")));
}

TEST(Task, AFailurePassedOnThroughLayersReachesTheOutermostAwaiter) {
    EXPECT_EQ(blockOn(passingOn(5, constant(10))), 16);
    try {
        blockOn(passingOn(5, failing("deep")));
        ADD_FAILURE() << "no failure came out";
    } catch (const TestError& error) {
        EXPECT_STREQ(error.what(), "deep");
    }
    // The failure comes after a suspension, from the thread that opens the gate.
    TasksTesting::Gate gate;
    auto outcome = spawn([&gate] { return passingOn(5, failingAfterTheGate(gate, "later")); });
    // The task is known to be suspended at the gate before it is opened, so the failure travels
    // out after a resumption.
    gate.waitForArrivals(1);
    gate.open();
    EXPECT_THROW(blockOn(outcome.value()), TestError);
}

TEST(Task, FailEndsTheTaskThere) {
    bool afterTheFailure = false;
    EXPECT_THROW(blockOn(failingVoid(std::make_exception_ptr(TestError("void")), afterTheFailure)), TestError);
    EXPECT_FALSE(afterTheFailure);
}

TEST(Task, AFailedTasksLocalsLastUntilItsTaskGoes) {
    auto destroyed = std::make_shared<bool>(false);
    struct Local {
        std::shared_ptr<bool> destroyed;
        ~Local() { *destroyed = true; }
    };
    auto failingWithALocal = [](std::shared_ptr<bool> flag) -> Task<int> {
        Local local{std::move(flag)};
        co_await fail(std::make_exception_ptr(TestError("local")));
        co_return 0;
    };
    auto observe = [&]() -> Task<std::pair<bool, bool>> {
        auto task = failingWithALocal(destroyed);
        auto outcome = co_await std::move(task).settled();
        // Read while `task` is still owned here, after its failure was already taken. A false
        // value shows the frame and its Local are still alive.
        const bool whileTheTaskLasts = *destroyed;
        { auto gone = std::move(task); }
        co_return std::pair{whileTheTaskLasts, *destroyed && outcome.failed()};
    };
    EXPECT_EQ(blockOn(observe()), std::pair(false, true));
}

TEST(Task, IsLazyUntilAwaited) {
    bool started = false;
    auto make = [&started]() -> Task<void> {
        started = true;
        co_return;
    };
    {
        // Creating the task only builds it; the body, and so `started`, runs only when awaited.
        auto task = make();
        EXPECT_FALSE(started);
    } // destroyed without running
    EXPECT_FALSE(started);
    blockOn(make());
    EXPECT_TRUE(started);
}

TEST(Spawn, StartsAtOnceAndDeliversTheValueToEveryAwaiter) {
    TasksTesting::Gate gate;
    auto handle = spawn([&gate]() -> Task<int> {
        co_await gate.pass();
        co_return 7;
    });
    gate.waitForArrivals(1); // started without anyone awaiting it
    EXPECT_FALSE(handle.isFinished());
    // The copy refers to the same spawned task, so both awaiters get 7 from its single run.
    auto copy = handle;
    gate.open();
    EXPECT_EQ(blockOn(handle.value()), 7);
    EXPECT_EQ(blockOn(copy.value()), 7);
    EXPECT_TRUE(handle.isFinished());
}

TEST(Spawn, RethrowsTheTaskErrorToEveryAwaiter) {
    auto handle = spawn([] { return failing("spawned"); });
    EXPECT_THROW(blockOn(handle.value()), TestError);
    // Awaited twice, the handle rethrows both times, so the error stays in it and is not used up
    // by the first awaiter.
    EXPECT_THROW(blockOn(handle.value()), TestError);
}

TEST(Spawn, RunsOnThePoolNotOnTheSpawningThread) {
    // `isCurrent` is read inside the spawned task and again on the test thread, so the two calls
    // must differ.
    auto handle = spawn([]() -> Task<bool> { co_return sharedPool()->isCurrent(); });
    EXPECT_TRUE(blockOn(handle.value()));
    EXPECT_FALSE(sharedPool()->isCurrent());
}

TEST(Spawn, ManyTasksAllFinish) {
    constexpr int count = 2000;
    std::vector<TaskHandle<int>> handles;
    for (int i = 0; i < count; ++i) handles.push_back(spawn([i] { return constant(i); }));
    auto sum = blockOn([](std::vector<TaskHandle<int>> all) -> Task<long> {
        long total = 0;
        for (auto& handle : all) total += co_await handle.value();
        co_return total;
    }(handles));
    // The sum of 0 through 1999 is 2000 * 1999 / 2 = 1999000.
    EXPECT_EQ(sum, long(count) * (count - 1) / 2);
}

// Where an operation ran, as seen from inside it and from its caller after it.
struct Placement {
    std::thread::id callerThread, operationThread, threadAfter;
    // Compared only for identity; null means the code was not running inside a task.
    const detail::TaskContext* callerTask = nullptr;
    const detail::TaskContext* operationTask = nullptr;
    const detail::TaskContext* taskAfter = nullptr;
};

Task<void> recordPlacement(Placement* placement) {
    placement->operationThread = std::this_thread::get_id();
    placement->operationTask = detail::TaskContext::current();
    co_return;
}

Task<void> runRecordingPlacement(Placement* placement) {
    placement->callerThread = std::this_thread::get_id();
    placement->callerTask = detail::TaskContext::current();
    auto running = runInPlace([placement] { return recordPlacement(placement); });
    co_await std::move(running);
    placement->threadAfter = std::this_thread::get_id();
    placement->taskAfter = detail::TaskContext::current();
}

TEST(RunInPlace, AnOperationThatDoesNotSuspendRunsOnTheCallersThreadAsATaskOfItsOwn) {
    Placement placement;
    blockOn(runRecordingPlacement(&placement));
    EXPECT_EQ(placement.operationThread, placement.callerThread);
    EXPECT_EQ(placement.threadAfter, placement.callerThread) << "the caller went on in place";
    ASSERT_NE(placement.operationTask, nullptr);
    // A task context other than the caller's, while `taskAfter` equals the caller's, shows the
    // caller resumed as itself.
    EXPECT_NE(placement.operationTask, placement.callerTask);
    EXPECT_EQ(placement.taskAfter, placement.callerTask);
}

const TaskLocal<int> inheritedValue(0);

Task<std::string> describeTask() {
    co_return std::to_string(inheritedValue.get()) + (isCurrentTaskCancelled() ? " cancelled" : " not cancelled");
}

Task<std::string> runInPlaceAfter(TasksTesting::Gate* gate) {
    co_await gate->pass();
    // Started after the caller was cancelled at the gate. Per the expected string, the in-place
    // task sees the local 5 but not the cancellation, while the caller's own read sees both.
    auto running = runInPlace(describeTask);
    auto inPlace = co_await std::move(running);
    auto own = co_await describeTask();
    co_return inPlace + " / caller " + own;
}

TEST(RunInPlace, InheritsTaskLocalsButNotCancellation) {
    TasksTesting::Gate gate;
    auto caller = spawn([&gate] { return inheritedValue.withValue(5, runInPlaceAfter(&gate)); });
    gate.waitForArrivals(1);
    // The cancel lands while the caller is parked at the gate, before runInPlace is reached.
    caller.cancel();
    gate.open();
    EXPECT_EQ(blockOn(caller.value()), "5 not cancelled / caller 5 cancelled");
}

Task<int> valueAfter(TasksTesting::Gate* gate, bool fail) {
    co_await gate->pass();
    if (fail) throw TestError("after the gate");
    co_return 9;
}

TEST(RunInPlace, TheCallerWaitsForASuspendedOperationsValueOrError) {
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "failing" : "succeeding");
        TasksTesting::Gate gate;
        // The caller's value or error is exactly what the in-place operation ends with.
        auto caller = spawn([&gate, fail] { return runInPlace([&gate, fail] { return valueAfter(&gate, fail); }); });
        gate.waitForArrivals(1);
        // Draining the pool first means an unfinished caller is waiting on the operation, not on
        // queued work.
        waitForIdle();
        EXPECT_FALSE(caller.isFinished());
        gate.open();
        if (fail) {
            EXPECT_THROW(blockOn(caller.value()), TestError);
        } else {
            EXPECT_EQ(blockOn(caller.value()), 9);
        }
    }
}

// Where each part of a spawned-here task ran: before its first suspension and after it.
struct SplitPlacement {
    std::thread::id before, after;
    const detail::TaskContext* task = nullptr;
    int inherited = 0;
};

Task<int> runAcrossAGate(SplitPlacement* placement, TasksTesting::Gate* gate) {
    placement->before = std::this_thread::get_id();
    placement->task = detail::TaskContext::current();
    placement->inherited = inheritedValue.get();
    co_await gate->pass();
    placement->after = std::this_thread::get_id();
    co_return 11;
}

TEST(SpawnHere, AnOperationThatDoesNotSuspendHasEndedWhenTheCallReturns) {
    Placement placement;
    auto handle = spawnHere([&placement] { return recordPlacement(&placement); });
    EXPECT_TRUE(handle.isFinished()) << "ran in the call, nothing was posted";
    EXPECT_EQ(placement.operationThread, std::this_thread::get_id());
    EXPECT_NE(placement.operationTask, nullptr) << "a task of its own";
    EXPECT_EQ(detail::TaskContext::current(), nullptr) << "the caller is no task afterwards";
    // A failing operation also ends within the call, and its error is kept in the handle for
    // `value()` to rethrow.
    auto failed = spawnHere([] { return failing("here"); });
    EXPECT_TRUE(failed.isFinished());
    EXPECT_THROW(blockOn(failed.value()), TestError);
}

Task<TaskHandle<int>> spawnHereWithLocal(SplitPlacement* placement, TasksTesting::Gate* gate) {
    // Called inside a task where `inheritedValue` is bound to 8, so the new task records 8 through
    // `runAcrossAGate`.
    co_return spawnHere([placement, gate] { return runAcrossAGate(placement, gate); });
}

TEST(SpawnHere, ReturnsAtTheFirstSuspensionAndGoesOnOnThePool) {
    SplitPlacement placement;
    TasksTesting::Gate gate;
    auto handle = spawnHere([&placement, &gate] { return runAcrossAGate(&placement, &gate); });
    // The part before the first suspension ran inside spawnHere on the test thread.
    EXPECT_EQ(placement.before, std::this_thread::get_id());
    gate.waitForArrivals(1);
    waitForIdle();
    EXPECT_FALSE(handle.isFinished()) << "the caller went on while the task waits";
    gate.open();
    EXPECT_EQ(blockOn(handle.value()), 11);
    // After the gate opened, the task went on on the pool, not on the test thread.
    EXPECT_NE(placement.after, std::this_thread::get_id());
}

TEST(SpawnHere, InheritsTheCallersTaskLocalsAsATaskOfItsOwn) {
    SplitPlacement placement;
    TasksTesting::Gate gate;
    // Opened beforehand so the child is not left waiting at the gate.
    gate.open();
    auto handle = blockOn(inheritedValue.withValue(8, spawnHereWithLocal(&placement, &gate)));
    EXPECT_EQ(blockOn(handle.value()), 11);
    EXPECT_EQ(placement.inherited, 8);
    EXPECT_NE(placement.task, nullptr);
}

TEST(WaitForIdle, ReturnsOnlyAfterPostedWorkRan) {
    std::atomic<int> ran{0};
    // 100 posts; waitForIdle must not return until all of them have run, so the count is exactly
    // 100.
    for (int i = 0; i < 100; ++i) sharedPool()->post([&ran] { ran.fetch_add(1); });
    waitForIdle();
    EXPECT_EQ(ran.load(), 100);
}

TEST(TaskDeathTest, BlockOnFromAPoolThreadIsFatal) {
    // The threadsafe style re-runs the test binary for the death test, which suits a process with
    // pool threads running. The posted job calls blockOn on a pool thread, which must abort with
    // the message below.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sharedPool()->post([] { blockOn(constant(1)); });
            waitForIdle();
        },
        "blockOn called on a task pool thread");
}

} // namespace
