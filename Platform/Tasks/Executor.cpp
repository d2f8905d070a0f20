#include "Platform/Tasks/Executor.hpp"

#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/WorkerPool.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Concurrency {

namespace {

// Counts jobs posted and not yet finished, for waitForIdle.
class IdleTracker {
public:
    void begin() noexcept { outstanding_.fetch_add(1, std::memory_order_relaxed); }

    void end() {
        if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // Taking the lock orders this notify after a waiter's check of the count.
            std::lock_guard lock(mutex_);
            idle_.notify_all();
        }
    }

    void wait() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return outstanding_.load(std::memory_order_acquire) == 0; });
    }

private:
    std::atomic<std::size_t> outstanding_{0};
    std::mutex mutex_;
    std::condition_variable idle_;
};

IdleTracker& idleTracker() {
    static auto* tracker = new IdleTracker;
    return *tracker;
}

Job tracked(Job job) {
    auto& tracker = idleTracker();
    tracker.begin();
    return [job = std::move(job), &tracker]() mutable {
        job();
        job = nullptr; // what the job held goes before the job counts as done
        tracker.end();
    };
}

class PoolExecutor final : public Executor {
public:
    void post(Job job) override { detail::workerPool().post(tracked(std::move(job))); }
    bool isCurrent() const override { return detail::workerPool().isPoolThread(); }
};

class SerialExecutor final : public Executor {
public:
    void post(Job job) override { queue_->post(tracked(std::move(job))); }
    bool isCurrent() const override { return queue_->isCurrent(); }

private:
    std::shared_ptr<detail::SerialQueue> queue_ = std::make_shared<detail::SerialQueue>();
};

} // namespace

const std::shared_ptr<Executor>& sharedPool() {
    static auto* executor = new std::shared_ptr<Executor>(std::make_shared<PoolExecutor>());
    return *executor;
}

std::shared_ptr<Executor> makeSerialExecutor() { return std::make_shared<SerialExecutor>(); }

void waitForIdle() {
    // On a pool thread the caller's own job would never count as done.
    if (sharedPool()->isCurrent()) detail::fatal("waitForIdle called on a task pool thread");
    idleTracker().wait();
}

} // namespace Concurrency

#if defined(__SANITIZE_THREAD__)
// The pool's threads outlive main, and ThreadSanitizer then waits a second at every exit to watch
// them; test binaries exit once per test. An explicit TSAN_OPTIONS still overrides this.
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }
#endif
