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
constexpr WorkerPool::WatchID writableSetWatch = 1;

// While jobs are queued, a thread polls the armed watches (without waiting) before every this
// many jobs the pool takes: their events, and the tasks they resume, then run next instead of
// behind everything queued.
constexpr unsigned jobsBetweenPolls = 16;

// The jobs a thread keeps (the tasks resumed by replies that came together) run one after the
// other on it, cheaper than waking a thread for each while they are short. Once one of them has
// run this long (a large read's copies), the ones after the next go to a sleeping thread instead of
// waiting behind each other: the wake-up then costs little next to the work.
constexpr auto heavyJob = std::chrono::microseconds(250);

void addToSet(int set, int fileDescriptor, std::uint32_t events, WorkerPool::WatchID id)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    if (::epoll_ctl(set, EPOLL_CTL_ADD, fileDescriptor, &event) != 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_ctl(EPOLL_CTL_ADD)");
    }
}

} // namespace

WorkerPool::WorkerPool(unsigned threadCount, unsigned maximumThreads, std::chrono::milliseconds surplusIdleLimit)
    : baseThreads(threadCount)
    , maximumThreads(std::max(threadCount, maximumThreads))
    , surplusIdleLimit(surplusIdleLimit)
{
    epollDescriptor = ::epoll_create1(EPOLL_CLOEXEC);
    writableDescriptor = ::epoll_create1(EPOLL_CLOEXEC);
    eventDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollDescriptor < 0 || writableDescriptor < 0 || eventDescriptor < 0) fatal("Cannot create the task pool's poller");
    try {
        addToSet(epollDescriptor, eventDescriptor, EPOLLIN, eventWatch);
        addToSet(epollDescriptor, writableDescriptor, EPOLLIN, writableSetWatch);
    } catch (const std::system_error&) {
        fatal("Cannot create the task pool's poller");
    }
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

unsigned WorkerPool::sleepingThreadCount() const
{
    std::lock_guard lock(mutex);
    return static_cast<unsigned>(std::max(0, sleepers - wakeTokens));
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

void WorkerPool::shareKept(std::deque<Job>& kept)
{
    std::lock_guard lock(mutex);
    if (sleepers <= wakeTokens) return;
    for (auto job = std::next(kept.begin()); job != kept.end(); ++job) {
        jobs.push_back(std::move(*job));
    }
    kept.erase(std::next(kept.begin()), kept.end());
    wakeOneSleeper();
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
            // Only a job with others kept behind it is timed: one alone has nothing to hand on.
            const bool othersKept = !here.kept.empty();
            const auto started = othersKept ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
            job();
            if (othersKept && here.kept.size() > 1 && std::chrono::steady_clock::now() - started > heavyJob) shareKept(here.kept);
            continue;
        }
        std::unique_lock lock(mutex);
        if (!jobs.empty() && armedWatches > 0 && !polling && ++jobsSincePoll >= jobsBetweenPolls) {
            poll(lock, false);
            continue;
        }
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
            poll(lock, true);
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

void WorkerPool::poll(std::unique_lock<std::mutex>& lock, bool wait)
{
    polling = true;
    jobsSincePoll = 0;
    pollerInterrupted = !wait; // a poll that does not wait needs no signal
    lock.unlock();
    constexpr int most = 32;
    std::array<epoll_event, 2 * most> events;
    int count = std::max(0, ::epoll_wait(epollDescriptor, events.data(), most, wait ? -1 : 0));
    // The writable set is readable while one of its watches fired: take those too.
    if (std::any_of(events.begin(), events.begin() + count, [](const epoll_event& event) { return event.data.u64 == writableSetWatch; })) {
        count += std::max(0, ::epoll_wait(writableDescriptor, events.data() + count, most, 0));
    }
    std::array<std::shared_ptr<const std::function<void()>>, 2 * most> ready;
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
        if (id == writableSetWatch) {
            continue;
        }
        const auto found = watches.find(id);
        if (found == watches.end() || !found->second.armed) continue;
        found->second.armed = false;
        --armedWatches;
        ready[readyCount++] = found->second.onReady;
    }
    // The watches still armed are polled by another thread while these are handled, if work is
    // queued besides; otherwise this thread polls again once its handlers' job has run, so that a
    // request and the replies it waits for stay on one thread instead of waking another each hop.
    if (readyCount > 0 && armedWatches > 0 && !jobs.empty()) wakeOneSleeper();
    lock.unlock();
    if (interrupted) {
        std::uint64_t value = 0;
        [[maybe_unused]] const auto drained = ::read(eventDescriptor, &value, sizeof value);
    }
    {
        // What every handler posts (the reply's reader, the next request's intake) runs next here:
        // events that came together are short work each, cheaper in turn than each waking a thread.
        const ResumeHereScope resumeHere(readyCount);
        for (std::size_t i = 0; i < readyCount; ++i) {
            (*ready[i])();
            ready[i] = nullptr;
        }
    }
    lock.lock();
}

WorkerPool::WatchID WorkerPool::addWatch(int fileDescriptor, Readiness readiness, std::function<void()> onReady)
{
    auto handler = std::make_shared<const std::function<void()>>(std::move(onReady));
    const bool writable = readiness == Readiness::writable;
    const int set = writable ? writableDescriptor : epollDescriptor;
    std::lock_guard lock(mutex);
    const WatchID id = nextWatch++;
    // Registered with no events but one-shot: a hang-up reported before the first arming then
    // comes once and is ignored, instead of again and again.
    addToSet(set, fileDescriptor, EPOLLONESHOT, id);
    watches.emplace(id, Watch{fileDescriptor, set, writable ? std::uint32_t{EPOLLOUT} : std::uint32_t{EPOLLIN}, std::move(handler)});
    return id;
}

void WorkerPool::armWatch(WatchID id)
{
    std::lock_guard lock(mutex);
    const auto found = watches.find(id);
    if (found == watches.end() || found->second.armed) return;
    epoll_event event{};
    event.events = found->second.readyEvents | EPOLLONESHOT;
    event.data.u64 = id;
    if (::epoll_ctl(found->second.interestSet, EPOLL_CTL_MOD, found->second.fileDescriptor, &event) != 0) {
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
    ::epoll_ctl(found->second.interestSet, EPOLL_CTL_DEL, found->second.fileDescriptor, nullptr);
    watches.erase(found);
}

WorkerPool& workerPool()
{
    // At least two threads, so that one short blocking call inside a task cannot stall every
    // other task. Threads added for blocked work stay a while, as blocking tends to come in
    // bursts; however much work blocks, the pool stays within a fixed number of threads.
    static auto* const pool = [] {
        const unsigned base = std::max(2u, std::thread::hardware_concurrency());
        return new WorkerPool(base, 4 * base, std::chrono::seconds(10));
    }();
    return *pool;
}

BlockingScope::BlockingScope() : pool(threadState.pool)
{
    if (pool == nullptr) return;
    {
        std::lock_guard lock(pool->mutex);
        if (++pool->blocked == pool->threads && pool->threads < pool->maximumThreads) {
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
