#include "Platform/Dispatch/DispatchQueue.hpp"

#include "Platform/Dispatch/DispatchQueueCore.hpp"

#include <asio/post.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace Dispatch {

DispatchQueue::Owner::Owner(std::string label)
    : core(std::make_shared<Core>(std::move(label)))
    , keepRunning(asio::make_work_guard(core->context))
{
    // The thread holds the core itself, so the context outlives run() even when the last owner
    // goes on this very thread.
    thread = std::thread([core = core] { core->context.run(); });
}

DispatchQueue::Owner::~Owner()
{
    keepRunning.reset();
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

DispatchQueue::DispatchQueue(std::string label) : owner(std::make_shared<Owner>(std::move(label))) {}

const std::string& DispatchQueue::label() const { return owner->core->label; }

void DispatchQueue::async(std::function<void()> work) const
{
    Core& core = *owner->core;
    ++core.pending;
    asio::post(core.context, [&core, work = std::move(work)] {
        core.runItem([&] {
            work();
            --core.pending;
        });
    });
}

bool DispatchQueue::isCurrent() const { return Core::current == owner->core.get(); }

void DispatchQueue::runSync(const std::function<void()>& work) const
{
    if (isCurrent()) {
        std::fprintf(stderr, "Dispatch: sync on the current queue %s would never run\n", label().c_str());
        std::abort();
    }
    Core& core = *owner->core;
    {
        // Nothing submitted before is waiting: run it here, on the caller's thread, as the
        // queue's item (what saves the two thread switches of handing it over and back).
        std::unique_lock running(core.running);
        if (core.pending == 0) {
            core.runHolding(work);
            return;
        }
    }
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    std::exception_ptr failure;
    ++core.pending;
    asio::post(core.context, [&] {
        core.runItem([&] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            --core.pending;
        });
        // Notify under the lock: the waiter's stack frame (and these objects) may go as soon as
        // it sees `done`.
        std::lock_guard lock(mutex);
        done = true;
        ran.notify_one();
    });
    std::unique_lock lock(mutex);
    ran.wait(lock, [&] { return done; });
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace Dispatch
