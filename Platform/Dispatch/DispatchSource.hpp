#pragma once

#include "Platform/Dispatch/DispatchQueue.hpp"

#include <functional>
#include <memory>

namespace Dispatch {

// A source of readiness events of a file descriptor (see DispatchSourceRead and
// DispatchSourceWrite), delivering on a serial queue. Level-triggered: while the descriptor is
// ready the event handler runs again after each call. Handlers run on the queue, so the event
// handler never runs concurrently with itself. The source neither reads, writes nor closes the
// descriptor. Its events are not starved by work queued on the task pool: they are taken between
// queued jobs, and the handler runs next.
//
// Created inactive. Copies share one source. An activated source keeps itself (and its handlers)
// alive until it is cancelled; cancelling releases the event handler and then runs the cancel
// handler once, on the queue, after the last event handler call has returned.
class DispatchSource {
public:

    int handle() const;

    // Either may be set at any time; the handler in place when an event (or the cancellation)
    // is delivered is the one that runs.
    void setEventHandler(std::function<void()> handler) const;
    void setCancelHandler(std::function<void()> handler) const;

    // Starts delivering events. Later calls do nothing.
    void activate() const;

    // A suspended source delivers no events; suspensions are counted and each needs a resume.
    // Suspending from inside the event handler stops delivery right after that call. A
    // cancellation is delivered whether or not the source is suspended.
    void suspend() const;
    void resume() const;

    // Stops delivery for good. Later calls do nothing.
    void cancel() const;
    bool isCancelled() const;

    struct State;

protected:
    enum class Kind { read, write };
    // Throws std::system_error when the descriptor cannot be watched.
    DispatchSource(int fileDescriptor, Kind kind, DispatchQueue queue);

private:
    std::shared_ptr<State> state;
};

} // namespace Dispatch
