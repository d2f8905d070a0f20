/*
 * Tests for the deferred-task helpers: deferred with a clock deadline or with a signal, the cancel
 * watchdog, and resultCatching with valueOrThrow. Tests that use ManualClock call waitForSleepers
 * before advancing, so the task waiting on that clock has reached its sleep first; they then
 * advance time in steps and settle. Operations record into atomics because they run on pool
 * threads while the test thread reads them.
 */
#include "Foundation/Extensions/DeferredTask.hpp"
#include "Foundation/Extensions/Result.hpp"
#include "Foundation/Extensions/SignalledTask.hpp"
#include "Foundation/Extensions/TaskWatchdog.hpp"

#include "tests/Foundation/ConcurrencyTestSupport.hpp"

#include "Platform/Tasks/Cancellation.hpp"
#include "Platform/Tasks/Clock.hpp"
#include "Platform/Tasks/ManualClock.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

namespace CVFoundationTests {
namespace {

using namespace std::chrono_literals;
using Concurrency::CancellationError;
using Concurrency::DispatchTime;
using Concurrency::ManualClock;
using Concurrency::Task;

Task<int> recordAndReturn(std::atomic<bool>* ran, int value)
{
    ran->store(true);
    co_return value;
}

Task<int> failWith(std::string message)
{
    throw std::runtime_error(message);
    co_return 0;
}

TEST(DeferredTask, RunsItsOperationOnlyOnceTheDeadlineOfItsClockIsReached)
{
    ManualClock clock;
    std::atomic<bool> ran{false};
    // The deadline is 5s from the clock's current time: after 4s it is not reached, and the
    // further 1s reaches it exactly.
    auto task = CVFoundation::deferred(clock.now() + 5s, std::nullopt, clock, [&ran] { return recordAndReturn(&ran, 7); });
    clock.waitForSleepers(1);
    clock.advance(4s);
    settle();
    EXPECT_FALSE(ran.load());
    clock.advance(1s);
    EXPECT_EQ(join(task), 7);
    EXPECT_TRUE(ran.load());
}

TEST(DeferredTask, CancelledWhileSleepingFailsWithCancellationAndNeverRunsTheOperation)
{
    ManualClock clock;
    std::atomic<bool> ranOnClock{false};
    auto onClock = CVFoundation::deferred(clock.now() + 5s, std::nullopt, clock,
                                          [&ranOnClock] { return recordAndReturn(&ranOnClock, 1); });
    std::atomic<bool> ranByUptime{false};
    // The uptime form has no clock argument; its deadline is an hour away, so only the cancel can
    // end it.
    auto byUptime = CVFoundation::deferred(DispatchTime::now() + 1h, [&ranByUptime] { return recordAndReturn(&ranByUptime, 1); });
    clock.waitForSleepers(1);
    onClock.cancel();
    byUptime.cancel();
    EXPECT_THROW(join(onClock), CancellationError);
    EXPECT_THROW(join(byUptime), CancellationError);
    // Advancing well past the deadline after cancellation shows the operation was not just
    // delayed.
    clock.advance(10s);
    settle();
    EXPECT_FALSE(ranOnClock.load());
    EXPECT_FALSE(ranByUptime.load());
}

TEST(DeferredTask, UptimeDeadlineInThePastRunsTheOperationPromptly)
{
    std::atomic<bool> ran{false};
    // DispatchTime{0} is already past, so the operation runs without waiting.
    auto task = CVFoundation::deferred(DispatchTime{0}, [&ran] { return recordAndReturn(&ran, 3); });
    EXPECT_EQ(join(task), 3);
}

TEST(DeferredTask, OperationErrorIsTheTasksError)
{
    auto task = CVFoundation::deferred(DispatchTime::now(), [] { return failWith("late failure"); });
    EXPECT_THROW(join(task), std::runtime_error);
}

TEST(SignalledTask, RunsItsOperationOnlyAfterTheSignalEvenWhenCancelledMeanwhile)
{
    std::atomic<bool> ran{false};
    // The signal form returns the task together with the function that releases it.
    auto [task, signal] = CVFoundation::deferred([&ran] { return recordAndReturn(&ran, 11); });
    settle();
    EXPECT_FALSE(ran.load());
    task.cancel();
    settle();
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(task.isFinished());
    signal();
    // The task still returns 11 even though it was cancelled before the signal.
    EXPECT_EQ(join(task), 11);
}

using SignalledTaskDeathTest = ConcurrencyDeathTest;

TEST_F(SignalledTaskDeathTest, SecondSignalStopsTheProcess)
{
    EXPECT_DEATH(
        {
            std::atomic<bool> ran{false};
            auto started = CVFoundation::deferred([&ran] { return recordAndReturn(&ran, 1); });
            started.signal();
            started.signal();
        },
        "");
}

Task<void> sleepLong()
{
    // Sleeps an hour on a real continuous clock, so in practice only cancellation ends it.
    co_await Concurrency::ContinuousClock().sleep(1h);
}

TEST(TaskWatchdog, CancelsTheTaskAtTheDeadline)
{
    ManualClock clock;
    auto watched = Concurrency::spawn(sleepLong);
    // The watchdog's deadline is 5s on the manual clock.
    CVFoundation::cancel(watched, clock.now() + 5s, std::nullopt, clock);
    clock.waitForSleepers(1);
    settle();
    // Before the deadline the watched task must not be cancelled.
    EXPECT_FALSE(watched.isCancelled());
    clock.advance(5s);
    EXPECT_THROW(join(watched), CancellationError);
    EXPECT_TRUE(watched.isCancelled());
}

Task<void> waitForGate(Gate* gate)
{
    co_await gate->wait();
}

TEST(TaskWatchdog, LeavesATaskThatFinishesBeforeTheDeadlineAlone)
{
    ManualClock clock;
    Gate gate;
    auto watched = Concurrency::spawn([&gate] { return waitForGate(&gate); });
    CVFoundation::cancel(watched, clock.now() + 5s, std::nullopt, clock);
    clock.waitForSleepers(1);
    gate.open();
    join(watched);
    settle();
    // Once the watched task has ended, the watchdog must no longer sleep on the clock.
    EXPECT_EQ(clock.sleeperCount(), 0U) << "the watchdog still sleeps after the task ended";
    clock.advance(10s);
    settle();
    EXPECT_FALSE(watched.isCancelled());
}

// A type that is not a std::exception, used to test typed catching.
struct LookupError {
    int code;
};

Task<int> failWithLookupError()
{
    throw LookupError{2};
    co_return 0;
}

Task<int> fortyTwo()
{
    co_return 42;
}

TEST(ResultCatching, KeepsTheValueOrTheErrorOfTheOperation)
{
    auto success = Concurrency::blockOn(CVFoundation::resultCatching(fortyTwo));
    ASSERT_TRUE(success.has_value());
    EXPECT_EQ(*success, 42);

    // The typed form holds a LookupError in error(); the untyped form below holds an
    // exception_ptr.
    auto typed = Concurrency::blockOn(CVFoundation::resultCatching<LookupError>(failWithLookupError));
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().code, 2);

    auto untyped = Concurrency::blockOn(CVFoundation::resultCatching([] { return failWith("any"); }));
    ASSERT_FALSE(untyped.has_value());
    EXPECT_THROW(std::rethrow_exception(untyped.error()), std::runtime_error);
    // valueOrThrow rethrows the stored error instead of returning a value.
    EXPECT_THROW(CVFoundation::valueOrThrow(std::move(untyped)), std::runtime_error);
}

// An operation that throws before it has a task to give fails the same way.
TEST(ResultCatching, KeepsTheErrorOfAnOperationThatThrowsBeforeItStarts)
{
    // This lambda is not a coroutine, so it throws when called, before any task exists;
    // resultCatching must still capture the error.
    auto untyped = Concurrency::blockOn(CVFoundation::resultCatching([]() -> Task<int> { throw std::runtime_error("early"); }));
    ASSERT_FALSE(untyped.has_value());
    EXPECT_THROW(std::rethrow_exception(untyped.error()), std::runtime_error);

    auto typed = Concurrency::blockOn(CVFoundation::resultCatching<LookupError>([]() -> Task<int> { throw LookupError{3}; }));
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().code, 3);
}

TEST(ResultCatching, LetsAnErrorOfAnotherTypePassThrough)
{
    // Only LookupError is caught; the runtime_error passes through and blockOn rethrows it.
    EXPECT_THROW(Concurrency::blockOn(CVFoundation::resultCatching<LookupError>([] { return failWith("other"); })),
                 std::runtime_error);
}

} // namespace
} // namespace CVFoundationTests
