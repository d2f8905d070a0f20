#include "Platform/Dispatch/DispatchQueue.hpp"

#include "Platform/Dispatch/DispatchQueueCore.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace Dispatch {

namespace {

// Queue threads whose owner ended on the thread itself. Each is joined once it has ended: when a
// later one is handed over, on request, and at the latest at exit, so that no queue thread
// outlives the objects its last items use.
class AbandonedThreads {
public:
    void handOver(std::thread thread, std::shared_ptr<std::atomic<bool>> ended)
    {
        std::vector<Abandoned> finished;
        {
            std::lock_guard lock(mutex);
            if (closed) {
                // Exit has joined the others already; a queue that lets go of its thread during
                // exit has nobody left to join it.
                thread.detach();
                return;
            }
            const auto still = std::partition(threads.begin(), threads.end(),
                [](const Abandoned& abandoned) { return !abandoned.ended->load(std::memory_order_acquire); });
            std::move(still, threads.end(), std::back_inserter(finished));
            threads.erase(still, threads.end());
            threads.push_back(Abandoned{std::move(thread), std::move(ended)});
        }
        // These have left their work behind: joining them takes no longer than their exit.
        for (auto& abandoned : finished) {
            abandoned.thread.join();
        }
    }

    void joinAll(bool atExit = false)
    {
        std::vector<Abandoned> taken;
        {
            std::lock_guard lock(mutex);
            closed = closed || atExit;
            taken.swap(threads);
        }
        for (auto& abandoned : taken) {
            abandoned.thread.join();
        }
    }

private:
    struct Abandoned {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    std::mutex mutex;
    bool closed = false;
    std::vector<Abandoned> threads;
};

// Never destroyed: a queue thread may still hand itself over while static objects are being
// destroyed at exit. The guard joins the threads handed over until then.
AbandonedThreads& abandonedThreads()
{
    static auto* const threads = new AbandonedThreads;
    static const struct JoinAtExit {
        ~JoinAtExit() { threads->joinAll(true); }
    } joinAtExit;
    return *threads;
}

} // namespace

DispatchQueue::Owner::Owner(std::string label)
    : core(std::make_shared<Core>(std::move(label)))
    , keepRunning(asio::make_work_guard(core->context))
{
    // Made before any owner can end on its own thread, so its exit-time join runs after every
    // queue of static lifetime has let its thread go.
    abandonedThreads();
    // The thread holds the core itself, so the context outlives run() even when the last owner
    // goes on this very thread.
    thread = std::thread([core = core, ended = ended]() mutable {
        core->context.run();
        core.reset();
        ended->store(true, std::memory_order_release);
    });
}

DispatchQueue::Owner::~Owner()
{
    keepRunning.reset();
    if (thread.get_id() == std::this_thread::get_id()) {
        abandonedThreads().handOver(std::move(thread), std::move(ended));
    } else {
        thread.join();
    }
}

void DispatchQueue::joinAbandonedThreads() { abandonedThreads().joinAll(); }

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
