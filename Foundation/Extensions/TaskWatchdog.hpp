/*
 * Watches a task with a detached watchdog that runs a task group of two children. One child waits
 * for the watched task to end. The other sleeps until the deadline and then cancels the watched
 * task. The first child to finish lets the group's `next()` return, and `cancelAll()` then stops
 * the other child. When the watched task ends first, the sleeping child is cancelled out of its
 * sleep and cancels nothing.
 */
#pragma once

#include "Platform/Tasks/Cancellation.hpp"
#include "Platform/Tasks/Clock.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskGroup.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <optional>
#include <type_traits>
#include <utility>

namespace CVFoundation {

namespace detail {

// Every outcome, cancellation included, ends this child normally, so a failing watched task never
// becomes the group's error.
template <class T>
Concurrency::Task<void> awaitEnd(Concurrency::TaskHandle<T> task)
{
    try {
        auto end = task.value();
        if constexpr (std::is_void_v<T>) {
            co_await end;
        } else {
            static_cast<void>(co_await end);
        }
    } catch (...) {
        // Only the end matters, not how it ended.
    }
}

// Only the cancellation error from the sleep is caught; any other error from the clock's sleep
// leaves this child with that error.
template <class T, Concurrency::Clock C>
Concurrency::Task<void> cancelAtDeadline(Concurrency::TaskHandle<T> task, typename C::Instant deadline,
                                         std::optional<typename C::Duration> tolerance, C clock)
{
    bool reached = true;
    try {
        co_await clock.sleep(deadline, tolerance);
    } catch (const Concurrency::CancellationError&) {
        reached = false; // the watched task ended first
    }
    if (reached) {
        task.cancel();
    }
}

template <class T, Concurrency::Clock C>
Concurrency::Task<void> raceAgainstDeadline(Concurrency::TaskGroup<void>& group, Concurrency::TaskHandle<T> task,
                                            typename C::Instant deadline,
                                            std::optional<typename C::Duration> tolerance, C clock)
{
    group.addTask([task] { return awaitEnd(task); });
    group.addTask([task, deadline, tolerance, clock] { return cancelAtDeadline<T, C>(task, deadline, tolerance, clock); });
    // Whichever child finishes first decides the race; its own outcome is ignored.
    static_cast<void>(co_await group.next());
    group.cancelAll();
}

template <class T, Concurrency::Clock C>
Concurrency::Task<void> watch(Concurrency::TaskHandle<T> task, typename C::Instant deadline,
                              std::optional<typename C::Duration> tolerance, C clock)
{
    // Capturing by reference holds because `withTaskGroup` is awaited inside this frame, so the
    // parameters outlive the body.
    auto body = [&](Concurrency::TaskGroup<void>& group) {
        return raceAgainstDeadline<T, C>(group, task, deadline, tolerance, clock);
    };
    co_await Concurrency::withTaskGroup<void>(std::move(body));
}

} // namespace detail

/// Cancels `task` at the deadline on `clock` unless it has ended by then. Returns at once; the
/// watchdog is a detached task that ends once the watched task has ended.
template <class T, Concurrency::Clock C>
void cancel(Concurrency::TaskHandle<T> task, typename C::Instant deadline,
            std::optional<typename C::Duration> tolerance, C clock)
{
    // The handle is moved into the detached closure, and each call of it passes a copy on to
    // `watch`.
    Concurrency::spawnDetached([task = std::move(task), deadline, tolerance, clock = std::move(clock)] {
        return detail::watch<T, C>(task, deadline, tolerance, clock);
    });
}

} // namespace CVFoundation
