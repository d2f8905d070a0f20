#include "Platform/Dispatch/DispatchSourceRead.hpp"

#include "Platform/Dispatch/DispatchQueueCore.hpp"

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace Dispatch {

// Asio waits on readiness edges, which give no level semantics: a wait armed while bytes are
// already waiting does not complete until more arrive, and an edge of bytes that were read since
// completes a later wait. So every arming polls the descriptor: when bytes are waiting already
// the event is posted at once, without a wait; otherwise the wait is set up and the descriptor
// polled again after it is in place, whichever of the two reports first delivers the event, and
// a generation number makes the other one (and every wait cancelled by the release) stale. An edge is delivered only if a
// poll confirms the descriptor is readable now: the handler's reads may block, and only the
// handler reads, so readiness cannot vanish between that poll and the handler.
struct DispatchSourceRead::State : std::enable_shared_from_this<State> {
    State(int fileDescriptor, DispatchQueue queue)
        : queue(std::move(queue))
        , core(this->queue.owner->core)
        , fileDescriptor(fileDescriptor)
        , descriptor(core->context, fileDescriptor)
    {
        keepBlockingMode();
    }

    // Asio switches a descriptor to non-blocking mode before its first wait, which would change
    // the reads of whoever owns it. Telling Asio that it is non-blocking already keeps it from
    // touching the mode again; the owner's flags are then put back.
    void keepBlockingMode()
    {
        const int flags = ::fcntl(fileDescriptor, F_GETFL);
        if (flags < 0) {
            throw std::system_error(errno, std::system_category(), "fcntl(F_GETFL)");
        }
        descriptor.native_non_blocking(true);
        if (::fcntl(fileDescriptor, F_SETFL, flags) < 0) {
            throw std::system_error(errno, std::system_category(), "fcntl(F_SETFL)");
        }
    }

    ~State()
    {
        // The descriptor belongs to whoever made the source; never close it here.
        if (descriptor.is_open()) {
            descriptor.release();
        }
    }

    bool deliversEvents() const { return activated && !cancelled && suspendCount == 0; }

    // Queue thread only.
    void arm()
    {
        {
            std::lock_guard lock(mutex);
            if (!deliversEvents()) {
                return;
            }
        }
        if (armed) {
            return;
        }
        armed = true;
        const std::uint64_t current = ++generation;
        // Bytes already waiting (a busy stream): no wait to set up, the event comes next.
        if (readableNow()) {
            asio::post(core->context, [self = shared_from_this(), current] { self->ready(current, true); });
            return;
        }
        descriptor.async_wait(asio::posix::descriptor_base::wait_read,
            [self = shared_from_this(), current](const asio::error_code&) { self->ready(current, false); });
        if (readableNow()) {
            asio::post(core->context, [self = shared_from_this(), current] { self->ready(current, true); });
        }
    }

    // Queue thread only.
    void ready(std::uint64_t reported, bool confirmed)
    {
        if (reported != generation) {
            return;
        }
        armed = false;
        ++generation;
        if (!confirmed && !readableNow()) {
            arm();
            return;
        }
        std::shared_ptr<const std::function<void()>> handler;
        {
            std::lock_guard lock(mutex);
            if (!deliversEvents()) {
                return;
            }
            handler = eventHandler;
        }
        if (handler && *handler) {
            core->runItem(*handler);
        }
        arm();
    }

    // Queue thread only.
    void deliverCancellation()
    {
        ++generation;
        armed = false;
        descriptor.release();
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

    bool readableNow() const
    {
        pollfd entry{.fd = fileDescriptor, .events = POLLIN, .revents = 0};
        int result;
        do {
            result = ::poll(&entry, 1, 0);
        } while (result < 0 && errno == EINTR);
        return result > 0 && entry.revents != 0;
    }

    const DispatchQueue queue;
    const std::shared_ptr<DispatchQueue::Core> core;
    const int fileDescriptor;

    // Touched on the queue thread only (after construction), so no lock.
    asio::posix::stream_descriptor descriptor;
    bool armed = false;
    std::uint64_t generation = 0;

    std::mutex mutex; // guards what follows; never held while a handler runs
    std::shared_ptr<const std::function<void()>> eventHandler;
    std::shared_ptr<const std::function<void()>> cancelHandler;
    bool activated = false;
    bool cancelled = false;
    int suspendCount = 0;
    std::shared_ptr<State> keepAlive; // from activation until the cancellation is delivered
};

DispatchSourceRead::DispatchSourceRead(int fileDescriptor, DispatchQueue queue)
    : state(std::make_shared<State>(fileDescriptor, std::move(queue)))
{
}

int DispatchSourceRead::handle() const { return state->fileDescriptor; }

void DispatchSourceRead::setEventHandler(std::function<void()> handler) const
{
    auto shared = std::make_shared<const std::function<void()>>(std::move(handler));
    std::lock_guard lock(state->mutex);
    state->eventHandler = std::move(shared);
}

void DispatchSourceRead::setCancelHandler(std::function<void()> handler) const
{
    auto shared = std::make_shared<const std::function<void()>>(std::move(handler));
    std::lock_guard lock(state->mutex);
    state->cancelHandler = std::move(shared);
}

void DispatchSourceRead::activate() const
{
    {
        std::lock_guard lock(state->mutex);
        if (state->activated || state->cancelled) {
            return;
        }
        state->activated = true;
        state->keepAlive = state;
    }
    asio::post(state->core->context, [state = state] { state->arm(); });
}

void DispatchSourceRead::suspend() const
{
    std::lock_guard lock(state->mutex);
    ++state->suspendCount;
}

void DispatchSourceRead::resume() const
{
    {
        std::lock_guard lock(state->mutex);
        if (state->suspendCount == 0) {
            std::fprintf(stderr, "Dispatch: over-resume of a read source\n");
            std::abort();
        }
        if (--state->suspendCount > 0 || !state->deliversEvents()) {
            return;
        }
    }
    asio::post(state->core->context, [state = state] { state->arm(); });
}

void DispatchSourceRead::cancel() const
{
    {
        std::lock_guard lock(state->mutex);
        if (state->cancelled) {
            return;
        }
        state->cancelled = true;
    }
    asio::post(state->core->context, [state = state] { state->deliverCancellation(); });
}

bool DispatchSourceRead::isCancelled() const
{
    std::lock_guard lock(state->mutex);
    return state->cancelled;
}

} // namespace Dispatch
