#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "Platform/Tasks/WorkerPool.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

using namespace Concurrency;
using Concurrency::detail::ResumeHereScope;
using Concurrency::detail::workerPool;

namespace {

// Where and when a job ran, as seen from the job that posted it.
struct JobRun {
    std::thread::id thread;
    bool posterHadReturned = false;
};

// Called by a pool job: returns once another pool thread has run a job posted now. Anything posted
// to the pool before it has then been taken by another thread, unless it was kept for this one.
void waitForAnotherThread()
{
    std::promise<void> ran;
    workerPool().post([&ran] { ran.set_value(); });
    ran.get_future().get();
}

// Runs as long as copying a large read does, and on until `over()` holds.
void runLong(const std::function<bool()>& over = [] { return true; })
{
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2) || !over()) {
        std::this_thread::yield();
    }
}

// Posts `count` jobs from a pool job, inside a ResumeHereScope keeping `room` of them (none: no
// scope), and reports how they ran.
std::vector<JobRun> postFromPoolJob(std::size_t room, int count, std::thread::id& poster)
{
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto runs = std::make_shared<std::vector<std::promise<JobRun>>>(count);
    std::vector<std::future<JobRun>> ran;
    for (auto& run : *runs) {
        ran.push_back(run.get_future());
    }
    std::promise<std::thread::id> posted;
    workerPool().post([&posted, returned, runs, room, count] {
        {
            std::optional<ResumeHereScope> scope;
            if (room > 0) {
                scope.emplace(room);
            }
            for (int i = 0; i < count; ++i) {
                workerPool().post([returned, runs, i] {
                    (*runs)[static_cast<std::size_t>(i)].set_value(JobRun{std::this_thread::get_id(), returned->load()});
                });
            }
        }
        waitForAnotherThread();
        posted.set_value(std::this_thread::get_id());
        returned->store(true);
    });
    poster = posted.get_future().get();
    std::vector<JobRun> result;
    for (auto& run : ran) {
        result.push_back(run.get());
    }
    return result;
}

TEST(WorkerPool, TheFirstJobPostedWhileDeliveringRunsNextOnTheSameThreadAfterThePosterReturns)
{
    std::thread::id poster;
    const auto runs = postFromPoolJob(1, 1, poster);
    EXPECT_EQ(runs[0].thread, poster);
    EXPECT_TRUE(runs[0].posterHadReturned) << "ran inside the poster's call";
}

TEST(WorkerPool, OnlyTheFirstJobPostedWhileDeliveringStaysAndTheOthersAllRun)
{
    std::thread::id poster;
    const auto runs = postFromPoolJob(1, 3, poster);
    EXPECT_EQ(runs[0].thread, poster);
    // The others went to the pool at once and were taken by other threads meanwhile.
    for (std::size_t i = 1; i < runs.size(); ++i) {
        EXPECT_NE(runs[i].thread, poster);
    }
}

TEST(WorkerPool, AScopeWithRoomForMoreKeepsThatManyOnTheSameThreadAfterThePosterReturns)
{
    std::thread::id poster;
    const auto runs = postFromPoolJob(2, 4, poster);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        if (i < 2) {
            EXPECT_EQ(runs[i].thread, poster);
            EXPECT_TRUE(runs[i].posterHadReturned) << "ran inside the poster's call";
        } else {
            EXPECT_NE(runs[i].thread, poster);
        }
    }
}

TEST(WorkerPool, AfterALongKeptJobTheKeptJobsBehindTheNextGoToASleepingThread)
{
    auto& pool = workerPool();
    std::promise<std::thread::id> posted;
    std::array<std::promise<std::thread::id>, 3> ran;
    std::promise<void> lastRan;
    auto last = lastRan.get_future();
    bool lastRanMeanwhile = false;
    pool.post([&] {
        {
            const ResumeHereScope scope(ran.size());
            pool.post([&] {
                // Over only once another thread sleeps, to take what is handed on.
                runLong([&pool] { return pool.sleepingThreadCount() > 0; });
                ran[0].set_value(std::this_thread::get_id());
            });
            // Long too: it ends once the last job has run, which it can only if that went elsewhere.
            pool.post([&] {
                lastRanMeanwhile = last.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
                ran[1].set_value(std::this_thread::get_id());
            });
            pool.post([&] {
                ran[2].set_value(std::this_thread::get_id());
                lastRan.set_value();
            });
        }
        posted.set_value(std::this_thread::get_id());
    });
    const auto poster = posted.get_future().get();
    EXPECT_EQ(ran[0].get_future().get(), poster);
    EXPECT_EQ(ran[1].get_future().get(), poster);
    EXPECT_TRUE(lastRanMeanwhile) << "the last job waited behind the one before it";
    EXPECT_NE(ran[2].get_future().get(), poster);
}

TEST(WorkerPool, JobsPostedOutsideADeliveryStillRunOnThePool)
{
    std::thread::id poster;
    const auto runs = postFromPoolJob(0, 4, poster);
    for (const auto& run : runs) {
        EXPECT_NE(run.thread, poster);
    }
}

TEST(WorkerPool, ADeliveryScopeOffThePoolChangesNothing)
{
    // A thread outside the pool has nowhere to keep the job: it must still reach the pool.
    std::promise<std::thread::id> ran;
    {
        const ResumeHereScope scope;
        workerPool().post([&ran] { ran.set_value(std::this_thread::get_id()); });
        EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
    }
}

// A socket pair whose first end the pool watches; every readiness call is counted.
class WatchTest : public testing::Test {
protected:
    void SetUp() override
    {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        watched = pair[0];
        peer = pair[1];
        id = workerPool().addWatch(watched, detail::WorkerPool::Readiness::readable, [this] {
            std::lock_guard lock(mutex);
            callThreads.push_back(std::this_thread::get_id());
            onPool = onPool && workerPool().isPoolThread();
            changed.notify_all();
        });
    }

    void TearDown() override
    {
        workerPool().removeWatch(id);
        ::close(watched);
        ::close(peer);
    }

    std::size_t waitForCalls(std::size_t count)
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return callThreads.size() >= count; }));
        return callThreads.size();
    }

    std::size_t calls()
    {
        std::lock_guard lock(mutex);
        return callThreads.size();
    }

    void sendByte() { ASSERT_EQ(::send(peer, "x", 1, MSG_NOSIGNAL), 1); }

    int watched = -1;
    int peer = -1;
    detail::WorkerPool::WatchID id = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread::id> callThreads;
    bool onPool = true;
};

TEST_F(WatchTest, AnArmedWatchFiresOnceOnThePoolPerArmingWhileReadable)
{
    sendByte();
    // Unarmed, readable: nothing. Every job posted before the arming ran, and no call came.
    std::promise<void> flushed;
    workerPool().post([&flushed] { flushed.set_value(); });
    flushed.get_future().get();
    EXPECT_EQ(calls(), 0u);

    workerPool().armWatch(id);
    EXPECT_EQ(waitForCalls(1), 1u);
    // Still readable (the byte was never read): the next arming fires again at once.
    workerPool().armWatch(id);
    EXPECT_EQ(waitForCalls(2), 2u);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(onPool);
}

TEST_F(WatchTest, AWatchArmedBeforeTheBytesComeFiresWhenTheyCome)
{
    workerPool().armWatch(id);
    sendByte();
    EXPECT_EQ(waitForCalls(1), 1u);
    char byte;
    ASSERT_EQ(::read(watched, &byte, 1), 1);
    // End of stream counts as readable too.
    workerPool().armWatch(id);
    ::shutdown(peer, SHUT_WR);
    EXPECT_EQ(waitForCalls(2), 2u);
}

TEST_F(WatchTest, AWatchArmedByAThreadThatThenBlocksIsStillPolled)
{
    // Every thread of the pool has started and gone back to waiting: none is on its way to poll.
    const unsigned threads = workerPool().threadCount();
    std::latch allStarted(threads);
    std::vector<std::future<void>> started;
    for (unsigned i = 0; i < threads; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        started.push_back(done->get_future());
        workerPool().post([&allStarted, done] {
            allStarted.arrive_and_wait();
            done->set_value();
        });
    }
    for (auto& done : started) {
        done.get();
    }
    sendByte();
    // The arming thread would poll the watch once idle; blocking instead must hand that to another.
    std::promise<std::size_t> seen;
    workerPool().post([this, &seen] {
        workerPool().armWatch(id);
        const detail::BlockingScope blocking;
        seen.set_value(waitForCalls(1));
    });
    EXPECT_EQ(seen.get_future().get(), 1u);
}

TEST(WorkerPoolWatch, WhatTheHandlersOfEventsPolledTogetherPostAllRunOnThePollingThread)
{
    // Two descriptors readable before either is armed; armed by a pool job, they are polled by
    // its thread once the job is done, mostly in one wait that returns both events.
    constexpr std::size_t watchCount = 2;
    std::array<std::array<int, 2>, watchCount> pairs{};
    std::array<detail::WorkerPool::WatchID, watchCount> watches{};
    std::array<std::promise<std::thread::id>, watchCount> handled;
    std::array<std::promise<std::thread::id>, watchCount> posted;
    for (std::size_t i = 0; i < watchCount; ++i) {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs[i].data()), 0);
        ASSERT_EQ(::send(pairs[i][1], "x", 1, MSG_NOSIGNAL), 1);
        watches[i] = workerPool().addWatch(pairs[i][0], detail::WorkerPool::Readiness::readable, [&, i] {
            handled[i].set_value(std::this_thread::get_id());
            workerPool().post([&, i] {
                // Long, so that a job handed to the pool instead would be taken by another thread.
                runLong();
                posted[i].set_value(std::this_thread::get_id());
            });
        });
    }
    workerPool().post([&] {
        for (const auto watch : watches) {
            workerPool().armWatch(watch);
        }
    });
    // Whether one poll or (with another thread polling meanwhile) two took them, each handler's
    // job ran on the handler's thread.
    for (std::size_t i = 0; i < watchCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(posted[i].get_future().get(), handled[i].get_future().get());
    }
    for (std::size_t i = 0; i < watchCount; ++i) {
        workerPool().removeWatch(watches[i]);
        ::close(pairs[i][0]);
        ::close(pairs[i][1]);
    }
}

TEST(WorkerPoolWatch, ADescriptorThatCannotBeWatchedIsAnError)
{
    EXPECT_THROW(workerPool().addWatch(-1, detail::WorkerPool::Readiness::readable, [] {}), std::system_error);
}

// A task parked on a continuation that a pool job resumes the way a read source's handler does;
// it reports where it went on and whether the resuming job had returned by then.
Task<JobRun> parkedTask(std::promise<Continuation<void>>* parked, std::shared_ptr<std::atomic<bool>> returned)
{
    auto wait = withContinuation<void>([parked](Continuation<void> continuation) { parked->set_value(continuation); });
    co_await wait;
    co_return JobRun{std::this_thread::get_id(), returned->load()};
}

TEST(WorkerPool, ATaskResumedWhileDeliveringGoesOnOnTheDeliveringThreadOnceItReturned)
{
    std::promise<Continuation<void>> parked;
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto handle = spawn([&parked, returned] { return parkedTask(&parked, returned); });
    const auto continuation = parked.get_future().get();
    waitForIdle(); // suspended now: a resume that came earlier would let it go on where it was
    std::promise<std::thread::id> delivered;
    workerPool().post([&delivered, continuation, returned] {
        {
            const ResumeHereScope scope;
            continuation.resume();
        }
        waitForAnotherThread();
        delivered.set_value(std::this_thread::get_id());
        returned->store(true);
    });
    const auto deliverer = delivered.get_future().get();
    const JobRun run = blockOn(handle.value());
    EXPECT_EQ(run.thread, deliverer);
    EXPECT_TRUE(run.posterHadReturned) << "the task ran inside resume()";
}

} // namespace

namespace {

// Blocks every thread of `pool` in a BlockingScope until a job queued behind them all releases
// them: only a thread the pool adds can run it. Gives how many threads the pool had while that job
// ran, once every blocked job saw the release (0 if one did not).
unsigned blockEveryThreadUntilReleased(detail::WorkerPool& pool)
{
    const unsigned threads = pool.threadCount();
    auto released = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto isReleased = std::make_shared<bool>(false);
    std::vector<std::future<bool>> outcomes;
    for (unsigned i = 0; i < threads; ++i) {
        auto outcome = std::make_shared<std::promise<bool>>();
        outcomes.push_back(outcome->get_future());
        pool.post([released, isReleased, outcome] {
            const detail::BlockingScope blocking;
            std::unique_lock lock(released->first);
            // The time limit only ends a failing test.
            outcome->set_value(released->second.wait_for(lock, std::chrono::seconds(20), [&] { return *isReleased; }));
        });
    }
    std::promise<unsigned> threadsWhileReleasing;
    pool.post([&pool, released, isReleased, &threadsWhileReleasing] {
        threadsWhileReleasing.set_value(pool.threadCount());
        std::lock_guard lock(released->first);
        *isReleased = true;
        released->second.notify_all();
    });
    bool allReleased = true;
    for (auto& outcome : outcomes) {
        allReleased = outcome.get() && allReleased;
    }
    const unsigned seen = threadsWhileReleasing.get_future().get();
    return allReleased ? seen : 0;
}

TEST(WorkerPool, WhenEveryThreadBlocksTheWorkTheyWaitForStillRuns)
{
    const unsigned threads = workerPool().threadCount();
    EXPECT_GT(blockEveryThreadUntilReleased(workerPool()), threads);
}

TEST(WorkerPool, AThreadAddedForBlockedWorkLeavesOnceIdleForTheLimit)
{
    // A pool of its own with a short limit; never destroyed, as its threads serve until the
    // process ends.
    auto* const pool = new detail::WorkerPool(2, 4, std::chrono::milliseconds(20));
    for (int round = 0; round < 2; ++round) {
        // The pool still grows when its threads block again after one has left.
        EXPECT_EQ(blockEveryThreadUntilReleased(*pool), 3u) << "round " << round;
        // The time limit only ends a failing test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pool->threadCount() > 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(pool->threadCount(), 2u) << "round " << round;
    }
    std::promise<void> ran;
    pool->post([&ran] { ran.set_value(); });
    ran.get_future().get();
}

TEST(WorkerPool, AnAddedThreadStaysWhileEveryOtherThreadIsBlocked)
{
    auto* const pool = new detail::WorkerPool(2, 4, std::chrono::milliseconds(1));
    auto released = std::make_shared<std::promise<void>>();
    auto release = released->get_future().share();
    std::vector<std::future<bool>> outcomes;
    for (int i = 0; i < 2; ++i) {
        auto outcome = std::make_shared<std::promise<bool>>();
        outcomes.push_back(outcome->get_future());
        pool->post([release, outcome] {
            const detail::BlockingScope blocking;
            // The time limit only ends a failing test.
            outcome->set_value(release.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
        });
    }
    // Time for the added thread to pass its idle limit many times over; it must not leave, as the
    // job that releases the others comes only now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pool->post([released] { released->set_value(); });
    for (auto& outcome : outcomes) {
        EXPECT_TRUE(outcome.get()) << "the job releasing the blocked ones did not run while they were blocked";
    }
}

TEST(WorkerPool, AJobKeptForAThreadThatThenBlocksRunsElsewhere)
{
    std::promise<bool> outcome;
    workerPool().post([&outcome] {
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        {
            const ResumeHereScope scope;
            workerPool().post([ran] { ran->set_value(); });
        }
        const detail::BlockingScope blocking;
        // The time limit only ends a failing test.
        outcome.set_value(done.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
    });
    EXPECT_TRUE(outcome.get_future().get()) << "the kept job waited for the thread it was kept for";
}

TEST(WorkerPool, ABlockingScopeOffThePoolAddsNoThread)
{
    const unsigned threads = workerPool().threadCount();
    {
        const detail::BlockingScope blocking;
        EXPECT_EQ(workerPool().threadCount(), threads);
    }
}

// More work blocked at once than the pool may have threads: the pool grows to its maximum and
// no further, and all of it completes once released.
TEST(WorkerPool, BlockedWorkBeyondTheMaximumGrowsThePoolOnlyToItsMaximum)
{
    auto* const pool = new detail::WorkerPool(2, 4, std::chrono::seconds(10));
    constexpr int blockedJobs = 12;
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto blockedNow = std::make_shared<std::atomic<int>>(0);
    std::vector<std::future<bool>> outcomes;
    for (int i = 0; i < blockedJobs; ++i) {
        auto outcome = std::make_shared<std::promise<bool>>();
        outcomes.push_back(outcome->get_future());
        pool->post([released, blockedNow, outcome] {
            const detail::BlockingScope blocking;
            blockedNow->fetch_add(1);
            // The time limit only ends a failing test.
            outcome->set_value(released.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
        });
    }
    // A thread is added inside the scope of the job that blocks the last free one, so by the time
    // that job counts itself, the pool has the size it will keep.
    while (blockedNow->load() < 4) {
        std::this_thread::yield();
    }
    EXPECT_EQ(pool->threadCount(), 4u);
    EXPECT_EQ(blockedNow->load(), 4);
    release->set_value();
    for (auto& outcome : outcomes) {
        EXPECT_TRUE(outcome.get());
    }
    EXPECT_EQ(blockedNow->load(), blockedJobs);
    EXPECT_EQ(pool->threadCount(), 4u);
}

// Jobs queued behind busy threads do not hold up an armed watch: its event is taken between
// them, and what its handler posts runs before the rest of the queue.
TEST(WorkerPoolWatch, AnEventAndTheWorkItPostsRunWhileManyJobsAreQueued)
{
    // One thread: no other can take the queued jobs while it polls, so what runs first is what
    // the pool chose, not what the scheduler made of two threads.
    auto* const pool = new detail::WorkerPool(1, 1, std::chrono::seconds(10));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::send(pair[1], "x", 1, MSG_NOSIGNAL), 1);
    constexpr int queuedJobs = 2000;
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto handlerWork = std::make_shared<std::promise<int>>();
    const auto watch = pool->addWatch(pair[0], detail::WorkerPool::Readiness::readable, [pool, ran, handlerWork] {
        pool->post([ran, handlerWork] { handlerWork->set_value(ran->load()); });
    });
    // The thread held, so that the jobs queue up behind it.
    std::latch holding(1);
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    pool->post([&holding, opened] {
        holding.count_down();
        opened.wait();
    });
    holding.wait();
    for (int i = 0; i < queuedJobs; ++i) {
        pool->post([ran] { ran->fetch_add(1); });
    }
    pool->armWatch(watch);
    gate->set_value();
    const int ranBefore = handlerWork->get_future().get();
    EXPECT_LT(ranBefore, queuedJobs) << "the event waited for every queued job";
    pool->removeWatch(watch);
    ::close(pair[0]);
    ::close(pair[1]);
}

// A descriptor watched for both readiness kinds: the writable watch fires once the peer makes
// room in a full socket, and the readable one still fires on its own.
TEST(WorkerPoolWatch, AWritableWatchFiresOnceAFullSocketHasRoomAgain)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const std::vector<char> chunk(64 * 1024, 'x');
    std::size_t queued = 0;
    for (;;) {
        const ssize_t sent = ::send(pair[0], chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
            break;
        }
        queued += static_cast<std::size_t>(sent);
    }
    auto writable = std::make_shared<std::promise<void>>();
    auto readable = std::make_shared<std::promise<void>>();
    const auto writeWatch = workerPool().addWatch(pair[0], detail::WorkerPool::Readiness::writable, [writable] { writable->set_value(); });
    const auto readWatch = workerPool().addWatch(pair[0], detail::WorkerPool::Readiness::readable, [readable] { readable->set_value(); });
    workerPool().armWatch(writeWatch);
    workerPool().armWatch(readWatch);
    std::vector<char> sink(queued);
    for (std::size_t done = 0; done < queued;) {
        const ssize_t got = ::read(pair[1], sink.data() + done, queued - done);
        ASSERT_GT(got, 0);
        done += static_cast<std::size_t>(got);
    }
    writable->get_future().get();
    ASSERT_EQ(::send(pair[1], "y", 1, MSG_NOSIGNAL), 1);
    readable->get_future().get();
    workerPool().removeWatch(writeWatch);
    workerPool().removeWatch(readWatch);
    ::close(pair[0]);
    ::close(pair[1]);
}

} // namespace
