/*
 * Tests for AsyncTaskQueue ordering in serial and concurrent modes: barriers, sync and async
 * items, activation, wait, the separate cancellation of items, items still buffered when the queue
 * is destroyed, and fatal misuse. The fixture gives each queued item its own Gate, so the test
 * decides when each item ends. It then settles and reads the EventLog's "started" and "ended"
 * entries to see which items overlapped. Gates are numbered in the order that enqueue and addGate
 * create them.
 */
#include "Foundation/Concurrency/AsyncTaskQueue.hpp"

#include "tests/Foundation/ConcurrencyTestSupport.hpp"

#include "Platform/Tasks/Cancellation.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace CVFoundationTests {
namespace {

using Concurrency::Task;
using CVFoundation::AsyncTaskQueue;
using Mode = AsyncTaskQueue::Mode;
using Events = std::vector<std::string>;

// A work item that records its start, waits for its gate, then records its end.
Task<void> gatedItem(EventLog* log, Gate* gate, std::string name)
{
    // An item counts as running between its "started" and "ended" entries; tests read overlap and
    // order from these.
    log->record(name + " started");
    co_await gate->wait();
    log->record(name + " ended");
}

class AsyncTaskQueueTest : public ::testing::Test {
protected:
    void enqueue(AsyncTaskQueue& queue, bool barrier, const std::string& name)
    {
        // The gate is created before the item is queued, so gate(i) is the i-th gate created.
        // Gates sit behind unique_ptr so that the raw pointer the lambda captures stays valid when
        // the vector grows.
        auto& gate = gates.emplace_back(std::make_unique<Gate>());
        // log and gates are fixture members, so they outlive the queue even when a test destroys
        // the queue before its items finish.
        queue.async(barrier, [this, gate = gate.get(), name] { return gatedItem(&log, gate, name); });
    }

    Gate& gate(std::size_t index) { return *gates.at(index); }
    // addGate shares the numbering with enqueue. For example, in the barrier-and-sync test,
    // firstGate is 0, the barrier's gate is 1 and laterGate is 2.
    Gate& addGate() { return *gates.emplace_back(std::make_unique<Gate>()); }

    std::vector<std::unique_ptr<Gate>> gates;
    EventLog log;
};

TEST_F(AsyncTaskQueueTest, BarrierRunsAloneBetweenTheOrdinaryItemsAroundIt)
{
    AsyncTaskQueue queue(Mode::concurrent);
    enqueue(queue, false, "A");
    enqueue(queue, false, "B");
    enqueue(queue, true, "C");
    enqueue(queue, false, "D");
    settle();
    // The log is sorted because A and B start concurrently in no fixed order.
    EXPECT_EQ(log.sorted(), (Events{"A started", "B started"})) << "A and B overlap";
    gate(0).open();
    settle();
    // In sorted order "A ended" comes before "A started" because 'e' sorts before 's'.
    EXPECT_EQ(log.sorted(), (Events{"A ended", "A started", "B started"})) << "C waits for B";
    gate(1).open();
    settle();
    EXPECT_TRUE(log.happenedBefore("B ended", "C started"));
    gate(3).open(); // D's own gate: D still must not start while C runs
    settle();
    EXPECT_FALSE(log.contains("D started"));
    gate(2).open();
    // wait returns only after every queued item has ended, so the checks below see the complete
    // log.
    Concurrency::blockOn(queue.wait());
    EXPECT_TRUE(log.happenedBefore("C ended", "D started"));
    EXPECT_TRUE(log.contains("D ended"));
}

// Two ordinary items enqueued one after the other: whether they overlap depends on the mode.
struct OrderingCase {
    const char* name;
    Mode mode;
    // The sorted log after both items are queued and the pool has settled.
    Events whileFirstRuns;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const OrderingCase& c, std::ostream* stream) { *stream << c.name; }

class QueueOrdering : public AsyncTaskQueueTest, public ::testing::WithParamInterface<OrderingCase> {};

TEST_P(QueueOrdering, OrdinaryItemsOverlapOnlyInConcurrentMode)
{
    AsyncTaskQueue queue(GetParam().mode);
    EXPECT_EQ(queue.mode(), GetParam().mode);
    enqueue(queue, false, "first");
    enqueue(queue, false, "second");
    settle();
    EXPECT_EQ(log.sorted(), GetParam().whileFirstRuns);
    // The gates open in reverse order; both items must still finish.
    gate(1).open();
    gate(0).open();
    Concurrency::blockOn(queue.wait());
    EXPECT_TRUE(log.contains("first ended"));
    EXPECT_TRUE(log.contains("second ended"));
}

INSTANTIATE_TEST_SUITE_P(
    AsyncTaskQueue, QueueOrdering,
    ::testing::Values(OrderingCase{"Serial", Mode::serial, Events{"first started"}},
                      OrderingCase{"Concurrent", Mode::concurrent, Events{"first started", "second started"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AsyncTaskQueueTest, SerialQueueRunsItemsInEnqueueOrder)
{
    AsyncTaskQueue queue(Mode::serial);
    for (const auto* name : {"1", "2", "3", "4"}) {
        enqueue(queue, false, name);
    }
    for (std::size_t index = 0; index < 4; ++index) {
        gate(3 - index).open(); // later gates open first: order must come from the queue alone
    }
    Concurrency::blockOn(queue.wait());
    // The exact sequence shows that each item ended before the next started, in enqueue order.
    EXPECT_EQ(log.snapshot(), (Events{"1 started", "1 ended", "2 started", "2 ended", "3 started", "3 ended",
                                      "4 started", "4 ended"}));
}

Task<int> produce(int value)
{
    co_return value;
}

Task<int> failToProduce()
{
    // The throw happens inside the coroutine body, so it surfaces when the task is awaited.
    throw std::invalid_argument("bad item");
    co_return 0;
}

Task<int> syncOnQueue(AsyncTaskQueue* queue, bool fail, int value)
{
    if (fail) {
        // The failing call uses a barrier. The later call with 6 must still succeed, which shows
        // that a failing sync item does not stop the queue.
        auto result = co_await queue->sync(true, failToProduce);
        co_return result;
    }
    auto operation = [value] { return produce(value); };
    auto result = co_await queue->sync(false, std::move(operation));
    co_return result;
}

TEST_F(AsyncTaskQueueTest, SyncGivesTheOperationsValueOrErrorAndTheQueueGoesOn)
{
    AsyncTaskQueue queue(Mode::concurrent);
    EXPECT_EQ(Concurrency::blockOn(syncOnQueue(&queue, false, 5)), 5);
    EXPECT_THROW(Concurrency::blockOn(syncOnQueue(&queue, true, 0)), std::invalid_argument);
    EXPECT_EQ(Concurrency::blockOn(syncOnQueue(&queue, false, 6)), 6);
}

TEST_F(AsyncTaskQueueTest, SyncIgnoresCancellationOfTheCaller)
{
    AsyncTaskQueue queue(Mode::serial);
    // On a serial queue, the blocking barrier keeps the sync item from starting, so the caller is
    // still waiting when it is cancelled.
    enqueue(queue, true, "blocker");
    auto caller = Concurrency::spawn([&queue] { return syncOnQueue(&queue, false, 8); });
    settle();
    caller.cancel();
    settle();
    EXPECT_FALSE(caller.isFinished());
    gate(0).open();
    // The caller still gets 8 once the blocker's gate opens, so the cancel had no effect on sync.
    EXPECT_EQ(join(caller), 8);
}

// A caller that runs one gated item through `sync`.
Task<void> syncGated(AsyncTaskQueue* queue, bool barrier, EventLog* log, Gate* gate, std::string name)
{
    auto operation = [log, gate, name] { return gatedItem(log, gate, name); };
    co_await queue->sync(barrier, std::move(operation));
    log->record(name + " returned");
}

// Ordinary `sync` items that find no barrier start at once, without the worker; a barrier
// enqueued meanwhile must still wait for them, and items after it must still wait for it.
TEST_F(AsyncTaskQueueTest, ABarrierWaitsForTheSyncItemsStartedBeforeItAndHoldsBackTheLaterOnes)
{
    AsyncTaskQueue queue(Mode::concurrent);
    auto& firstGate = addGate();
    auto first = Concurrency::spawn([&] { return syncGated(&queue, false, &log, &firstGate, "first"); });
    settle();
    EXPECT_EQ(log.snapshot(), Events{"first started"});
    // The barrier's gate is index 1, after firstGate.
    enqueue(queue, true, "barrier");
    auto& laterGate = addGate();
    // laterGate is opened in advance so that only the barrier can hold later back; if later
    // started, it would end at once.
    laterGate.open();
    auto later = Concurrency::spawn([&] { return syncGated(&queue, false, &log, &laterGate, "later"); });
    settle();
    EXPECT_EQ(log.snapshot(), Events{"first started"}) << "the barrier waits for first, later for the barrier";
    firstGate.open();
    settle();
    EXPECT_TRUE(log.happenedBefore("first ended", "barrier started"));
    EXPECT_FALSE(log.contains("later started"));
    // Gate 1 is the barrier's gate; opening it lets later run.
    gate(1).open();
    join(first);
    join(later);
    EXPECT_TRUE(log.happenedBefore("barrier ended", "later started"));
    // "later returned" is logged after sync returns, so sync must wait for the item's end.
    EXPECT_TRUE(log.happenedBefore("later ended", "later returned"));

    // With the barrier gone, ordinary items run at once again.
    auto& againGate = addGate();
    auto again = Concurrency::spawn([&] { return syncGated(&queue, false, &log, &againGate, "again"); });
    settle();
    EXPECT_TRUE(log.contains("again started"));
    againGate.open();
    join(again);
}

Task<bool> seesCancellation()
{
    co_return Concurrency::isCurrentTaskCancelled();
}

Task<bool> syncAfterGate(AsyncTaskQueue* queue, Gate* gate)
{
    co_await gate->wait();
    auto seen = co_await queue->sync(false, seesCancellation);
    co_return seen;
}

TEST_F(AsyncTaskQueueTest, ItemsDoNotShareTheCancellationOfTheirCaller)
{
    AsyncTaskQueue queue(Mode::concurrent);
    auto& start = addGate();
    auto caller = Concurrency::spawn([&] { return syncAfterGate(&queue, &start); });
    settle();
    // The cancel comes before the gate opens, so the caller is already cancelled when it calls
    // sync.
    caller.cancel();
    start.open();
    // The item reports false, so it did not see the caller's cancellation.
    EXPECT_FALSE(join(caller)) << "the item ran as a cancelled task";
}

TEST_F(AsyncTaskQueueTest, AnInactiveConcurrentQueueRunsNoSyncItemUntilActivated)
{
    // The second argument false builds the queue inactive.
    AsyncTaskQueue queue(Mode::concurrent, false);
    auto caller = Concurrency::spawn([&queue] { return syncOnQueue(&queue, false, 3); });
    settle();
    EXPECT_FALSE(caller.isFinished());
    queue.activate();
    EXPECT_EQ(join(caller), 3);
}

TEST_F(AsyncTaskQueueTest, WaitReturnsAfterTheItemsEnqueuedBeforeIt)
{
    AsyncTaskQueue queue(Mode::concurrent);
    Concurrency::blockOn(queue.wait()); // nothing enqueued: returns

    enqueue(queue, false, "long");
    // wait runs as a spawned task so the test can see it still pending while "long" is held at its
    // gate.
    auto waiter = Concurrency::spawn([&queue] { return queue.wait(); });
    settle();
    EXPECT_FALSE(waiter.isFinished());
    gate(0).open();
    join(waiter);
    EXPECT_TRUE(log.contains("long ended"));
}

TEST_F(AsyncTaskQueueTest, InactiveQueueRunsNothingUntilActivatedThenEverythingInOrder)
{
    AsyncTaskQueue queue(Mode::serial, false);
    enqueue(queue, false, "x");
    enqueue(queue, false, "y");
    // Both gates open before activation, so only the inactive state holds the items back.
    gate(0).open();
    gate(1).open();
    settle();
    EXPECT_TRUE(log.snapshot().empty());
    queue.activate();
    Concurrency::blockOn(queue.wait());
    EXPECT_EQ(log.snapshot(), (Events{"x started", "x ended", "y started", "y ended"}));
}

Task<void> signalDone(std::promise<void>* done)
{
    done->set_value();
    co_return;
}

TEST_F(AsyncTaskQueueTest, ItemsBufferedWhenTheQueueIsDestroyedStillRun)
{
    // The promise tells the test thread that the last item has run, since the queue is destroyed
    // before its items finish.
    std::promise<void> done;
    {
        AsyncTaskQueue queue(Mode::concurrent);
        enqueue(queue, true, "barrier");
        enqueue(queue, false, "after");
        queue.async(true, [&done] { return signalDone(&done); });
        settle();
        // The barrier holds "after" back, so only the barrier has started.
        EXPECT_EQ(log.snapshot(), Events{"barrier started"});
    }
    // Gate 1 belongs to "after" and opens first; the barrier must still end before "after" starts.
    gate(1).open();
    gate(0).open();
    done.get_future().wait(); // the last item has run
    EXPECT_EQ(log.snapshot(), (Events{"barrier started", "barrier ended", "after started", "after ended"}));
}

using AsyncTaskQueueDeathTest = ConcurrencyDeathTest;

Task<void> failingItem()
{
    throw std::runtime_error("item failed");
    co_return;
}

TEST_F(AsyncTaskQueueDeathTest, SecondActivationAndFailingItemsStopTheProcess)
{
    // A queue built without the second argument is already active, so this activate is a second
    // activation.
    EXPECT_DEATH(
        {
            AsyncTaskQueue queue(Mode::concurrent);
            queue.activate();
        },
        "AsyncTaskQueue active");
    // An item whose task throws must stop the process with this message.
    EXPECT_DEATH(
        {
            AsyncTaskQueue queue(Mode::concurrent);
            queue.async(false, failingItem);
            Concurrency::blockOn(queue.wait());
        },
        "AsyncTaskQueue item failed");
}

} // namespace
} // namespace CVFoundationTests
