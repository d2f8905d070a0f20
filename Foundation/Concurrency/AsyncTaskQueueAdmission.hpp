#pragma once

#include "Foundation/Concurrency/Protected.hpp"
#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Task.hpp"

#include <cstddef>
#include <functional>
#include <optional>

namespace CVFoundation {

/// Decides which ordinary items of a task queue may run at once in their caller's thread instead
/// of going through the worker: only while the queue is active and no barrier is waiting or
/// running. Every barrier is counted from its enqueueing to its end, and the worker holds it back
/// until the items that were let through have finished, so a barrier still runs alone, after
/// everything enqueued before it and before anything enqueued after it. Safe from any thread;
/// shared by the queue, its worker and the items running in place.
class AsyncTaskQueueAdmission {
public:
    /// False until `activate()`; a second activation stops the process with "AsyncTaskQueue active".
    void activate();

    /// Enqueues through `put`, under the same lock that admits items in place, so that an
    /// item is either let through before a barrier is counted or queued behind it.
    void enqueue(bool barrier, const std::function<void()>& put);

    /// True, and the item counts as running, when it may run in place now.
    bool admitInPlace();
    /// An item admitted in place has finished.
    void endInPlace();

    /// The worker, before it runs a barrier: returns once every item admitted in place has finished.
    Concurrency::Task<void> inPlaceItemsEnded();
    /// The worker, after a barrier has run.
    void endBarrier();

private:
    struct State {
        bool active = false;
        std::size_t barriers = 0;   // enqueued and not yet finished
        std::size_t runningInPlace = 0;
        std::optional<Concurrency::Continuation<void>> worker; // waiting for runningInPlace to reach 0
    };

    void parkWorker(Concurrency::Continuation<void> worker);

    Protected<State> state;
};

} // namespace CVFoundation
