#pragma once

#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskContext.hpp"

#include <functional>
#include <type_traits>
#include <utility>

namespace Concurrency {

// Whether the current task is cancelled (false outside any task).
bool isCurrentTaskCancelled() noexcept;

// Throws CancellationError when the current task is cancelled.
void checkCancellation();

// Runs `operation`; if the task is cancelled meanwhile, `onCancel` runs once on the cancelling
// thread (here, before the operation starts, when the task is cancelled already). It never runs
// after the operation has returned.
template <class T>
Task<T> withTaskCancellationHandler(Task<T> operation, std::function<void()> onCancel) {
    auto& context = detail::requireCurrentTask("withTaskCancellationHandler");
    auto registration = context.addCancellationHandler(std::move(onCancel));
    // The outcome is kept, not thrown, so that the handler is removed on every path.
    auto run = detail::captureOutcome<T>(std::move(operation));
    auto outcome = co_await run;
    context.removeCancellationHandler(registration);
    if constexpr (std::is_void_v<T>) {
        outcome.take();
    } else {
        co_return outcome.take();
    }
}

} // namespace Concurrency
