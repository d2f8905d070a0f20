#include "Foundation/Concurrency/AsyncSemaphore.hpp"

#include <limits>

namespace CVFoundation {

AsyncSemaphore::AsyncSemaphore(std::int64_t value)
    : state(State{value, {}})
{
    if (value < 0) {
        fatalError();
    }
}

bool AsyncSemaphore::tryTake()
{
    return state.withLock([](State& state) {
        if (state.value < 1) {
            return false;
        }
        --state.value;
        return true;
    });
}

Concurrency::Task<void> AsyncSemaphore::wait()
{
    // A free permit is taken without suspending; queued waiters imply `value` 0, so this never
    // overtakes them.
    if (tryTake()) {
        co_return;
    }
    auto takeOrQueue = [this](Concurrency::Continuation<void> continuation) {
        state.withLock([&](State& state) {
            if (state.value >= 1) {
                --state.value;
                continuation.resume();
            } else {
                state.continuations.push_back(std::move(continuation));
            }
        });
    };
    co_await Concurrency::withContinuation<void>(std::move(takeOrQueue));
}

void AsyncSemaphore::signal()
{
    state.withLock([](State& state) {
        if (!state.continuations.empty()) {
            // The permit passes straight to the oldest waiter; resuming only schedules it.
            auto next = std::move(state.continuations.front());
            state.continuations.pop_front();
            next.resume();
        } else if (state.value == std::numeric_limits<std::int64_t>::max()) {
            fatalError();
        } else {
            ++state.value;
        }
    });
}

} // namespace CVFoundation
