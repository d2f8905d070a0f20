#pragma once

#include "Platform/Tasks/Executor.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskContext.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace Concurrency {

namespace detail {

// Moves the current task onto `target`: it continues in a job of that executor.
class Hop {
public:
    explicit Hop(std::shared_ptr<Executor> target) : target_(std::move(target)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle);
    void await_resume() const noexcept {}

private:
    std::shared_ptr<Executor> target_;
};

// Hops onto `executor`, runs `operation` there and hops back to where the task was.
template <class R>
Task<R> runOn(std::shared_ptr<Executor> executor, Task<R> operation) {
    auto& context = requireCurrentTask("ActorExecutor::run");
    auto previous = context.executor;
    auto there = Hop(executor);
    co_await there;
    auto run = captureOutcome<R>(std::move(operation));
    auto outcome = co_await run;
    auto back = Hop(previous);
    co_await back;
    co_return outcome.take();
}

} // namespace detail

// A serial executor for one actor: every operation run on it runs alone, and after each suspension
// comes back onto it. While one operation is suspended another may run (reentrancy).
class ActorExecutor {
public:
    ActorExecutor();

    // Whether the calling thread runs on this executor right now.
    bool isCurrent() const { return executor_->isCurrent(); }

    // Hops onto this executor, runs `operation` there and hops back to where the task was.
    template <class R>
    Task<R> run(Task<R> operation) const {
        return detail::runOn<R>(executor_, std::move(operation));
    }

private:
    std::shared_ptr<Executor> executor_;
};

// Runs `operation` on the shared task pool and then returns to where the task was: called on an
// actor, the operation runs off it. A task already on the pool runs it in place.
template <class R>
Task<R> runOnSharedPool(Task<R> operation) {
    auto& context = detail::requireCurrentTask("runOnSharedPool");
    if (context.executor == sharedPool()) {
        return operation;
    }
    return detail::runOn<R>(sharedPool(), std::move(operation));
}

} // namespace Concurrency
