#pragma once

// Internal to the platform layers: the threads behind sharedPool() and the serial queues on them.

#include "Platform/Tasks/Executor.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Concurrency::detail {

// The shared pool's threads. Idle threads sleep, except one at a time that waits in epoll for the
// descriptors watched through the pool: the thread a descriptor wakes then runs what its handler
// schedules (see ResumeHereScope), so a reply costs one wake-up instead of two.
class WorkerPool {
public:
    using WatchID = std::uint64_t;

    // What a watch waits for.
    enum class Readiness { readable, writable };

    // Threads added beyond `threadCount` (see BlockingScope), never more than `maximumThreads` in
    // all, leave once idle for `surplusIdleLimit`.
    WorkerPool(unsigned threadCount, unsigned maximumThreads, std::chrono::milliseconds surplusIdleLimit);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the job for any thread of the pool. Inside a ResumeHereScope on a pool thread, the
    // first job posted runs next on this thread instead, once the current job has returned.
    void post(Job job);

    bool isPoolThread() const noexcept;
    unsigned threadCount() const;
    // Threads waiting for work with no wake-up on its way.
    unsigned sleepingThreadCount() const;

    unsigned maximumThreadCount() const noexcept { return maximumThreads; }

    // Registers a descriptor, unarmed; throws std::system_error when it cannot be watched. A
    // descriptor may have one watch of each readiness.
    WatchID addWatch(int fileDescriptor, Readiness readiness, std::function<void()> onReady);
    // Once armed, `onReady` runs once, on a pool thread between its jobs, as soon as the
    // descriptor is ready (readable: bytes, end of stream or an error; writable: room to send,
    // or an error); arm again for the next time. It must not block: it only posts work. An armed
    // watch is polled as soon as a pool thread is idle (arming from outside the pool wakes one; a
    // pool thread that arms polls it itself once its work is done, instead of waking another), and
    // while jobs are queued, between every few of them, so that its events do not wait behind
    // them: what their handlers post runs next on the thread that polled.
    void armWatch(WatchID id);
    // The watch fires no more once this returns; but a poller that took its event just before may
    // still be about to call `onReady`, so a handler must not outlive what it refers to (hold it
    // weakly, or remove the watch only once no event can be pending).
    void removeWatch(WatchID id);

private:
    friend class BlockingScope;

    struct Watch {
        int fileDescriptor;
        int interestSet; // the epoll set it is registered in
        std::uint32_t readyEvents;
        std::shared_ptr<const std::function<void()>> onReady;
        bool armed = false;
    };
    // Queues the job for whichever thread of the pool is free first.
    void postShared(Job job);
    void startThread();
    void work();
    // Takes the events of the watched descriptors, waiting for one when `wait`, as the pool's
    // poller; entered and left with the lock held.
    void poll(std::unique_lock<std::mutex>& lock, bool wait);
    // Lock held: waits to be woken. False when this thread is one too many and stayed idle for
    // the limit: it has then left the count and must end.
    bool sleep(std::unique_lock<std::mutex>& lock);
    // Moves the jobs kept on this thread, but for the next, to the shared queue when a thread
    // sleeps to take them.
    void shareKept(std::deque<Job>& kept);
    // Lock held; false when no thread sleeps without a wake-up already on its way.
    bool wakeOneSleeper();

    const unsigned baseThreads;
    const unsigned maximumThreads;
    const std::chrono::milliseconds surplusIdleLimit;
    mutable std::mutex mutex;
    unsigned threads = 0;            // grows while every thread is blocked (see BlockingScope)
    unsigned blocked = 0;            // threads inside a BlockingScope
    std::condition_variable wake;
    std::deque<Job> jobs;
    int sleepers = 0;                // threads waiting on `wake`
    int wakeTokens = 0;              // wake-ups sent to them and not yet taken
    bool polling = false;            // a thread is in (or on its way into) epoll_wait
    bool pollerInterrupted = false;  // the event descriptor was signalled for this poll, or it does not wait
    std::size_t armedWatches = 0;
    unsigned jobsSincePoll = 0;      // shared jobs taken since armed watches were last polled
    WatchID nextWatch = 2;           // 0 is the event descriptor's, 1 the writable set's
    std::unordered_map<WatchID, Watch> watches;
    int epollDescriptor = -1;
    // Writable watches, in a set of their own inside the main one: a descriptor is registered
    // once per set, so it can be watched for both readiness kinds at once.
    int writableDescriptor = -1;
    int eventDescriptor = -1;        // interrupts the poller when jobs come and nobody sleeps
};

// The pool behind sharedPool(); never destroyed.
WorkerPool& workerPool();

// Marks the code that delivers an event on a pool thread: the first `room` jobs it posts to the pool
// (the tasks waiting for the event, typically) run on this thread in turn right after the current
// job instead of waking other threads; the rest go to the pool. Should one of the kept jobs run
// long, those after the next go to a sleeping thread, if there is one. They are still only
// scheduled: they never run inside the poster's call; so the delivering code must not wait for
// what it resumed.
class ResumeHereScope {
public:
    explicit ResumeHereScope(std::size_t room = 1) noexcept;
    ~ResumeHereScope();
    ResumeHereScope(const ResumeHereScope&) = delete;
    ResumeHereScope& operator=(const ResumeHereScope&) = delete;

private:
    std::size_t previous;
};

// Marks a pool thread that is about to block on something another pool thread may have to bring
// about (an item of a queue that runs on the pool). Should every thread of the pool be blocked so,
// the pool grows by one thread, up to its maximum, so that the items they wait for still run; the
// thread leaves again once idle for a while. Off the pool it does nothing.
class BlockingScope {
public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

private:
    WorkerPool* pool; // the calling thread's, if any
};

// Jobs that run one at a time, in posting order, on the pool's threads.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
public:
    void post(Job job);
    // Whether the calling thread runs a job of this queue right now.
    bool isCurrent() const noexcept;

private:
    void drain();

    std::mutex mutex;
    std::deque<Job> jobs;
    bool scheduled = false; // a drain is posted or running
};

} // namespace Concurrency::detail
