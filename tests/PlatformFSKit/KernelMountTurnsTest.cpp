#include "Platform/FSKit/Host/KernelMountTurns.hpp"

#include "Platform/Tasks/TaskHandle.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {

using FSKit::KernelMountTurns;
using Turn = KernelMountTurns::Turn;

// What the tasks that waited for their turns saw, in the order they came.
struct Arrivals {
    void add(int who)
    {
        std::lock_guard lock(mutex);
        order.push_back(who);
    }
    std::vector<int> seen()
    {
        std::lock_guard lock(mutex);
        return order;
    }
    std::mutex mutex;
    std::vector<int> order;
};

Concurrency::Task<void> arrive(Turn mine, int who, Arrivals& arrivals)
{
    co_await mine.arrived();
    arrivals.add(who);
    // Passed on before the task ends: a test that has seen it end may destroy the turns at once.
    { auto passing = std::move(mine); }
}

// A task that waits for `turn`, notes its arrival and passes the turn on at once.
Concurrency::TaskHandle<void> waitFor(Turn turn, int who, Arrivals& arrivals)
{
    return Concurrency::spawnDetached([turn = std::move(turn), who, &arrivals]() mutable {
        return arrive(std::move(turn), who, arrivals);
    });
}

TEST(KernelMountTurnsTest, TurnsOfOneNodeComeInTheOrderTheyWereTakenWhateverOrderTheirTasksRunIn)
{
    KernelMountTurns turns;
    std::optional<Turn> first(turns.take(7));
    std::vector<Turn> later;
    for (int i = 0; i < 20; ++i) later.push_back(turns.take(7));
    Arrivals arrivals;
    std::vector<Concurrency::TaskHandle<void>> tasks;
    // Started last to first: each must still wait for every turn taken before its own.
    for (int i = 19; i >= 0; --i) tasks.push_back(waitFor(std::move(later[static_cast<std::size_t>(i)]), i, arrivals));
    Concurrency::blockOn(first->arrived());
    first.reset();
    for (const auto& task : tasks) Concurrency::blockOn(task.value());
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(i);
    EXPECT_EQ(arrivals.seen(), expected);
}

TEST(KernelMountTurnsTest, AnotherNodeNeverWaits)
{
    KernelMountTurns turns;
    auto held = turns.take(1);
    auto waiting = turns.take(1);
    auto other = turns.take(2);
    Concurrency::blockOn(held.arrived());
    // Ends although node 1's line is held: a wait here would block the test for ever.
    Concurrency::blockOn(other.arrived());
    Arrivals arrivals;
    auto task = waitFor(std::move(waiting), 1, arrivals);
    { auto passed = std::move(held); }
    Concurrency::blockOn(task.value());
    EXPECT_EQ(arrivals.seen(), std::vector<int>{1});
}

TEST(KernelMountTurnsTest, ATurnGivenUpBeforeItCameOnlyLeavesTheLine)
{
    KernelMountTurns turns;
    std::optional<Turn> first(turns.take(3));
    std::optional<Turn> abandoned(turns.take(3));
    auto last = turns.take(3);
    Arrivals arrivals;
    auto task = waitFor(std::move(last), 3, arrivals);
    abandoned.reset();
    EXPECT_FALSE(task.isFinished()) << "the first turn is still current";
    first.reset();
    Concurrency::blockOn(task.value());
    EXPECT_EQ(arrivals.seen(), std::vector<int>{3});
    // The line is gone with its last turn: a new one comes at once.
    auto fresh = turns.take(3);
    Concurrency::blockOn(fresh.arrived());
}

} // namespace
