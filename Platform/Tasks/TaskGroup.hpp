#pragma once

#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskContext.hpp"

#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace Concurrency {

namespace detail {

// What next() gives for a child of type T (void children give std::monostate).
template <class T>
using GroupValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
Outcome<GroupValue<T>> toGroupOutcome(Outcome<T> outcome) {
    if (outcome.failed()) return Outcome<GroupValue<T>>::failure(outcome.error());
    if constexpr (std::is_void_v<T>) {
        return Outcome<std::monostate>::success(std::monostate{});
    } else {
        return Outcome<T>::success(outcome.take());
    }
}

// The children of one group: running ones (to cancel them) and finished outcomes (to hand out).
template <class T>
class GroupState {
public:
    explicit GroupState(bool discarding) : discarding_(discarding) {}

    // Registers a child; it starts cancelled when the group is.
    std::shared_ptr<TaskContext> addChild() {
        auto context = std::make_shared<TaskContext>(currentLocals(), sharedPool());
        bool startCancelled;
        {
            std::lock_guard lock(mutex_);
            startCancelled = cancelled_;
            running_.emplace(context.get(), context);
        }
        if (startCancelled) context->cancel();
        return context;
    }

    void childFinished(TaskContext* child, Outcome<T> outcome) {
        std::optional<Continuation<void>> waiter;
        bool cancelSiblings = false;
        {
            std::lock_guard lock(mutex_);
            running_.erase(child);
            if (!discarding_) {
                finished_.push_back(toGroupOutcome<T>(std::move(outcome)));
            } else if (outcome.failed() && !firstError_) {
                // A discarding group has nobody to read a child's error: it ends the group.
                firstError_ = outcome.error();
                cancelSiblings = true;
            }
            if (waiter_ && holds(until_)) waiter_.swap(waiter);
        }
        if (cancelSiblings) cancelAll();
        if (waiter) waiter->resume();
    }

    void cancelAll() {
        std::vector<std::shared_ptr<TaskContext>> children;
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            for (auto& entry : running_) children.push_back(entry.second);
        }
        for (auto& child : children) child->cancel();
    }

    bool isCancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    // Takes the earliest finished child's outcome. Sets `noneLeft` when there is none and no child
    // is running either.
    std::optional<Outcome<GroupValue<T>>> takeFinished(bool& noneLeft) {
        std::lock_guard lock(mutex_);
        noneLeft = false;
        if (finished_.empty()) {
            noneLeft = running_.empty();
            return std::nullopt;
        }
        auto out = std::move(finished_.front());
        finished_.pop_front();
        return out;
    }

    enum class Until { ChildFinished, AllEnded };

    // Resumes `waiter` once the condition holds, at once if it holds already. One waiter at a time:
    // only the task running the group's body waits on it.
    void park(Until until, Continuation<void> waiter) {
        {
            std::lock_guard lock(mutex_);
            if (!holds(until)) {
                waiter_.emplace(std::move(waiter));
                until_ = until;
                return;
            }
        }
        waiter.resume();
    }

    std::exception_ptr firstError() const {
        std::lock_guard lock(mutex_);
        return firstError_;
    }

private:
    bool holds(Until until) const {
        return running_.empty() || (until == Until::ChildFinished && !finished_.empty());
    }

    const bool discarding_;
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::map<TaskContext*, std::shared_ptr<TaskContext>> running_;
    std::deque<Outcome<GroupValue<T>>> finished_;
    std::exception_ptr firstError_;
    std::optional<Continuation<void>> waiter_;
    Until until_ = Until::AllEnded;
};

template <class T, class F>
RootCoroutine runGroupChild(std::shared_ptr<GroupState<T>> state, std::shared_ptr<TaskContext> context,
                            F operation) {
    auto run = captureOutcome<T>(operation());
    auto outcome = co_await run;
    state->childFinished(context.get(), std::move(outcome));
}

template <class T, class F>
void addGroupTask(const std::shared_ptr<GroupState<T>>& state, F operation) {
    auto context = state->addChild();
    runGroupChild<T, F>(state, context, std::move(operation)).start(std::move(context));
}

template <class T>
Task<std::optional<GroupValue<T>>> nextOfGroup(std::shared_ptr<GroupState<T>> state) {
    for (;;) {
        bool noneLeft = false;
        if (auto out = state->takeFinished(noneLeft)) co_return std::optional<GroupValue<T>>(out->take());
        if (noneLeft) co_return std::nullopt;
        auto finished = withContinuation<void>([state](Continuation<void> waiter) {
            state->park(GroupState<T>::Until::ChildFinished, std::move(waiter));
        });
        co_await finished;
    }
}

template <class T>
Task<void> waitForChildren(std::shared_ptr<GroupState<T>> state) {
    auto ended = withContinuation<void>([state](Continuation<void> waiter) {
        state->park(GroupState<T>::Until::AllEnded, std::move(waiter));
    });
    co_await ended;
}

} // namespace detail

// A group of child tasks, alive inside withTaskGroup / withThrowingTaskGroup.
template <class T>
class TaskGroup {
public:
    using Value = detail::GroupValue<T>;

    explicit TaskGroup(std::shared_ptr<detail::GroupState<T>> state) : state_(std::move(state)) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `operation()` (a Task<T>) as a child on the pool; it inherits the current task-locals.
    template <class F>
    void addTask(F operation) {
        detail::addGroupTask<T, F>(state_, std::move(operation));
    }

    // The next child to finish (completion order): its value, or its error rethrown; nullopt when
    // no child is left.
    Task<std::optional<Value>> next() { return detail::nextOfGroup<T>(state_); }

    void cancelAll() { state_->cancelAll(); }
    bool isCancelled() const { return state_->isCancelled(); }

private:
    std::shared_ptr<detail::GroupState<T>> state_;
};

// A group whose children's results are dropped as they finish; the first child error cancels the
// group and is rethrown by withDiscardingTaskGroup once every child has ended.
class DiscardingTaskGroup {
public:
    explicit DiscardingTaskGroup(std::shared_ptr<detail::GroupState<void>> state) : state_(std::move(state)) {}
    DiscardingTaskGroup(const DiscardingTaskGroup&) = delete;
    DiscardingTaskGroup& operator=(const DiscardingTaskGroup&) = delete;

    template <class F>
    void addTask(F operation) {
        detail::addGroupTask<void, F>(state_, std::move(operation));
    }

    void cancelAll() { state_->cancelAll(); }
    bool isCancelled() const { return state_->isCancelled(); }

private:
    std::shared_ptr<detail::GroupState<void>> state_;
};

namespace detail {

template <class Group, class Body>
using GroupBodyValue = TaskValueOf<std::invoke_result_t<Body&, Group&>>;

// Calls the body inside a task, so that a body throwing before it returns its task is caught too.
template <class R, class Body, class Group>
Task<R> invokeBody(Body& body, Group& group) {
    auto task = body(group);
    if constexpr (std::is_void_v<R>) {
        co_await task;
    } else {
        auto value = co_await task;
        co_return value;
    }
}

// Runs `body` with a fresh group, then waits for every child. When the body throws, the children
// are cancelled first. Cancelling the running task cancels the group.
template <class Group, class T, class R, class Body>
Task<R> runGroup(Body body, bool discarding) {
    auto state = std::make_shared<GroupState<T>>(discarding);
    Group group(state);
    auto& context = requireCurrentTask("withTaskGroup");
    auto registration = context.addCancellationHandler([state] { state->cancelAll(); });
    auto run = captureOutcome<R>(invokeBody<R>(body, group));
    auto result = co_await run;
    if (result.failed()) state->cancelAll();
    auto drain = waitForChildren<T>(state);
    co_await drain;
    context.removeCancellationHandler(registration);
    if (!result.failed() && state->firstError()) std::rethrow_exception(state->firstError());
    co_return result.take();
}

} // namespace detail

// Runs body(TaskGroup<T>&) (returning Task<R>) and then waits for all children of the group.
template <class T, class Body>
auto withTaskGroup(Body body) -> Task<detail::GroupBodyValue<TaskGroup<T>, Body>> {
    using R = detail::GroupBodyValue<TaskGroup<T>, Body>;
    return detail::runGroup<TaskGroup<T>, T, R, Body>(std::move(body), false);
}

// withTaskGroup for children that may throw: next() rethrows a child's error. When the body throws,
// all children are cancelled and awaited before the error is rethrown.
template <class T, class Body>
auto withThrowingTaskGroup(Body body) -> Task<detail::GroupBodyValue<TaskGroup<T>, Body>> {
    using R = detail::GroupBodyValue<TaskGroup<T>, Body>;
    return detail::runGroup<TaskGroup<T>, T, R, Body>(std::move(body), false);
}

// Runs body(DiscardingTaskGroup&) (returning Task<R>) and then waits for all children, whose
// results are dropped as they finish.
template <class Body>
auto withDiscardingTaskGroup(Body body) -> Task<detail::GroupBodyValue<DiscardingTaskGroup, Body>> {
    using R = detail::GroupBodyValue<DiscardingTaskGroup, Body>;
    return detail::runGroup<DiscardingTaskGroup, void, R, Body>(std::move(body), true);
}

} // namespace Concurrency
