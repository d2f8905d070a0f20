/*
 * Tracks which task each thread is running through a thread-local pointer that CurrentTaskScope
 * sets and restores. It also keeps each task's cancellation flag and handler list under one mutex.
 * cancel() and removeCancellationHandler coordinate through running_ and a condition variable, so
 * a removal waits out a handler that is already running. schedule and RootCoroutine install the
 * context around every resume.
 */
#include "Platform/Tasks/TaskContext.hpp"

#include <algorithm>
#include <cstdio>

namespace Concurrency::detail {

namespace {
// Null on threads not resuming a task; each scope saves the prior value, so nested scopes unwind
// in order.
thread_local TaskContext* currentTask = nullptr;
}

TaskContext::TaskContext(std::shared_ptr<const LocalBinding> locals, std::shared_ptr<Executor> executor)
    : locals(std::move(locals)), executor(std::move(executor)) {}

TaskContext* TaskContext::current() noexcept { return currentTask; }

bool TaskContext::isCancelled() const noexcept {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void TaskContext::cancel() {
    {
        std::lock_guard lock(mutex_);
        // A second cancel stops here, so each handler runs at most once.
        if (cancelled_) return;
        cancelled_ = true;
    }
    // One handler at a time, taken out under the lock, so that a handler removed meanwhile by its
    // task never starts.
    for (;;) {
        Handler next;
        {
            std::lock_guard lock(mutex_);
            // Clears the previous handler's id and wakes removers waiting on it; on the first pass
            // it is already 0.
            running_ = 0;
            handlerDone_.notify_all();
            if (handlers_.empty()) return;
            next = std::move(handlers_.front());
            handlers_.erase(handlers_.begin());
            running_ = next.id;
        }
        next.run();
    }
}

TaskContext::HandlerID TaskContext::addCancellationHandler(std::function<void()> handler) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            // Ids start at 1, leaving 0 to mean "already ran", which is returned below and ignored
            // by removal.
            auto id = nextID_++;
            handlers_.push_back(Handler{id, std::move(handler)});
            return id;
        }
    }
    // Runs outside the lock, so the handler may call back into this context.
    handler();
    return 0;
}

void TaskContext::removeCancellationHandler(HandlerID id) {
    if (id == 0) return;
    std::unique_lock lock(mutex_);
    auto found = std::find_if(handlers_.begin(), handlers_.end(), [id](const Handler& h) { return h.id == id; });
    if (found != handlers_.end()) {
        handlers_.erase(found);
        return;
    }
    // Not listed means cancel() took it or it already ran; block only while running_ still names
    // it.
    handlerDone_.wait(lock, [&] { return running_ != id; });
}

CurrentTaskScope::CurrentTaskScope(TaskContext* context) noexcept : previous_(currentTask) {
    currentTask = context;
}

CurrentTaskScope::~CurrentTaskScope() { currentTask = previous_; }

TaskContext& requireCurrentTask(const char* operation) {
    if (!currentTask) {
        std::fprintf(stderr, "%s used outside a task\n", operation);
        fatal("No current task");
    }
    return *currentTask;
}

void schedule(const std::shared_ptr<Executor>& executor, std::shared_ptr<TaskContext> context,
              std::coroutine_handle<> handle) {
    // The job owns the context, keeping it alive until the resume returns.
    executor->post([context = std::move(context), handle] {
        CurrentTaskScope scope(context.get());
        handle.resume();
    });
}

void RootCoroutine::start(std::shared_ptr<TaskContext> context) && {
    auto executor = context->executor;
    // Emptying handle_ keeps the destructor from destroying a frame that frees itself at its end.
    schedule(executor, std::move(context), std::exchange(handle_, {}));
}

void RootCoroutine::startHere(std::shared_ptr<TaskContext> context) && {
    CurrentTaskScope scope(context.get());
    std::exchange(handle_, {}).resume();
}

std::shared_ptr<const LocalBinding> currentLocals() noexcept {
    return currentTask ? currentTask->locals : nullptr;
}

} // namespace Concurrency::detail
