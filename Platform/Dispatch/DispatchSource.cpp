#include "Platform/Dispatch/DispatchSource.hpp"

#include "Platform/Dispatch/DispatchQueueCore.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace Dispatch {

// The descriptor is watched by the task pool's poller, one readiness at a time: armed while the
// source delivers and no event is on its way, the watch fires once (level-triggered: at once while
// the descriptor is ready), the event goes onto the queue, and the watch is armed again after the
// handler. The thread woken by the descriptor runs the event, and the task the handler resumes runs
// next on that same thread.
namespace {

// A handler may take several messages that wait at once; the tasks it resumes are short, so they go
// on one after the other on this thread rather than each waking another.
constexpr std::size_t resumedOnThisThread = 16;

} // namespace

struct DispatchSource::State : std::enable_shared_from_this<State> {
    State(int fileDescriptor, Concurrency::detail::WorkerPool::Readiness readiness, DispatchQueue queue)
        : queue(std::move(queue)), core(this->queue.owner->core), fileDescriptor(fileDescriptor), readiness(readiness)
    {
    }

    ~State()
    {
        if (watching) {
            Concurrency::detail::workerPool().removeWatch(watch);
        }
    }

    // Separate from construction: the poller's callback holds the state weakly.
    void startWatching()
    {
        watch = Concurrency::detail::workerPool().addWatch(fileDescriptor, readiness, [weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->core->serial->post([self] { self->ready(); });
            }
        });
        watching = true;
    }

    bool deliversEvents() const { return activated && !cancelled && suspendCount == 0; }

    // Queue only.
    void arm()
    {
        {
            std::lock_guard lock(mutex);
            if (!deliversEvents()) {
                return;
            }
        }
        if (armed || !watching) {
            return;
        }
        armed = true;
        Concurrency::detail::workerPool().armWatch(watch);
    }

    // Queue only.
    void ready()
    {
        armed = false;
        std::shared_ptr<const std::function<void()>> handler;
        {
            std::lock_guard lock(mutex);
            if (!deliversEvents()) {
                return;
            }
            handler = eventHandler;
        }
        if (handler && *handler) {
            const Concurrency::detail::ResumeHereScope resumeHere(resumedOnThisThread);
            core->runItem(*handler);
        }
        arm();
    }

    // Queue only.
    void deliverCancellation()
    {
        armed = false;
        if (watching) {
            watching = false;
            Concurrency::detail::workerPool().removeWatch(watch);
        }
        std::shared_ptr<const std::function<void()>> handler;
        std::shared_ptr<State> self;
        {
            std::lock_guard lock(mutex);
            eventHandler.reset();
            handler = std::move(cancelHandler);
            self = std::move(keepAlive);
        }
        if (handler && *handler) {
            core->runItem(*handler);
        }
    }

    // Runs `step` as the queue's next job (not an item: it runs items itself).
    void onQueue(void (State::*step)())
    {
        core->serial->post([self = shared_from_this(), step] { ((*self).*step)(); });
    }

    const DispatchQueue queue;
    const std::shared_ptr<DispatchQueue::Core> core;
    const int fileDescriptor;
    const Concurrency::detail::WorkerPool::Readiness readiness;

    // Touched on the queue only (after construction), so no lock.
    Concurrency::detail::WorkerPool::WatchID watch = 0;
    bool watching = false;
    bool armed = false;

    std::mutex mutex; // guards what follows; never held while a handler runs
    std::shared_ptr<const std::function<void()>> eventHandler;
    std::shared_ptr<const std::function<void()>> cancelHandler;
    bool activated = false;
    bool cancelled = false;
    int suspendCount = 0;
    std::shared_ptr<State> keepAlive; // from activation until the cancellation is delivered
};

DispatchSource::DispatchSource(int fileDescriptor, Kind kind, DispatchQueue queue)
    : state(std::make_shared<State>(fileDescriptor,
          kind == Kind::read ? Concurrency::detail::WorkerPool::Readiness::readable : Concurrency::detail::WorkerPool::Readiness::writable,
          std::move(queue)))
{
    state->startWatching();
}

int DispatchSource::handle() const { return state->fileDescriptor; }

void DispatchSource::setEventHandler(std::function<void()> handler) const
{
    auto shared = std::make_shared<const std::function<void()>>(std::move(handler));
    std::lock_guard lock(state->mutex);
    state->eventHandler = std::move(shared);
}

void DispatchSource::setCancelHandler(std::function<void()> handler) const
{
    auto shared = std::make_shared<const std::function<void()>>(std::move(handler));
    std::lock_guard lock(state->mutex);
    state->cancelHandler = std::move(shared);
}

void DispatchSource::activate() const
{
    {
        std::lock_guard lock(state->mutex);
        if (state->activated || state->cancelled) {
            return;
        }
        state->activated = true;
        state->keepAlive = state;
    }
    state->onQueue(&State::arm);
}

void DispatchSource::suspend() const
{
    std::lock_guard lock(state->mutex);
    ++state->suspendCount;
}

void DispatchSource::resume() const
{
    {
        std::lock_guard lock(state->mutex);
        if (state->suspendCount == 0) {
            std::fprintf(stderr, "Dispatch: over-resume of a source\n");
            std::abort();
        }
        if (--state->suspendCount > 0 || !state->deliversEvents()) {
            return;
        }
    }
    state->onQueue(&State::arm);
}

void DispatchSource::cancel() const
{
    {
        std::lock_guard lock(state->mutex);
        if (state->cancelled) {
            return;
        }
        state->cancelled = true;
    }
    state->onQueue(&State::deliverCancellation);
}

bool DispatchSource::isCancelled() const
{
    std::lock_guard lock(state->mutex);
    return state->cancelled;
}

} // namespace Dispatch
