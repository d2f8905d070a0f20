#include "Platform/Tasks/WorkerPool.hpp"

#include "Platform/Tasks/Task.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

namespace Concurrency::detail {

namespace {

// What a thread knows of the pool it serves, if any.
struct ThreadState {
    WorkerPool* pool = nullptr;
    std::size_t keepRoom = 0; // how many more jobs posted now stay on this thread
    std::deque<Job> kept;     // the jobs posted from a ResumeHereScope, run before anything else
};

thread_local ThreadState threadState;
thread_local const SerialQueue* runningSerial = nullptr;

constexpr WorkerPool::WatchID eventWatch = 0;

} // namespace

WorkerPool::WorkerPool(unsigned threadCount, std::chrono::milliseconds surplusIdleLimit)
    : baseThreads(threadCount)
    , surplusIdleLimit(surplusIdleLimit)
{
    epollDescriptor = ::epoll_create1(EPOLL_CLOEXEC);
    eventDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollDescriptor < 0 || eventDescriptor < 0) fatal("Cannot create the task pool's poller");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = eventWatch;
    if (::epoll_ctl(epollDescriptor, EPOLL_CTL_ADD, eventDescriptor, &event) != 0) fatal("Cannot create the task pool's poller");
    std::lock_guard lock(mutex);
    for (unsigned i = 0; i < threadCount; ++i) {
        startThread();
    }
}

void WorkerPool::startThread()
{
    // The threads serve until the process ends (suspended tasks may still post at exit), but
    // for those added while every thread was blocked, which leave once idle for a while.
    ++threads;
    std::thread([this] { work(); }).detach();
}

unsigned WorkerPool::threadCount() const
{
    std::lock_guard lock(mutex);
    return threads;
}

bool WorkerPool::isPoolThread() const noexcept { return threadState.pool == this; }

void WorkerPool::post(Job job)
{
    auto& here = threadState;
    if (here.pool == this && here.keepRoom > 0) {
        --here.keepRoom;
        here.kept.push_back(std::move(job));
        return;
    }
    postShared(std::move(job));
}

void WorkerPool::postShared(Job job)
{
    std::unique_lock lock(mutex);
    jobs.push_back(std::move(job));
    if (wakeOneSleeper() || !polling || pollerInterrupted) return;
    pollerInterrupted = true;
    lock.unlock();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(eventDescriptor, &one, sizeof one);
}

bool WorkerPool::wakeOneSleeper()
{
    if (sleepers <= wakeTokens) return false;
    ++wakeTokens;
    wake.notify_one();
    return true;
}

void WorkerPool::work()
{
    // Named, so that a profile or a benchmark can tell the pool's threads from others.
    ::pthread_setname_np(::pthread_self(), "cv-pool");
    auto& here = threadState;
    here.pool = this;
    for (;;) {
        if (!here.kept.empty()) {
            Job job = std::move(here.kept.front());
            here.kept.pop_front();
            job();
            continue;
        }
        std::unique_lock lock(mutex);
        if (!jobs.empty()) {
            Job job = std::move(jobs.front());
            jobs.pop_front();
            // Another thread takes what remains, or polls while this one works.
            if (!jobs.empty() || (armedWatches > 0 && !polling)) wakeOneSleeper();
            lock.unlock();
            job();
            continue;
        }
        if (armedWatches > 0 && !polling) {
            poll(lock);
            continue;
        }
        if (!sleep(lock)) {
            return;
        }
    }
}

bool WorkerPool::sleep(std::unique_lock<std::mutex>& lock)
{
    const auto woken = [this] { return wakeTokens > 0; };
    ++sleepers;
    bool wokenUp = true;
    if (threads > baseThreads) {
        wokenUp = wake.wait_for(lock, surplusIdleLimit, woken);
    } else {
        wake.wait(lock, woken);
    }
    --sleepers;
    if (wokenUp) {
        --wakeTokens;
        return true;
    }
    // Idle for the limit: one thread too many leaves, unless others left first or every other
    // thread is blocked (it was added for them, and what they wait for may still be posted).
    if (threads > baseThreads && blocked < threads - 1) {
        --threads;
        return false;
    }
    return true;
}

void WorkerPool::poll(std::unique_lock<std::mutex>& lock)
{
    polling = true;
    pollerInterrupted = false;
    lock.unlock();
    std::array<epoll_event, 32> events;
    const int count = std::max(0, ::epoll_wait(epollDescriptor, events.data(), static_cast<int>(events.size()), -1));
    std::array<std::shared_ptr<const std::function<void()>>, 32> ready;
    std::size_t readyCount = 0;
    bool interrupted = false;
    lock.lock();
    polling = false;
    for (int i = 0; i < count; ++i) {
        const WatchID id = events[static_cast<std::size_t>(i)].data.u64;
        if (id == eventWatch) {
            interrupted = true;
            continue;
        }
        const auto found = watches.find(id);
        if (found == watches.end() || !found->second.armed) continue;
        found->second.armed = false;
        --armedWatches;
        ready[readyCount++] = found->second.onReadable;
    }
    // The watches still armed are polled by another thread while these are handled.
    if (readyCount > 0 && armedWatches > 0) wakeOneSleeper();
    lock.unlock();
    if (interrupted) {
        std::uint64_t value = 0;
        [[maybe_unused]] const auto drained = ::read(eventDescriptor, &value, sizeof value);
    }
    {
        const ResumeHereScope resumeHere;
        for (std::size_t i = 0; i < readyCount; ++i) {
            (*ready[i])();
            ready[i] = nullptr;
        }
    }
    lock.lock();
}

WorkerPool::WatchID WorkerPool::addWatch(int fileDescriptor, std::function<void()> onReadable)
{
    auto handler = std::make_shared<const std::function<void()>>(std::move(onReadable));
    std::lock_guard lock(mutex);
    const WatchID id = nextWatch++;
    // Registered with no events but one-shot: a hang-up reported before the first arming then
    // comes once and is ignored, instead of again and again.
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.u64 = id;
    if (::epoll_ctl(epollDescriptor, EPOLL_CTL_ADD, fileDescriptor, &event) != 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_ctl(EPOLL_CTL_ADD)");
    }
    watches.emplace(id, Watch{fileDescriptor, std::move(handler)});
    return id;
}

void WorkerPool::armWatch(WatchID id)
{
    std::lock_guard lock(mutex);
    const auto found = watches.find(id);
    if (found == watches.end() || found->second.armed) return;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = id;
    if (::epoll_ctl(epollDescriptor, EPOLL_CTL_MOD, found->second.fileDescriptor, &event) != 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_ctl(EPOLL_CTL_MOD)");
    }
    found->second.armed = true;
    ++armedWatches;
    // A pool thread that arms polls the watch itself once idle: waking another thread to poll
    // would cost the very wake-up the poller saves.
    if (!polling && !isPoolThread()) wakeOneSleeper();
}

void WorkerPool::removeWatch(WatchID id)
{
    std::lock_guard lock(mutex);
    const auto found = watches.find(id);
    if (found == watches.end()) return;
    if (found->second.armed) --armedWatches;
    ::epoll_ctl(epollDescriptor, EPOLL_CTL_DEL, found->second.fileDescriptor, nullptr);
    watches.erase(found);
}

WorkerPool& workerPool()
{
    // At least two threads, so that one short blocking call inside a task cannot stall every
    // other task. Threads added for blocked work stay a while, as blocking tends to come in bursts
    // (a peer slow to drain its socket).
    static auto* const pool = new WorkerPool(std::max(2u, std::thread::hardware_concurrency()), std::chrono::seconds(10));
    return *pool;
}

BlockingScope::BlockingScope() : pool(threadState.pool)
{
    if (pool == nullptr) return;
    {
        std::lock_guard lock(pool->mutex);
        if (++pool->blocked == pool->threads) {
            pool->startThread();
        } else if (pool->armedWatches > 0 && !pool->polling) {
            // This thread may be the one meant to poll once idle (it armed a watch): the reply it
            // waits for could be behind that watch, so another thread polls instead.
            pool->wakeOneSleeper();
        }
    }
    // Nor can the jobs kept to run next on this thread wait for it: one may be what it waits for.
    auto kept = std::move(threadState.kept);
    threadState.kept.clear();
    for (auto& job : kept) {
        pool->postShared(std::move(job));
    }
}

BlockingScope::~BlockingScope()
{
    if (pool == nullptr) return;
    std::lock_guard lock(pool->mutex);
    --pool->blocked;
}

ResumeHereScope::ResumeHereScope(std::size_t room) noexcept : previous(std::exchange(threadState.keepRoom, room)) {}

ResumeHereScope::~ResumeHereScope() { threadState.keepRoom = previous; }

void SerialQueue::post(Job job)
{
    {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
        if (scheduled) return;
        scheduled = true;
    }
    workerPool().post([self = shared_from_this()] { self->drain(); });
}

bool SerialQueue::isCurrent() const noexcept { return runningSerial == this; }

void SerialQueue::drain()
{
    const SerialQueue* const outer = std::exchange(runningSerial, this);
    for (;;) {
        Job job;
        {
            std::lock_guard lock(mutex);
            if (jobs.empty()) {
                scheduled = false;
                break;
            }
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        job();
    }
    runningSerial = outer;
}

} // namespace Concurrency::detail
