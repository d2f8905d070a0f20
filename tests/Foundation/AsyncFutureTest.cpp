/*
 * Tests AsyncFuture through its one-shot pair: makeFuture yields a shared future and a promise.
 * Tasks started with Concurrency::spawn park on value(), wait() or a deadline get(), and the
 * promise resolves them from tasks or from plain threads. Small coroutines wrap each awaiting form
 * so that spawn and blockOn can run them. Deadline tests use a ManualClock and wait for the wait's
 * timer to register before moving time, so timeouts happen at known points. The death tests hold
 * that a future is resolved once and that a value is taken by one waiter only.
 */
#include "Foundation/Concurrency/AsyncFuture.hpp"

#include "tests/Foundation/ConcurrencyTestSupport.hpp"

#include "Platform/Tasks/Clock.hpp"
#include "Platform/Tasks/ManualClock.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace CVFoundationTests {
namespace {

using namespace std::chrono_literals;
using Concurrency::CancellationError;
using Concurrency::DispatchTime;
using Concurrency::ManualClock;
using Concurrency::Task;
using CVFoundation::AsyncFuture;

using IntFuture = AsyncFuture<int>;

// Error type passed as a value; the tests catch it by type and check its code to show that the
// exact error reached the waiter.
struct DeviceError {
    int code;
};

// The shared_ptr keeps the future alive for as long as the coroutine stays parked on it.
Task<int> valueOf(std::shared_ptr<IntFuture> future)
{
    auto value = co_await future->value();
    co_return value;
}

// The clock is taken by value; the tests advance their own copy and expect this wait to see it, so
// copies of a ManualClock share one time.
Task<int> getOnClock(std::shared_ptr<IntFuture> future, ManualClock clock, ManualClock::Instant deadline,
                     IntFuture::OnTimeout onTimeout)
{
    auto value = co_await future->get(deadline, std::nullopt, clock, std::move(onTimeout));
    co_return value;
}

// The deadline form without a clock argument; it is used only with a deadline already reached, so
// no real time has to pass.
Task<int> getByUptime(std::shared_ptr<IntFuture> future, DispatchTime deadline, IntFuture::OnTimeout onTimeout)
{
    auto value = co_await future->get(deadline, std::move(onTimeout));
    co_return value;
}

// Starts a deadline wait only once the gate opens, so the test can cancel the task first.
Task<int> waitThenGet(Gate* start, std::shared_ptr<IntFuture> future, ManualClock clock, IntFuture::OnTimeout onTimeout)
{
    co_await start->wait();
    auto value = co_await future->get(clock.now() + 10s, std::nullopt, clock, std::move(onTimeout));
    co_return value;
}

// For example, returning(-1) makes a timed-out get yield -1 instead of failing.
IntFuture::OnTimeout returning(int value)
{
    return [value] { return value; };
}

TEST(AsyncFuture, ValueAfterResolutionReturnsAtOnceAndFinishesTheFuture)
{
    auto [future, promise] = IntFuture::makeFuture();
    // The resolution comes before any waiter, so value() returns at once without parking.
    promise.resolve(5);
    EXPECT_EQ(Concurrency::blockOn(valueOf(future)), 5);
}

TEST(AsyncFuture, WaiterParkedBeforeTheResolutionGetsTheValueResolvedFromAnyThread)
{
    auto [future, promise] = IntFuture::makeFuture();
    auto waiter = Concurrency::spawn([future = future] { return valueOf(future); });
    // settle lets the waiter reach its suspension, so the check below sees a parked task and not
    // one that has not started yet.
    settle();
    EXPECT_FALSE(waiter.isFinished());
    // Resolved from a plain thread, outside any task, as a socket reader does.
    std::thread resolver([promise = promise] { promise.resolve(9); });
    resolver.join();
    EXPECT_EQ(join(waiter), 9);
}

TEST(AsyncFuture, FailedResolutionReachesTheWaiterAsExactlyThatError)
{
    auto made = AsyncFuture<std::string, DeviceError>::makeFuture();
    auto waiter = Concurrency::spawn([future = made.first]() -> Task<std::string> { return future->value(); });
    settle();
    // The error is carried in std::unexpected; the waiter rethrows the DeviceError itself, so the
    // catch below sees code 6.
    made.second.resolve(std::unexpected(DeviceError{6}));
    try {
        join(waiter);
        // Reached only if join returned normally.
        FAIL() << "the wait should have failed";
    } catch (const DeviceError& error) {
        EXPECT_EQ(error.code, 6);
    }

    // The general failure type carries any error; a resolution before the wait fails it the same.
    auto untyped = IntFuture::makeFuture();
    // For the general failure type the error is an exception_ptr, and the wait rethrows the
    // exception it holds.
    untyped.second.resolve(std::unexpected(std::make_exception_ptr(std::out_of_range("gone"))));
    EXPECT_THROW(Concurrency::blockOn(valueOf(untyped.first)), std::out_of_range);
}

TEST(AsyncFuture, FutureOfNothingIsResolvedWithoutValueAndAwaitedWithWait)
{
    // With Never as the error type the future cannot fail, and a void future is resolved with no
    // argument.
    auto made = AsyncFuture<void, CVFoundation::Never>::makeFuture();
    auto waiter = Concurrency::spawn([future = made.first] { return future->wait(); });
    settle();
    EXPECT_FALSE(waiter.isFinished());
    made.second.resolve();
    EXPECT_NO_THROW(join(waiter));
}

TEST(AsyncFuture, ValueIgnoresCancellationOfTheWaitingTask)
{
    auto [future, promise] = IntFuture::makeFuture();
    auto waiter = Concurrency::spawn([future = future] { return valueOf(future); });
    settle();
    // Cancels the parked waiter; the second settle gives the cancellation time to act, yet the
    // waiter stays parked until the resolution.
    waiter.cancel();
    settle();
    EXPECT_FALSE(waiter.isFinished());
    promise.resolve(3);
    EXPECT_EQ(join(waiter), 3);
}

// How a deadline wait that does not get its resolution in time ends.
struct TimeoutCase {
    // Used only for the test instance name and for gtest's printout.
    const char* name;
    // False means an empty OnTimeout, and the timed-out wait then fails with CancellationError.
    bool withOnTimeout;
    // Only has an effect when withOnTimeout is set; the handler then throws DeviceError{110}
    // instead of returning -1.
    bool onTimeoutThrows;
};

// Makes gtest print the case name instead of the struct's raw bytes.
void PrintTo(const TimeoutCase& c, std::ostream* stream) { *stream << c.name; }

class DeadlineWaitOutcome : public ::testing::TestWithParam<TimeoutCase> {
protected:
    // The handler holds calls by reference, so every test declares the counter before the waiter
    // and joins the waiter before the counter goes out of scope.
    IntFuture::OnTimeout onTimeout(std::atomic<int>& calls) const
    {
        if (!GetParam().withOnTimeout) {
            return {};
        }
        const bool throws = GetParam().onTimeoutThrows;
        return [&calls, throws]() -> int {
            ++calls;
            if (throws) {
                throw DeviceError{110};
            }
            return -1;
        };
    }

    // Maps each case to its outcome: no handler gives CancellationError, a throwing handler passes
    // its DeviceError through, and any other handler gives its -1.
    void expectTimeoutOutcome(const Concurrency::TaskHandle<int>& waiter) const
    {
        if (!GetParam().withOnTimeout) {
            EXPECT_THROW(join(waiter), CancellationError);
        } else if (GetParam().onTimeoutThrows) {
            EXPECT_THROW(join(waiter), DeviceError);
        } else {
            EXPECT_EQ(join(waiter), -1);
        }
    }
};

TEST_P(DeadlineWaitOutcome, AtTheDeadline)
{
    ManualClock clock;
    std::atomic<int> calls{0};
    auto [future, promise] = IntFuture::makeFuture();
    auto waiter = Concurrency::spawn([future = future, clock, handler = onTimeout(calls)]() mutable {
        return getOnClock(future, clock, clock.now() + 10s, std::move(handler));
    });
    // Blocks until the timer is armed, so the advances below cannot happen before the wait starts
    // timing.
    clock.waitForSleepers(1); // the wait's timer
    settle();
    EXPECT_FALSE(waiter.isFinished());
    // 9s of the 10s leaves the wait parked; the next 1s reaches the deadline exactly and ends it.
    clock.advance(9s);
    settle();
    EXPECT_FALSE(waiter.isFinished());
    clock.advance(1s);
    expectTimeoutOutcome(waiter);
    // The handler runs exactly once on a timeout.
    EXPECT_EQ(calls.load(), GetParam().withOnTimeout ? 1 : 0);

    // A resolution after the timeout has no effect on the ended wait, and fails nothing.
    promise.resolve(8);
    // A second waiter would stop the process, so returning 8 shows that the timed-out wait gave
    // the future up.
    EXPECT_EQ(Concurrency::blockOn(valueOf(future)), 8) << "the future was waitable again after the timeout";
}

TEST_P(DeadlineWaitOutcome, WhenTheWaitingTaskIsCancelled)
{
    ManualClock clock;
    std::atomic<int> calls{0};
    auto [future, promise] = IntFuture::makeFuture();
    auto waiter = Concurrency::spawn([future = future, clock, handler = onTimeout(calls)]() mutable {
        return getOnClock(future, clock, clock.now() + 10s, std::move(handler));
    });
    clock.waitForSleepers(1);
    // Cancelling the waiter ends the deadline wait the same way a timeout does, with the handler
    // called once, and the timer has to go away too.
    waiter.cancel();
    expectTimeoutOutcome(waiter);
    EXPECT_EQ(calls.load(), GetParam().withOnTimeout ? 1 : 0);
    settle();
    EXPECT_EQ(clock.sleeperCount(), 0U) << "the timer was not cancelled";
}

TEST_P(DeadlineWaitOutcome, WithAnUptimeDeadlineAlreadyPast)
{
    std::atomic<int> calls{0};
    auto [future, promise] = IntFuture::makeFuture();
    auto waiter = Concurrency::spawn([future = future, handler = onTimeout(calls)]() mutable {
        // A deadline of now has already been reached by the time get checks it.
        return getByUptime(future, DispatchTime::now(), std::move(handler));
    });
    expectTimeoutOutcome(waiter);
}

TEST_P(DeadlineWaitOutcome, AtOnceForATaskCancelledBeforeTheWait)
{
    ManualClock clock;
    std::atomic<int> calls{0};
    Gate start;
    auto [future, promise] = IntFuture::makeFuture();
    auto waiter = Concurrency::spawn([&start, future = future, clock, handler = onTimeout(calls)]() mutable {
        return waitThenGet(&start, future, clock, std::move(handler));
    });
    // settle parks the task on the gate, so the cancel lands before get runs.
    settle();
    waiter.cancel();
    start.open();
    expectTimeoutOutcome(waiter);
    EXPECT_EQ(clock.sleeperCount(), 0U) << "no timer is needed for a wait that does not wait";
    // Resolving after the wait ended, with no waiter, does not fail.
    promise.resolve(1);
}

INSTANTIATE_TEST_SUITE_P(AsyncFuture, DeadlineWaitOutcome,
                         ::testing::Values(TimeoutCase{"CancellationError", false, false},
                                           TimeoutCase{"OnTimeoutValue", true, false},
                                           TimeoutCase{"OnTimeoutError", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AsyncFuture, DeadlineWaitResolvedInTimeReturnsTheValueAndItsTimerNeverFires)
{
    ManualClock clock;
    std::atomic<int> calls{0};
    auto [future, promise] = IntFuture::makeFuture();
    // If this ran, it would return the new count; calls staying 0 below shows it never ran.
    IntFuture::OnTimeout counting = [&calls] { return ++calls; };
    auto waiter = Concurrency::spawn([future = future, clock, handler = std::move(counting)]() mutable {
        return getOnClock(future, clock, clock.now() + 10s, std::move(handler));
    });
    clock.waitForSleepers(1);
    // Resolves while the timer is armed; the value wins.
    promise.resolve(4);
    EXPECT_EQ(join(waiter), 4);
    settle();
    EXPECT_EQ(clock.sleeperCount(), 0U) << "the timer task was not cancelled";
    // Moves far past the 10s deadline to show that no late timer fires.
    clock.advance(20s);
    settle();
    EXPECT_EQ(calls.load(), 0);
}

TEST(AsyncFuture, DeadlineWaitOnAResolvedFutureReturnsItsValueEvenForACancelledTask)
{
    ManualClock clock;
    Gate start;
    auto [future, promise] = IntFuture::makeFuture();
    // The future is already resolved, so the get below returns 12 even though its task is
    // cancelled, and the -1 handler is never used.
    promise.resolve(12);
    auto waiter = Concurrency::spawn([&start, future = future, clock] {
        return waitThenGet(&start, future, clock, returning(-1));
    });
    settle();
    waiter.cancel();
    start.open();
    EXPECT_EQ(join(waiter), 12);
}

using AsyncFutureDeathTest = ConcurrencyDeathTest;

TEST_F(AsyncFutureDeathTest, SecondResolutionAndSecondWaiterStopTheProcess)
{
    // Resolving twice stops the process.
    EXPECT_DEATH(
        {
            auto made = IntFuture::makeFuture();
            made.second.resolve(1);
            made.second.resolve(2);
        },
        "");
    // Taking the value a second time stops the process.
    EXPECT_DEATH(
        {
            auto made = IntFuture::makeFuture();
            made.second.resolve(1);
            Concurrency::blockOn(valueOf(made.first));
            Concurrency::blockOn(valueOf(made.first));
        },
        "");
    // A second waiter while the first is parked stops the process.
    EXPECT_DEATH(
        {
            auto made = IntFuture::makeFuture();
            auto first = Concurrency::spawn([future = made.first] { return valueOf(future); });
            settle();
            Concurrency::blockOn(valueOf(made.first));
        },
        "");
}

TEST(AsyncFuture, ManyFuturesResolvedFromThreadsWhileTheirWaitersPark)
{
    // 200 futures are resolved by two threads, even and odd indices interleaved, while their
    // waiters may be parked or not yet started.
    constexpr int count = 200;
    std::vector<IntFuture::Promise> promises;
    std::vector<Concurrency::TaskHandle<int>> waiters;
    for (int index = 0; index < count; ++index) {
        auto [future, promise] = IntFuture::makeFuture();
        // The stored copy of the promise resolves the same future, as the copy captured by the
        // resolver thread does above.
        promises.push_back(promise);
        waiters.push_back(Concurrency::spawn([future = future] { return valueOf(future); }));
    }
    std::thread evens([&] {
        for (int index = 0; index < count; index += 2) {
            promises[index].resolve(index);
        }
    });
    std::thread odds([&] {
        for (int index = 1; index < count; index += 2) {
            promises[index].resolve(index);
        }
    });
    evens.join();
    odds.join();
    for (int index = 0; index < count; ++index) {
        // Each waiter has to get its own index, so no resolution reached the wrong future.
        EXPECT_EQ(join(waiters[index]), index);
    }
}

} // namespace
} // namespace CVFoundationTests
