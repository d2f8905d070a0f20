#pragma once

// Private to the Dispatch layer: the Asio side of a queue. Public headers never include this.

#include "Platform/Dispatch/DispatchQueue.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace Dispatch {

// What the queue's thread runs. Sources keep it alive while they have waits outstanding.
struct DispatchQueue::Core {
    explicit Core(std::string label) : label(std::move(label)) {}

    const std::string label;
    asio::io_context context{1};
    // Held while any item of the queue runs, on the queue's thread or inline in a caller of
    // `sync`: items never overlap.
    std::mutex running;
    // Items submitted with `async` that have not run yet; `sync` runs inline only behind none.
    std::atomic<std::size_t> pending{0};

    // The queue whose item the calling thread is running, if any.
    static inline thread_local const Core* current = nullptr;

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

// One per queue, shared by the copies of the queue and by the sources that deliver on it. Its
// end releases the thread: the remaining work runs, then the thread ends and is joined, by the
// owner's end itself or, when that comes on the queue's own thread, by whoever takes it over.
struct DispatchQueue::Owner {
    explicit Owner(std::string label);
    ~Owner();

    std::shared_ptr<Core> core;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    std::thread thread;
    // Set by the thread once it has let go of the core, just before it ends.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

} // namespace Dispatch
