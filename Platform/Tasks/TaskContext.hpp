#pragma once

#include "Platform/Tasks/Executor.hpp"
#include "Platform/Tasks/Task.hpp"

#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Concurrency::detail {

// One task-local binding; a chain of them is immutable and shared by every task that inherited it.
struct LocalBinding {
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const LocalBinding> parent;
};

// The state of one task: its cancellation, its task-local bindings and where it runs now.
class TaskContext : public std::enable_shared_from_this<TaskContext> {
public:
    using HandlerID = std::uint64_t;

    TaskContext(std::shared_ptr<const LocalBinding> locals, std::shared_ptr<Executor> executor);

    // The task whose job runs on this thread, or null outside any task.
    static TaskContext* current() noexcept;

    bool isCancelled() const noexcept;
    // Sets the flag and runs every registered handler once, on this thread, without holding a lock.
    void cancel();

    // Registers a handler run on cancel(). When the task is already cancelled it runs here, at once.
    HandlerID addCancellationHandler(std::function<void()> handler);
    // Unregisters; if the handler is running on another thread right now, waits for it to end, so
    // that no handler runs after the code that registered it has moved on.
    void removeCancellationHandler(HandlerID id);

    // Only the task itself reads or writes these, and it runs on one thread at a time; the hand-over
    // between threads goes through an executor's queue.
    std::shared_ptr<const LocalBinding> locals;
    std::shared_ptr<Executor> executor;

private:
    struct Handler {
        HandlerID id;
        std::function<void()> run;
    };

    mutable std::mutex mutex_;
    std::condition_variable handlerDone_;
    bool cancelled_ = false;
    HandlerID nextID_ = 1;
    std::vector<Handler> handlers_;
    HandlerID running_ = 0; // the handler cancel() runs right now
};

// Makes `context` the current task of this thread for the scope.
class CurrentTaskScope {
public:
    explicit CurrentTaskScope(TaskContext* context) noexcept;
    ~CurrentTaskScope();
    CurrentTaskScope(const CurrentTaskScope&) = delete;
    CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

private:
    TaskContext* previous_;
};

// The current task, or abort with a message naming the operation that needs one.
TaskContext& requireCurrentTask(const char* operation);

// Posts a job onto `executor` that resumes `handle` as the task `context`.
void schedule(const std::shared_ptr<Executor>& executor, std::shared_ptr<TaskContext> context,
              std::coroutine_handle<> handle);

// A fire-and-forget coroutine that roots a task: it starts when posted and frees itself at its end.
class RootCoroutine {
public:
    struct promise_type {
        RootCoroutine get_return_object() noexcept {
            return RootCoroutine(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { fatal("Unhandled exception in a root task"); }
    };

    RootCoroutine(RootCoroutine&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    RootCoroutine(const RootCoroutine&) = delete;
    RootCoroutine& operator=(const RootCoroutine&) = delete;
    ~RootCoroutine() {
        if (handle_) handle_.destroy();
    }

    // Hands the coroutine to the context's executor, which starts it.
    void start(std::shared_ptr<TaskContext> context) &&;
    // Runs the coroutine as the task `context` on this thread until its first suspension or its end.
    void startHere(std::shared_ptr<TaskContext> context) &&;

private:
    explicit RootCoroutine(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
};

// The bindings a new child task inherits: the current task's, or none outside a task.
std::shared_ptr<const LocalBinding> currentLocals() noexcept;

} // namespace Concurrency::detail
