#pragma once

#include "Foundation/Concurrency/AsyncFuture.hpp"
#include "Foundation/Extensions/Result.hpp"
#include "Foundation/Extensions/TaskValue.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace CVFoundation {

namespace detail {

template <class Operation>
Concurrency::Task<TaskValueOf<Operation>> runAfterSignal(std::shared_ptr<AsyncFuture<void, Never>> start,
                                                            Operation operation)
{
    // Not cancellable: a cancelled task still waits for its signal before it goes on.
    co_await start->value();
    if constexpr (std::is_void_v<TaskValueOf<Operation>>) {
        co_await operation();
    } else {
        auto value = co_await operation();
        co_return value;
    }
}

} // namespace detail

/// A task that runs `operation()` (a Task) only once `signal` has been called. `signal` may be
/// called from any thread; calling it twice stops the process. A task that is never signalled never
/// runs its operation and never ends.
template <class T>
struct SignalledTask {
    Concurrency::TaskHandle<T> task;
    std::function<void()> signal;
};

template <class Operation>
SignalledTask<TaskValueOf<Operation>> deferred(Operation operation)
{
    auto made = AsyncFuture<void, Never>::makeFuture();
    auto task = Concurrency::spawn([start = std::move(made.first), operation = std::move(operation)]() mutable {
        return detail::runAfterSignal(std::move(start), std::move(operation));
    });
    return {std::move(task), [promise = std::move(made.second)] { promise.resolve(); }};
}

} // namespace CVFoundation
