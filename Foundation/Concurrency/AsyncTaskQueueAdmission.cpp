/*
 * Keeps a task queue's admission state under one lock. Enqueue counts a barrier before putting it,
 * so any later admitInPlace sees it and refuses. Each admitted item raises runningInPlace until
 * endInPlace. Before a barrier, the worker parks its continuation in the state, and the last item
 * to end takes it out and resumes it.
 */
#include "Foundation/Concurrency/AsyncTaskQueueAdmission.hpp"

#include "Foundation/Extensions/FatalError.hpp"

#include <utility>

namespace CVFoundation {

void AsyncTaskQueueAdmission::activate()
{
    state.withLock([](State& state) {
        if (state.active) {
            fatalError("AsyncTaskQueue active");
        }
        state.active = true;
    });
}

void AsyncTaskQueueAdmission::enqueue(bool barrier, const std::function<void()>& put)
{
    state.withLock([&](State& state) {
        if (barrier) {
            ++state.barriers;
        }
        put();
    });
}

bool AsyncTaskQueueAdmission::admitInPlace()
{
    return state.withLock([](State& state) {
        if (!state.active || state.barriers > 0) {
            return false;
        }
        ++state.runningInPlace;
        return true;
    });
}

void AsyncTaskQueueAdmission::endInPlace()
{
    auto worker = state.withLock([](State& state) {
        std::optional<Concurrency::Continuation<void>> waiting;
        if (--state.runningInPlace == 0) {
            waiting.swap(state.worker);
        }
        return waiting;
    });
    // The worker is resumed after the lock has been released, so it never runs while holding it.
    if (worker) {
        worker->resume();
    }
}

Concurrency::Task<void> AsyncTaskQueueAdmission::inPlaceItemsEnded()
{
    auto parked = Concurrency::withContinuation<void>([this](Concurrency::Continuation<void> worker) { parkWorker(std::move(worker)); });
    co_await std::move(parked);
}

void AsyncTaskQueueAdmission::parkWorker(Concurrency::Continuation<void> worker)
{
    const bool ended = state.withLock([&](State& state) {
        // With no item running, the worker is not stored and goes on at once.
        if (state.runningInPlace == 0) {
            return true;
        }
        state.worker.emplace(std::move(worker));
        return false;
    });
    if (ended) {
        // Resumed before the suspension completes: the worker goes on without a hop.
        worker.resume();
    }
}

void AsyncTaskQueueAdmission::endBarrier()
{
    state.withLock([](State& state) { --state.barriers; });
}

} // namespace CVFoundation
