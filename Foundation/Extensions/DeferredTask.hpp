#pragma once

#include "Foundation/Extensions/TaskValue.hpp"
#include "Platform/Tasks/Clock.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

namespace CVFoundation {

namespace detail {

template <class Operation>
Concurrency::Task<TaskValueOf<Operation>> runAfterUptime(Concurrency::DispatchTime deadline, Operation operation)
{
    // The remaining time is measured when the task starts; a deadline already past sleeps for 0,
    // which still ends with the cancellation error when the task is cancelled.
    const auto now = Concurrency::DispatchTime::now();
    const auto remaining = deadline.uptimeNanoseconds > now.uptimeNanoseconds
        ? std::chrono::nanoseconds(deadline.uptimeNanoseconds - now.uptimeNanoseconds)
        : std::chrono::nanoseconds(0);
    co_await Concurrency::ContinuousClock().sleep(remaining);
    if constexpr (std::is_void_v<TaskValueOf<Operation>>) {
        co_await operation();
    } else {
        auto value = co_await operation();
        co_return value;
    }
}

template <Concurrency::Clock C, class Operation>
Concurrency::Task<TaskValueOf<Operation>> runAfterInstant(typename C::Instant deadline,
                                                            std::optional<typename C::Duration> tolerance,
                                                            C clock, Operation operation)
{
    co_await clock.sleep(deadline, tolerance);
    if constexpr (std::is_void_v<TaskValueOf<Operation>>) {
        co_await operation();
    } else {
        auto value = co_await operation();
        co_return value;
    }
}

} // namespace detail

/// Starts a task that sleeps until the uptime deadline and then runs `operation()` (a Task); the
/// operation's value or error is the task's. Cancelled during its sleep, the task fails with the
/// cancellation error and the operation never runs.
template <class Operation>
auto deferred(Concurrency::DispatchTime deadline, Operation operation)
    -> Concurrency::TaskHandle<TaskValueOf<Operation>>
{
    return Concurrency::spawn([deadline, operation = std::move(operation)]() mutable {
        return detail::runAfterUptime(deadline, std::move(operation));
    });
}

/// The same, with the deadline an instant of `clock`.
template <Concurrency::Clock C, class Operation>
auto deferred(typename C::Instant deadline, std::optional<typename C::Duration> tolerance, C clock,
              Operation operation) -> Concurrency::TaskHandle<TaskValueOf<Operation>>
{
    return Concurrency::spawn([deadline, tolerance, clock = std::move(clock), operation = std::move(operation)]() mutable {
        return detail::runAfterInstant<C>(deadline, tolerance, std::move(clock), std::move(operation));
    });
}

} // namespace CVFoundation
