#pragma once

#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskContext.hpp"

#include <atomic>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace Concurrency {

namespace detail {

// The suspended task behind a Continuation and what it is resumed with.
template <class T>
class ContinuationState {
public:
    ContinuationState(std::coroutine_handle<> handle, std::shared_ptr<TaskContext> context)
        : handle_(handle), context_(std::move(context)), executor_(context_->executor) {}

    void complete(Outcome<T> outcome) {
        if (claimed_.exchange(true, std::memory_order_acq_rel)) fatal("Continuation resumed twice");
        deliver(std::move(outcome));
    }

    // The body failed: the task goes on with its error unless it was resumed already; a resume
    // that comes later is a second resume.
    void completeWithBodyError(std::exception_ptr error) {
        if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
        deliver(Outcome<T>::failure(std::move(error)));
    }

    // Called by the suspending side once the body has returned; false means resumed already.
    bool finishSuspending() noexcept {
        int expected = Suspending;
        return phase_.compare_exchange_strong(expected, Suspended, std::memory_order_acq_rel);
    }

    Outcome<T> takeOutcome() { return std::move(*outcome_); }

private:
    enum { Suspending, Suspended, ResumedEarly };

    void deliver(Outcome<T> outcome) {
        outcome_.emplace(std::move(outcome));
        // Whoever comes second of this resume and the end of the suspension schedules the task.
        // A resume that comes first (from inside the body) lets the suspension end without suspending.
        int expected = Suspending;
        if (phase_.compare_exchange_strong(expected, ResumedEarly, std::memory_order_acq_rel)) return;
        schedule(executor_, std::move(context_), handle_);
    }

    std::coroutine_handle<> handle_;
    std::shared_ptr<TaskContext> context_;
    std::shared_ptr<Executor> executor_;
    std::atomic<bool> claimed_{false};
    std::atomic<int> phase_{Suspending};
    std::optional<Outcome<T>> outcome_;
};

} // namespace detail

// One-shot resume handle of a suspended task. Resuming only schedules the task on the executor it
// was running on; it never runs the task on the resuming thread, so it is safe from any thread and
// while holding a lock. Resuming twice is a fatal error.
template <class T>
class Continuation {
public:
    explicit Continuation(std::shared_ptr<detail::ContinuationState<T>> state) : state_(std::move(state)) {}

    template <class U = T>
        requires(!std::is_void_v<U>)
    void resume(U value) const {
        state_->complete(detail::Outcome<T>::success(std::move(value)));
    }

    void resume() const
        requires std::is_void_v<T>
    {
        state_->complete(detail::Outcome<T>::success());
    }

    void resume(std::exception_ptr error) const { state_->complete(detail::Outcome<T>::failure(std::move(error))); }

    template <class E>
    void resumeThrowing(E error) const {
        resume(std::make_exception_ptr(std::move(error)));
    }

private:
    std::shared_ptr<detail::ContinuationState<T>> state_;
};

namespace detail {

template <class T, class F>
class ContinuationAwaiter {
public:
    explicit ContinuationAwaiter(F body) : body(std::move(body)) {}

    bool await_ready() const noexcept { return false; }

    bool await_suspend(std::coroutine_handle<> handle) {
        auto& context = requireCurrentTask("withContinuation");
        state = std::make_shared<ContinuationState<T>>(handle, context.shared_from_this());
        // The body may hand the continuation to a thread that resumes it at once; keep everything
        // it needs off the coroutine frame, which is not touched after finishSuspending succeeds.
        auto run = std::move(body);
        auto keep = state;
        try {
            run(Continuation<T>(keep));
        } catch (...) {
            keep->completeWithBodyError(std::current_exception());
        }
        return keep->finishSuspending();
    }

    // The failure comes as it is; withContinuation passes it on without raising it here.
    Outcome<T> await_resume() { return state->takeOutcome(); }

private:
    F body;
    std::shared_ptr<ContinuationState<T>> state;
};

} // namespace detail

// Suspends the current task, then calls body(Continuation<T>) on this thread; the task goes on
// with the value, or throws the error, it is resumed with. Should the body throw before resuming,
// the task goes on with that error.
template <class T, class F>
Task<T> withContinuation(F body) {
    detail::ContinuationAwaiter<T, F> suspension(std::move(body));
    auto outcome = co_await suspension;
    if (outcome.failed()) {
        co_await fail(outcome.takeError());
    }
    co_return outcome.take();
}

} // namespace Concurrency
