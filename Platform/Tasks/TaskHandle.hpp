#pragma once

#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskContext.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace Concurrency {

namespace detail {

// What a spawned task's handles share: its context and, once it has ended, its outcome.
template <class T>
class SpawnState {
public:
    explicit SpawnState(std::shared_ptr<TaskContext> context) : context(std::move(context)) {}

    void finish(Outcome<T> outcome) {
        std::vector<Continuation<void>> waiters;
        {
            std::lock_guard lock(mutex_);
            outcome_.emplace(std::move(outcome));
            waiters.swap(waiters_);
        }
        for (auto& waiter : waiters) waiter.resume();
    }

    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return outcome_.has_value();
    }

    // Resumes `waiter` once the task has ended (at once if it has).
    void notify(Continuation<void> waiter) {
        {
            std::lock_guard lock(mutex_);
            if (!outcome_) {
                waiters_.push_back(std::move(waiter));
                return;
            }
        }
        waiter.resume();
    }

    T result() const {
        std::lock_guard lock(mutex_);
        return outcome_->copy();
    }

    const std::shared_ptr<TaskContext> context;

private:
    mutable std::mutex mutex_;
    std::optional<Outcome<T>> outcome_;
    std::vector<Continuation<void>> waiters_;
};

template <class T, class F>
RootCoroutine runSpawned(std::shared_ptr<SpawnState<T>> state, F operation) {
    auto run = captureOutcome<T>(operation());
    auto outcome = co_await run;
    state->finish(std::move(outcome));
}

template <class T>
Task<T> awaitSpawned(std::shared_ptr<SpawnState<T>> state) {
    if (!state->isFinished()) {
        auto ended = withContinuation<void>([state](Continuation<void> waiter) { state->notify(std::move(waiter)); });
        co_await ended;
    }
    if constexpr (std::is_void_v<T>) {
        state->result();
    } else {
        co_return state->result();
    }
}

template <class F>
using SpawnValue = TaskValueOf<std::invoke_result_t<F&>>;

} // namespace detail

// Shared handle of an unstructured task.
template <class T>
class TaskHandle {
public:
    explicit TaskHandle(std::shared_ptr<detail::SpawnState<T>> state) : state_(std::move(state)) {}

    void cancel() const { state_->context->cancel(); }
    bool isCancelled() const { return state_->context->isCancelled(); }
    bool isFinished() const { return state_->isFinished(); }

    // Waits for the task's end and gives its value or rethrows its error. The wait itself ignores
    // the awaiting task's cancellation.
    Task<T> value() const { return detail::awaitSpawned<T>(state_); }

private:
    std::shared_ptr<detail::SpawnState<T>> state_;
};

namespace detail {

template <class F>
auto spawnWithLocals(std::shared_ptr<const LocalBinding> locals, F operation) {
    using T = SpawnValue<F>;
    auto context = std::make_shared<TaskContext>(std::move(locals), sharedPool());
    auto state = std::make_shared<SpawnState<T>>(context);
    runSpawned<T, F>(state, std::move(operation)).start(std::move(context));
    return TaskHandle<T>(std::move(state));
}

} // namespace detail

// Starts `operation()` (a Task<T>) as a new task on the shared pool at once. The new task inherits
// the current task's task-local bindings but not its cancellation.
template <class F>
auto spawn(F operation) -> TaskHandle<detail::SpawnValue<F>> {
    return detail::spawnWithLocals(detail::currentLocals(), std::move(operation));
}

// Like spawn, but the new task inherits no task-local bindings.
template <class F>
auto spawnDetached(F operation) -> TaskHandle<detail::SpawnValue<F>> {
    return detail::spawnWithLocals(nullptr, std::move(operation));
}

// Like spawn, but runs the new task on the calling thread until its first suspension (or its
// end) before returning. For a caller that would otherwise only hand the work to a pool thread and
// go back to waiting for more: the hand-over would cost a wake-up per call. Once suspended, the task
// is resumed on the pool as any other.
template <class F>
auto spawnHere(F operation) -> TaskHandle<detail::SpawnValue<F>> {
    using T = detail::SpawnValue<F>;
    auto context = std::make_shared<detail::TaskContext>(detail::currentLocals(), sharedPool());
    auto state = std::make_shared<detail::SpawnState<T>>(context);
    detail::runSpawned<T, F>(state, std::move(operation)).startHere(std::move(context));
    return TaskHandle<T>(std::move(state));
}

namespace detail {

template <class T>
RootCoroutine runResuming(Task<T> operation, Continuation<Outcome<T>> ended) {
    auto run = captureOutcome<T>(std::move(operation));
    auto outcome = co_await run;
    ended.resume(std::move(outcome));
}

} // namespace detail

// Runs `operation()` (a Task<T>) as a new task, like spawn (task-locals inherited, cancellation
// not), but starts it on the calling thread at once and waits for its end, ignoring the waiting
// task's cancellation; gives its value or rethrows its error. A task that ends without suspending
// lets the caller go on in place: no job is posted and no thread is woken.
template <class F>
auto runInPlace(F operation) -> Task<detail::SpawnValue<F>> {
    using T = detail::SpawnValue<F>;
    auto& current = detail::requireCurrentTask("runInPlace");
    auto context = std::make_shared<detail::TaskContext>(current.locals, sharedPool());
    auto start = [&context, &operation](Continuation<detail::Outcome<T>> ended) {
        detail::runResuming<T>(operation(), std::move(ended)).startHere(std::move(context));
    };
    auto running = withContinuation<detail::Outcome<T>>(std::move(start));
    auto outcome = co_await std::move(running);
    if constexpr (std::is_void_v<T>) {
        outcome.take();
    } else {
        co_return outcome.take();
    }
}

namespace detail {

// Aborts when the calling thread is one the pool needs to make progress.
void requireBlockingAllowed();

template <class T>
struct BlockingState {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<Outcome<T>> outcome;
};

template <class T>
RootCoroutine runBlocking(std::shared_ptr<BlockingState<T>> state, Task<T> operation) {
    auto run = captureOutcome<T>(std::move(operation));
    auto outcome = co_await run;
    std::lock_guard lock(state->mutex);
    state->outcome.emplace(std::move(outcome));
    state->ended.notify_all();
}

} // namespace detail

// Runs `operation` as a new task on the pool and blocks this thread (never a pool thread) until it
// ends; gives its value or rethrows its error. For main, tests and benchmarks.
template <class T>
T blockOn(Task<T> operation) {
    detail::requireBlockingAllowed();
    auto state = std::make_shared<detail::BlockingState<T>>();
    auto context = std::make_shared<detail::TaskContext>(nullptr, sharedPool());
    detail::runBlocking<T>(state, std::move(operation)).start(std::move(context));
    std::unique_lock lock(state->mutex);
    state->ended.wait(lock, [&] { return state->outcome.has_value(); });
    return state->outcome->take();
}

} // namespace Concurrency
