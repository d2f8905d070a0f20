// Uncontended Protected.withLock beside the same critical section under a bare std::mutex. In both,
// the guarded value lives in memory next to its lock and every increment is stored.

#include "Foundation/Concurrency/Protected.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>

namespace {

Concurrency::Task<void> nothing()
{
    co_return;
}

// Every program of the system runs the task pool. glibc takes a cheaper, non-atomic path for a
// mutex while a process has only one thread, so the pool is started first: both locks are then
// measured as the programs use them.
void startThePool()
{
    static const bool started = [] {
        Concurrency::blockOn(nothing());
        return true;
    }();
    benchmark::DoNotOptimize(started);
}

void BareMutexLock(benchmark::State& state)
{
    startThePool();
    struct {
        std::mutex mutex;
        std::uint64_t value = 0;
    } guarded;
    for (auto _ : state) {
        std::lock_guard lock(guarded.mutex);
        ++guarded.value;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BareMutexLock);

void ProtectedWithLock(benchmark::State& state)
{
    startThePool();
    CVFoundation::Protected<std::uint64_t> value(0);
    for (auto _ : state) {
        value.withLock([](std::uint64_t& inner) {
            ++inner;
            benchmark::ClobberMemory();
        });
    }
}
BENCHMARK(ProtectedWithLock);

} // namespace
