#include "Platform/Dispatch/DispatchQueue.hpp"

#include "Platform/Dispatch/DispatchQueueCore.hpp"
#include "Platform/Tasks/Spin.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace Dispatch {

namespace {

constexpr int spinsBeforeSleeping = 500;

} // namespace

DispatchQueue::Owner::~Owner()
{
    // Inside its own item the queue cannot wait for itself; the items left hold the core.
    if (Core::current == core.get()) {
        return;
    }
    std::unique_lock lock(core->pendingMutex);
    core->allRan.wait(lock, [this] { return core->pending == 0; });
}

DispatchQueue::DispatchQueue(std::string label) : owner(std::make_shared<Owner>(std::move(label))) {}

const std::string& DispatchQueue::label() const { return owner->core->label; }

void DispatchQueue::async(std::function<void()> work) const
{
    const auto& core = owner->core;
    core->addPending();
    core->serial->post([core, work = std::move(work)] {
        core->runItem([&] {
            work();
            core->removePending();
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
    const auto& core = owner->core;
    {
        // Nothing submitted before is waiting: run it here, on the caller's thread, as the
        // queue's item (what saves the two thread switches of handing it over and back).
        // A contended queue is mostly another thread's short send: spinning a little spares the
        // two thread switches of sleeping until it ends.
        std::unique_lock running(core->running, std::defer_lock);
        if (!Concurrency::spinUntil(spinsBeforeSleeping, [&running] { return running.try_lock(); })) {
            const Concurrency::detail::BlockingScope blocking;
            running.lock();
        }
        if (core->nonePending()) {
            core->runHolding(work);
            return;
        }
    }
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    std::exception_ptr failure;
    core->addPending();
    core->serial->post([&, core] {
        core->runItem([&] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            core->removePending();
        });
        // Notify under the lock: the waiter's stack frame (and these objects) may go as soon as
        // it sees `done`.
        std::lock_guard lock(mutex);
        done = true;
        ran.notify_one();
    });
    const Concurrency::detail::BlockingScope blocking;
    std::unique_lock lock(mutex);
    ran.wait(lock, [&] { return done; });
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace Dispatch
