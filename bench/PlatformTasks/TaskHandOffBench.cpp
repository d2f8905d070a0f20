// The runtime's basic costs, the reference the foundation benchmarks compare against. The loops run
// inside one task (the benchmark state is stepped from pool threads), so times are wall-clock.

#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Executor.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <benchmark/benchmark.h>

using namespace Concurrency;

namespace {

// A waiting task is resumed by a job posted to the pool: one post plus one resumption.
Task<void> resumeThroughThePool(benchmark::State* state) {
    for (auto _ : *state) {
        auto wait = withContinuation<void>([](Continuation<void> continuation) {
            sharedPool()->post([continuation] { continuation.resume(); });
        });
        co_await wait;
    }
}

void BM_PostToPoolAndResumeWaitingTask(benchmark::State& state) { blockOn(resumeThroughThePool(&state)); }
BENCHMARK(BM_PostToPoolAndResumeWaitingTask)->UseRealTime();

// A continuation resumed inside its own body: the task goes on without being scheduled.
Task<void> resumeInPlace(benchmark::State* state) {
    for (auto _ : *state) {
        auto wait = withContinuation<int>([](Continuation<int> continuation) { continuation.resume(1); });
        auto value = co_await wait;
        benchmark::DoNotOptimize(value);
    }
}

void BM_ResumeWithinBody(benchmark::State& state) { blockOn(resumeInPlace(&state)); }
BENCHMARK(BM_ResumeWithinBody)->UseRealTime();

Task<int> one() { co_return 1; }

// Awaiting a task that ends without suspending: the cost of an asynchronous call.
Task<void> awaitSynchronousTasks(benchmark::State* state) {
    for (auto _ : *state) {
        auto value = co_await one();
        benchmark::DoNotOptimize(value);
    }
}

void BM_AwaitSynchronousTask(benchmark::State& state) { blockOn(awaitSynchronousTasks(&state)); }
BENCHMARK(BM_AwaitSynchronousTask)->UseRealTime();

// An unstructured task started and awaited.
Task<void> spawnAndAwait(benchmark::State* state) {
    for (auto _ : *state) {
        auto handle = spawn([] { return one(); });
        auto value = co_await handle.value();
        benchmark::DoNotOptimize(value);
    }
}

void BM_SpawnAndAwait(benchmark::State& state) { blockOn(spawnAndAwait(&state)); }
BENCHMARK(BM_SpawnAndAwait)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
