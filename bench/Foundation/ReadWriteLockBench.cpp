// Shared acquisition of one AsyncReadWriteLock by 8 tasks at once, beside std::shared_mutex taken
// the same way (it blocks instead of suspending, which readers never need to).

#include "Foundation/Concurrency/AsyncReadWriteLock.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <benchmark/benchmark.h>

#include <shared_mutex>
#include <vector>

namespace {

using Concurrency::Task;
using Mode = CVFoundation::AsyncReadWriteLock::Mode;

// Eight tasks each take and release the shared lock 5000 times, so one benchmark iteration is
// 40000 acquisitions.
constexpr int tasks = 8;
constexpr int acquisitionsPerTask = 5000;

Task<void> readRepeatedly(CVFoundation::AsyncReadWriteLock* lock)
{
    for (int acquisition = 0; acquisition < acquisitionsPerTask; ++acquisition) {
        // The reading lock is released as soon as it is acquired, so the critical section is empty
        // and only acquisition and release are timed.
        co_await lock->lock(Mode::reading);
        lock->unlock();
    }
}

// This overload blocks its pool thread instead of suspending. The co_return makes it a coroutine,
// so both overloads return the same Task type.
Task<void> readRepeatedly(std::shared_mutex* lock)
{
    for (int acquisition = 0; acquisition < acquisitionsPerTask; ++acquisition) {
        lock->lock_shared();
        lock->unlock_shared();
    }
    co_return;
}

template <class Lock>
Task<void> readersTogether(Lock* lock)
{
    std::vector<Concurrency::TaskHandle<void>> readers;
    // All eight readers are spawned before any is awaited, so they contend with each other.
    // Awaiting them in order then ends only when the slowest one finishes.
    for (int reader = 0; reader < tasks; ++reader) {
        readers.push_back(Concurrency::spawn([lock] { return readRepeatedly(lock); }));
    }
    for (auto& reader : readers) {
        co_await reader.value();
    }
}

template <class Lock>
void sharedAcquisition(benchmark::State& state)
{
    // One lock serves every iteration of the run.
    Lock lock;
    for (auto _ : state) {
        Concurrency::blockOn(readersTogether(&lock));
    }
    // kIsIterationInvariantRate with kInvert reports wall time divided by (iterations × 40000),
    // the time per single acquisition.
    state.counters["acquisition"] = benchmark::Counter(double(tasks) * acquisitionsPerTask,
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

void SharedMutexReaders8(benchmark::State& state)
{
    sharedAcquisition<std::shared_mutex>(state);
}
BENCHMARK(SharedMutexReaders8)->UseRealTime();

void AsyncReadWriteLockReaders8(benchmark::State& state)
{
    sharedAcquisition<CVFoundation::AsyncReadWriteLock>(state);
}
BENCHMARK(AsyncReadWriteLockReaders8)->UseRealTime();

} // namespace
