#include "Platform/Tasks/Executor.hpp"

#include "Platform/Tasks/AsioPool.hpp"
#include "Platform/Tasks/Task.hpp"

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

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

template <class AsioExecutor>
void postTracked(const AsioExecutor& executor, Job job) {
    auto& tracker = idleTracker();
    tracker.begin();
    asio::post(executor, [job = std::move(job), &tracker]() mutable {
        job();
        job = nullptr; // what the job held goes before the job counts as done
        tracker.end();
    });
}

class PoolExecutor final : public Executor {
public:
    void post(Job job) override { postTracked(detail::asioPool().get_executor(), std::move(job)); }
    bool isCurrent() const override { return detail::asioPool().get_executor().running_in_this_thread(); }
};

class SerialExecutor final : public Executor {
public:
    SerialExecutor() : strand_(asio::make_strand(detail::asioPool().get_executor())) {}
    void post(Job job) override { postTracked(strand_, std::move(job)); }
    bool isCurrent() const override { return strand_.running_in_this_thread(); }

private:
    asio::strand<asio::thread_pool::executor_type> strand_;
};

} // namespace

namespace detail {

asio::thread_pool& asioPool() {
    // Never destroyed: at exit, suspended tasks and timers may still refer to it. At least two
    // threads, so that one short blocking call inside a task cannot stall every other task.
    static auto* threads = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
    return *threads;
}

} // namespace detail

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
