#pragma once

// Private to the Dispatch layer: how a queue runs on the task pool. Public headers never include this.

#include "Platform/Dispatch/DispatchQueue.hpp"

#include "Platform/Tasks/WorkerPool.hpp"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Dispatch {

// The queue itself, shared by its copies, by the sources delivering on it and by its posted work.
struct DispatchQueue::Core {
    explicit Core(std::string label) : label(std::move(label)) {}

    const std::string label;
    // Orders the items; they run on the pool's threads.
    const std::shared_ptr<Concurrency::detail::SerialQueue> serial = std::make_shared<Concurrency::detail::SerialQueue>();
    // Held while any item of the queue runs, from the serial queue or inline in a caller of
    // `sync`: items never overlap.
    std::mutex running;
    // Items submitted with `async` (or a waiting `sync`) that have not run yet; `sync` runs
    // inline only behind none, and the last copy of the queue waits for none to be left.
    std::size_t pending = 0;
    std::mutex pendingMutex;
    std::condition_variable allRan;

    // The queue whose item the calling thread is running, if any.
    static inline thread_local const Core* current = nullptr;

    void addPending()
    {
        std::lock_guard lock(pendingMutex);
        ++pending;
    }

    void removePending()
    {
        std::lock_guard lock(pendingMutex);
        if (--pending == 0) {
            allRan.notify_all();
        }
    }

    bool nonePending()
    {
        std::lock_guard lock(pendingMutex);
        return pending == 0;
    }

    // Runs `work` as an item of this queue; the caller holds `running`.
    template <class Work>
    void runHolding(Work&& work)
    {
        struct Restore {
            const Core* outer;
            ~Restore() { current = outer; }
        } restore{std::exchange(current, this)};
        std::forward<Work>(work)();
    }

    template <class Work>
    void runItem(Work&& work)
    {
        std::lock_guard lock(running);
        runHolding(std::forward<Work>(work));
    }
};

// One per queue, shared by the copies of the queue and by the sources that deliver on it. Its end
// waits for the submitted work to run, unless it comes inside an item of the queue itself.
struct DispatchQueue::Owner {
    explicit Owner(std::string label) : core(std::make_shared<Core>(std::move(label))) {}
    ~Owner();

    const std::shared_ptr<Core> core;
};

} // namespace Dispatch
