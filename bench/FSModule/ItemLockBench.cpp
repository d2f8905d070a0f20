// One task taking one free item's lock over and over: Item::withLocks (request table, lock order,
// lock-state binding, the operation as a task) beside the bare AsyncReadWriteLock it wraps, and
// beside the least any such wrapper does: the bare lock around an operation task run under a
// task-local binding.

#include "FSModule/FileSystem/Item/Item.hpp"

#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "Platform/Tasks/TaskLocal.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using Concurrency::Task;
using CVFSModule::Item;
using Mode = CVFoundation::AsyncReadWriteLock::Mode;

// Each benchmark iteration runs this many acquisitions on one task, and perAcquisition divides the
// measured time by the same count.
constexpr int acquisitions = 10000;

Task<void> bareLock(CVFoundation::AsyncReadWriteLock* lock, Mode mode)
{
    for (int round = 0; round < acquisitions; ++round) {
        auto granted = lock->lock(mode);
        co_await granted;
        lock->unlock();
    }
}

// This is the task-local that lockAroundBoundOperation binds around each operation. Its default of
// 0 is replaced by the round number.
const Concurrency::TaskLocal<int> boundValue{0};

// The write lock is held while an empty operation task runs under boundValue bound to the round.
// This is the least a locking wrapper adds beyond the lock itself.
Task<void> lockAroundBoundOperation(CVFoundation::AsyncReadWriteLock* lock)
{
    auto operation = []() -> Task<void> { co_return; };
    for (int round = 0; round < acquisitions; ++round) {
        auto granted = lock->lock(Mode::writing);
        co_await granted;
        auto bound = boundValue.withValue(round, operation());
        co_await bound;
        lock->unlock();
    }
}

// A fresh one-item constraint is built every round, so each call to Item::withLocks pays its full
// setup. The operation itself is an empty task.
Task<void> itemLock(std::shared_ptr<Item> item, bool writing)
{
    auto operation = []() -> Task<void> { co_return; };
    for (int round = 0; round < acquisitions; ++round) {
        auto request = writing ? Item::LockStateConstraint::writing(item) : Item::LockStateConstraint::reading(item);
        auto locked = Item::withLocks({request}, operation);
        co_await locked;
    }
}

void perAcquisition(benchmark::State& state)
{
    // kIsIterationInvariantRate turns the count into acquisitions per second over all iterations,
    // and kInvert flips that to seconds per acquisition. For example, an iteration of 2 ms gives 2
    // ms / 10,000 = 200 ns.
    state.counters["acquisition"] =
        benchmark::Counter(acquisitions, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BareLockWriting(benchmark::State& state)
{
    // One task takes and releases this lock in turn, so no acquisition ever waits on another
    // holder.
    CVFoundation::AsyncReadWriteLock lock;
    for (auto _ : state) {
        Concurrency::blockOn(bareLock(&lock, Mode::writing));
    }
    perAcquisition(state);
}
BENCHMARK(BareLockWriting)->UseRealTime();

void BareLockAroundBoundOperation(benchmark::State& state)
{
    CVFoundation::AsyncReadWriteLock lock;
    for (auto _ : state) {
        Concurrency::blockOn(lockAroundBoundOperation(&lock));
    }
    perAcquisition(state);
}
BENCHMARK(BareLockAroundBoundOperation)->UseRealTime();

void ItemWithLocksWriting(benchmark::State& state)
{
    // The same item is shared by every iteration, and nothing else locks it.
    auto item = std::make_shared<Item>(2);
    for (auto _ : state) {
        Concurrency::blockOn(itemLock(item, true));
    }
    perAcquisition(state);
}
BENCHMARK(ItemWithLocksWriting)->UseRealTime();

void BareLockReading(benchmark::State& state)
{
    CVFoundation::AsyncReadWriteLock lock;
    for (auto _ : state) {
        Concurrency::blockOn(bareLock(&lock, Mode::reading));
    }
    perAcquisition(state);
}
BENCHMARK(BareLockReading)->UseRealTime();

void ItemWithLocksReading(benchmark::State& state)
{
    auto item = std::make_shared<Item>(2);
    for (auto _ : state) {
        Concurrency::blockOn(itemLock(item, false));
    }
    perAcquisition(state);
}
BENCHMARK(ItemWithLocksReading)->UseRealTime();

} // namespace
