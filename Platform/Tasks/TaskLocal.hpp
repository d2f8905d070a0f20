#pragma once

#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskContext.hpp"

#include <memory>
#include <type_traits>
#include <utility>

namespace Concurrency {

namespace detail {

// Runs `operation` with (key, value) as the innermost binding of the task that runs it.
template <class R>
Task<R> withBinding(const void* key, std::shared_ptr<const void> value, Task<R> operation) {
    auto& context = requireCurrentTask("TaskLocal::withValue");
    auto binding = std::make_shared<const LocalBinding>(LocalBinding{key, std::move(value), context.locals});
    auto previous = std::exchange(context.locals, std::move(binding));
    // The outcome is kept, not thrown, so that the binding ends on every path.
    auto run = captureOutcome<R>(std::move(operation));
    auto outcome = co_await run;
    context.locals = std::move(previous);
    if constexpr (std::is_void_v<R>) {
        outcome.take();
    } else {
        co_return outcome.take();
    }
}

const LocalBinding* findBinding(const void* key) noexcept;

} // namespace detail

// A value bound per task for the duration of an operation; child tasks created meanwhile (spawn,
// groups) see the bindings present when they were created, other tasks never see them.
// Declare it as a global or static: its address is its identity.
template <class T>
class TaskLocal {
public:
    explicit TaskLocal(T defaultValue) : defaultValue_(std::move(defaultValue)) {}
    TaskLocal(const TaskLocal&) = delete;
    TaskLocal& operator=(const TaskLocal&) = delete;

    // The current task's innermost binding, else the default (also outside any task).
    const T& get() const noexcept {
        if (auto* binding = detail::findBinding(this)) return *static_cast<const T*>(binding->value.get());
        return defaultValue_;
    }

    template <class R>
    Task<R> withValue(T value, Task<R> operation) const {
        return detail::withBinding<R>(this, std::make_shared<const T>(std::move(value)), std::move(operation));
    }

private:
    T defaultValue_;
};

} // namespace Concurrency
