/*
 * Tests for AsyncSemaphore and AsyncProtected. Each test spawns tasks, calls settle to let every
 * runnable task run, and then compares an EventLog or counters with what should have happened by
 * then. The semaphore tests check these rules: permits admit waiters, signals with no waiter are
 * kept as permits, parked waiters resume in arrival order, cancellation does not unpark a waiter,
 * and no more than the permit count ever hold the semaphore at once. The AsyncProtected tests
 * check that withLock keeps an operation exclusive across its suspensions, where the operation
 * runs, and the fatal misuses.
 */
#include "Foundation/Concurrency/AsyncSemaphore.hpp"

#include "tests/Foundation/ConcurrencyTestSupport.hpp"

#include "Platform/Tasks/Actor.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace CVFoundationTests {
namespace {

using Concurrency::Task;
using Concurrency::TaskHandle;
using CVFoundation::AsyncProtected;
using CVFoundation::AsyncSemaphore;

// The name is recorded only after wait resumes, so a log entry marks the moment the waiter was
// admitted.
Task<void> waitAndRecord(AsyncSemaphore* semaphore, EventLog* log, std::string name)
{
    co_await semaphore->wait();
    log->record(name);
}

TaskHandle<void> spawnWaiter(AsyncSemaphore& semaphore, EventLog& log, std::string name)
{
    // The name is captured by value because the task can run after this function returns. The
    // semaphore and log are captured by reference, so each test joins its waiters before they go
    // out of scope.
    return Concurrency::spawn([&semaphore, &log, name] { return waitAndRecord(&semaphore, &log, name); });
}

TEST(AsyncSemaphore, OnePermitLetsTheFirstWaiterThroughAndParksTheSecondUntilSignal)
{
    AsyncSemaphore semaphore(1);
    EventLog log;
    auto first = spawnWaiter(semaphore, log, "first");
    // Joining first before spawning second means the only permit is already taken when second
    // arrives; waitAndRecord never signals, so the permit is never given back.
    join(first);
    auto second = spawnWaiter(semaphore, log, "second");
    // Settling lets second run as far as it can; it is parked if the snapshot still shows only
    // "first".
    settle();
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{"first"});
    semaphore.signal();
    join(second);
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"first", "second"}));
}

TEST(AsyncSemaphore, SignalsResumeWaitersInTheOrderInWhichTheyWaited)
{
    // With zero permits, every waiter parks until a signal.
    AsyncSemaphore semaphore(0);
    EventLog log;
    std::vector<TaskHandle<void>> waiters;
    for (const auto* name : {"a", "b", "c"}) {
        waiters.push_back(spawnWaiter(semaphore, log, name));
        settle(); // parked before the next one arrives
    }
    std::vector<std::string> expected;
    for (const auto* name : {"a", "b", "c"}) {
        // Before each signal the log holds exactly the names already released. For example, on the
        // second pass it holds {"a"} before the signal and {"a", "b"} after it.
        EXPECT_EQ(log.snapshot(), expected);
        semaphore.signal();
        settle();
        expected.push_back(name);
        EXPECT_EQ(log.snapshot(), expected) << "after the signal for " << name;
    }
    for (auto& waiter : waiters) {
        join(waiter);
    }
}

TEST(AsyncSemaphore, SignalsWithoutWaitersAreCountedAsPermits)
{
    AsyncSemaphore semaphore(0);
    // Two signals with nobody waiting leave two permits, so "one" and "two" are admitted without
    // further signals and "three" parks.
    semaphore.signal();
    semaphore.signal();
    EventLog log;
    join(spawnWaiter(semaphore, log, "one"));
    join(spawnWaiter(semaphore, log, "two"));
    auto third = spawnWaiter(semaphore, log, "three");
    settle();
    EXPECT_FALSE(log.contains("three"));
    semaphore.signal();
    join(third);
}

TEST(AsyncSemaphore, CancelledWaiterStaysParkedUntilASignalReachesIt)
{
    AsyncSemaphore semaphore(0);
    EventLog log;
    auto waiter = spawnWaiter(semaphore, log, "resumed");
    settle();
    // A cancel on a parked waiter must not end it: the task stays unfinished, and after the signal
    // it completes normally and records.
    waiter.cancel();
    settle();
    EXPECT_FALSE(waiter.isFinished());
    semaphore.signal();
    EXPECT_NO_THROW(join(waiter));
    EXPECT_TRUE(log.contains("resumed"));
}

Task<void> nothing()
{
    co_return;
}

// In each of 50 rounds the task takes a permit, counts itself as a holder, raises the recorded
// peak, suspends while holding the permit, and then gives the permit back.
Task<void> holdPermit(AsyncSemaphore* semaphore, std::atomic<int>* holders, std::atomic<int>* mostHolders)
{
    for (int round = 0; round < 50; ++round) {
        co_await semaphore->wait();
        const int now = holders->fetch_add(1) + 1;
        int seen = mostHolders->load();
        // On failure, compare_exchange_weak reloads seen. The loop stops once the store succeeds
        // or another task has already stored a peak at least as high as now.
        while (now > seen && !mostHolders->compare_exchange_weak(seen, now)) {
        }
        // A real suspension while holding the permit, so that holders overlap.
        auto other = Concurrency::spawn(nothing);
        co_await other.value();
        holders->fetch_sub(1);
        // Returning the permit is what lets the other tasks go on; without it, every task beyond
        // the first three would wait forever.
        semaphore->signal();
    }
}

TEST(AsyncSemaphore, NeverAdmitsMoreTasksThanItHasPermits)
{
    constexpr int permits = 3;
    AsyncSemaphore semaphore(permits);
    std::atomic<int> holders{0};
    std::atomic<int> mostHolders{0};
    std::vector<TaskHandle<void>> tasks;
    // 16 tasks compete for 3 permits over 800 acquisitions, so holders overlap often.
    for (int task = 0; task < 16; ++task) {
        tasks.push_back(Concurrency::spawn([&] { return holdPermit(&semaphore, &holders, &mostHolders); }));
    }
    for (auto& task : tasks) {
        join(task);
    }
    // The peak must stay between 1 and the permit count.
    EXPECT_LE(mostHolders.load(), permits);
    EXPECT_GE(mostHolders.load(), 1);
}

using AsyncSemaphoreDeathTest = ConcurrencyDeathTest;

TEST_F(AsyncSemaphoreDeathTest, NegativePermitsAndOverflowStopTheProcess)
{
    // An empty pattern matches any output, so only the process's death is checked: first for a
    // negative count, then for one signal on a count already at the int64 maximum.
    EXPECT_DEATH(AsyncSemaphore(-1), "");
    EXPECT_DEATH(
        {
            AsyncSemaphore semaphore(std::numeric_limits<std::int64_t>::max());
            semaphore.signal();
        },
        "");
}

// The value is read before the gate and written after it. If two operations interleaved, both
// would read 0 and the final value would be 1, not 2.
Task<void> incrementWhenOpen(int& value, Gate* gate, EventLog* log, std::string name)
{
    log->record(name + " entered");
    const int before = value;
    co_await gate->wait();
    value = before + 1;
    log->record(name + " left");
}

Task<void> incrementAfterGate(AsyncProtected<int>* guarded, Gate* gate, EventLog* log, std::string name)
{
    auto increment = [gate, log, name](int& value) { return incrementWhenOpen(value, gate, log, name); };
    // The operation receives the protected int by reference for the whole time it holds the lock.
    co_await guarded->withLock(std::move(increment));
}

TEST(AsyncProtected, RunsOperationsOneAtATimeAcrossTheirSuspensions)
{
    AsyncProtected<int> guarded(0);
    Gate firstGate;
    Gate secondGate;
    EventLog log;
    auto first = Concurrency::spawn([&] { return incrementAfterGate(&guarded, &firstGate, &log, "first"); });
    settle();
    auto second = Concurrency::spawn([&] { return incrementAfterGate(&guarded, &secondGate, &log, "second"); });
    settle();
    // Second has not entered because first holds the lock while it is suspended at its gate.
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{"first entered"});
    secondGate.open(); // the second operation has not started, so this must not let it in
    settle();
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{"first entered"});
    firstGate.open();
    join(first);
    join(second);
    EXPECT_EQ(log.snapshot(),
              (std::vector<std::string>{"first entered", "first left", "second entered", "second left"}));
    // The result 2 shows the increments did not overlap; overlapping increments would give 1.
    EXPECT_EQ(Concurrency::blockOn(guarded.unwrap()), 2);
}

Task<void> failInside(AsyncProtected<int>* guarded)
{
    // The lambda sets 41 and then throws; its co_return makes it a coroutine, so the throw happens
    // inside the task it returns.
    auto fail = [](int& value) -> Task<void> {
        value = 41;
        throw std::runtime_error("operation failed");
        co_return;
    };
    co_await guarded->withLock(std::move(fail));
}

Task<int> incrementAndRead(AsyncProtected<int>* guarded)
{
    auto increment = [](int& value) -> Task<int> { co_return ++value; };
    auto result = co_await guarded->withLock(std::move(increment));
    co_return result;
}

TEST(AsyncProtected, FailingOperationGivesThePermitBackAndKeepsItsChanges)
{
    AsyncProtected<int> guarded(0);
    EXPECT_THROW(Concurrency::blockOn(failInside(&guarded)), std::runtime_error);
    // 42 is 41 + 1: the change survived the failure, and the lock was released, since otherwise
    // this blockOn would never return.
    EXPECT_EQ(Concurrency::blockOn(incrementAndRead(&guarded)), 42);
}

Task<bool> checkOnActor(Concurrency::ActorExecutor* actor)
{
    co_return actor->isCurrent();
}

Task<bool> isOnActor(AsyncProtected<int>* guarded, Concurrency::ActorExecutor* actor)
{
    auto check = [actor](int&) { return checkOnActor(actor); };
    // The isolated form takes the actor as its first argument.
    auto onActor = co_await guarded->withLock(*actor, std::move(check));
    co_return onActor;
}

TEST(AsyncProtected, IsolatedFormRunsTheOperationOnTheActor)
{
    AsyncProtected<int> guarded(0);
    Concurrency::ActorExecutor actor;
    EXPECT_TRUE(Concurrency::blockOn(isOnActor(&guarded, &actor)));
}

// Where a plain `withLock` runs its operation when a task on an actor calls it.
struct Placement {
    bool operationOnActor;
    bool operationOnPool;
    // Set by lockPlainly after the await, not by the operation.
    bool callerBackOnActor = false;
};

Task<Placement> placeOperation(Concurrency::ActorExecutor* actor)
{
    co_return Placement{actor->isCurrent(), Concurrency::sharedPool()->isCurrent()};
}

Task<Placement> lockPlainly(AsyncProtected<int>* guarded, Concurrency::ActorExecutor* actor)
{
    auto place = [actor](int&) { return placeOperation(actor); };
    auto placement = co_await guarded->withLock(std::move(place));
    // Checked after the await, so it tells whether the caller resumed on its actor.
    placement.callerBackOnActor = actor->isCurrent();
    co_return placement;
}

TEST(AsyncProtected, PlainFormCalledOnAnActorRunsTheOperationOnTheSharedPool)
{
    AsyncProtected<int> guarded(0);
    Concurrency::ActorExecutor actor;
    // actor.run makes lockPlainly the task on the actor that calls the plain withLock.
    const auto placement = Concurrency::blockOn(actor.run(lockPlainly(&guarded, &actor)));
    EXPECT_FALSE(placement.operationOnActor);
    EXPECT_TRUE(placement.operationOnPool);
    EXPECT_TRUE(placement.callerBackOnActor);
}

using AsyncProtectedDeathTest = ConcurrencyDeathTest;

TEST_F(AsyncProtectedDeathTest, UseAfterUnwrapStopsTheProcess)
{
    // Once unwrap has taken the value, a later withLock must stop the process with this message.
    EXPECT_DEATH(
        {
            AsyncProtected<int> guarded(1);
            static_cast<void>(Concurrency::blockOn(guarded.unwrap()));
            static_cast<void>(Concurrency::blockOn(incrementAndRead(&guarded)));
        },
        "Protected value has been unwrapped");
}

} // namespace
} // namespace CVFoundationTests
