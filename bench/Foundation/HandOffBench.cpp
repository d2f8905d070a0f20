// Hand-off latency: one task resumes another that is parked, and the resumed task runs. Two tasks
// play ping-pong, so every round is two hand-offs, each a resumption scheduled on the pool. The
// baseline does the same with the runtime's bare continuations and a minimal lock.

#include "Foundation/Concurrency/AsyncFuture.hpp"
#include "Foundation/Concurrency/AsyncSemaphore.hpp"
#include "Foundation/Extensions/Result.hpp"
#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using Concurrency::Continuation;
using Concurrency::Task;

constexpr int rounds = 2000;

void reportHandOffs(benchmark::State& state)
{
    state.counters["handoff"] = benchmark::Counter(2.0 * rounds, benchmark::Counter::kIsIterationInvariantRate |
                                                                     benchmark::Counter::kInvert);
}

// The least a hand-off needs: a parked continuation or a pending wake-up, under a plain mutex.
class BareHandOff {
public:
    Task<void> wait()
    {
        auto parkUnlessPending = [this](Continuation<void> continuation) {
            std::unique_lock lock(mutex);
            if (pending) {
                pending = false;
                lock.unlock();
                continuation.resume();
                return;
            }
            waiter.emplace(std::move(continuation));
        };
        co_await Concurrency::withContinuation<void>(std::move(parkUnlessPending));
    }

    void signal()
    {
        std::optional<Continuation<void>> parked;
        {
            std::lock_guard lock(mutex);
            if (!waiter) {
                pending = true;
                return;
            }
            parked.swap(waiter);
        }
        parked->resume();
    }

private:
    std::mutex mutex;
    bool pending = false;
    std::optional<Continuation<void>> waiter;
};

template <class Box>
Task<void> serve(Box* mine, Box* theirs)
{
    for (int round = 0; round < rounds; ++round) {
        co_await mine->wait();
        theirs->signal();
    }
}

template <class Box>
Task<void> pingPong(Box* mine, Box* theirs)
{
    auto partner = Concurrency::spawn([theirs, mine] { return serve(theirs, mine); });
    for (int round = 0; round < rounds; ++round) {
        theirs->signal();
        co_await mine->wait();
    }
    co_await partner.value();
}

void BareContinuationHandOff(benchmark::State& state)
{
    for (auto _ : state) {
        BareHandOff ping;
        BareHandOff pong;
        Concurrency::blockOn(pingPong(&ping, &pong));
    }
    reportHandOffs(state);
}
BENCHMARK(BareContinuationHandOff)->UseRealTime();

void SemaphoreHandOff(benchmark::State& state)
{
    for (auto _ : state) {
        CVFoundation::AsyncSemaphore ping(0);
        CVFoundation::AsyncSemaphore pong(0);
        Concurrency::blockOn(pingPong(&ping, &pong));
    }
    reportHandOffs(state);
}
BENCHMARK(SemaphoreHandOff)->UseRealTime();

// One future per message and direction, made before the timed part: what is measured is the
// resolution reaching the parked waiter.
using Future = CVFoundation::AsyncFuture<int, CVFoundation::Never>;
using Made = std::pair<std::shared_ptr<Future>, Future::Promise>;

Task<void> answerFutures(std::vector<Made>* mine, std::vector<Made>* theirs)
{
    for (int round = 0; round < rounds; ++round) {
        auto value = co_await (*mine)[round].first->value();
        (*theirs)[round].second.resolve(value);
    }
}

Task<void> pingPongFutures(std::vector<Made>* mine, std::vector<Made>* theirs)
{
    auto partner = Concurrency::spawn([theirs, mine] { return answerFutures(theirs, mine); });
    for (int round = 0; round < rounds; ++round) {
        (*theirs)[round].second.resolve(round);
        auto answer = co_await (*mine)[round].first->value();
        benchmark::DoNotOptimize(answer);
    }
    co_await partner.value();
}

std::vector<Made> makeFutures()
{
    std::vector<Made> made;
    made.reserve(rounds);
    for (int round = 0; round < rounds; ++round) {
        made.push_back(Future::makeFuture());
    }
    return made;
}

void FutureHandOff(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto ping = makeFutures();
        auto pong = makeFutures();
        state.ResumeTiming();
        Concurrency::blockOn(pingPongFutures(&ping, &pong));
    }
    reportHandOffs(state);
}
BENCHMARK(FutureHandOff)->UseRealTime();

} // namespace
