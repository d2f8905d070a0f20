#include "Platform/Dispatch/DispatchQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Dispatch::DispatchQueue;

TEST(DispatchQueue, RunsItemsOneAtATimeInSubmissionOrderOffTheCallersThread)
{
    DispatchQueue queue("test.order");
    EXPECT_EQ(queue.label(), "test.order");
    std::vector<int> order; // touched only by items, which never overlap
    std::vector<std::thread::id> threads; // items may run on any pool thread, never the caller's
    int running = 0;
    bool overlapped = false;
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            overlapped = overlapped || ++running != 1;
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            --running;
        });
    }
    queue.sync([] {});
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_NE(threads[i], std::this_thread::get_id());
    }
    EXPECT_FALSE(overlapped);
}

TEST(DispatchQueue, SyncReturnsTheResultAfterEarlierItemsAndRethrows)
{
    DispatchQueue queue("test.sync");
    int value = 0;
    queue.async([&] { value = 41; });
    EXPECT_EQ(queue.sync([&] { return value + 1; }), 42);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("item failed"); }), std::runtime_error);
    // The queue goes on after a failed item.
    EXPECT_EQ(queue.sync([] { return 7; }), 7);
}

TEST(DispatchQueue, SyncRunsInlineWhenIdleAndWaitsBehindEarlierItems)
{
    DispatchQueue queue("test.inline");
    EXPECT_EQ(queue.sync([] { return std::this_thread::get_id(); }), std::this_thread::get_id());

    // Behind an item that is still running, the block waits for it and runs after it.
    std::latch started(1);
    std::latch release(1);
    std::vector<std::string> order; // touched only by items, which never overlap
    queue.async([&] {
        started.count_down();
        release.wait();
        order.push_back("async");
    });
    started.wait();
    std::thread releaser([&] { release.count_down(); });
    queue.sync([&] { order.push_back("sync"); });
    releaser.join();
    EXPECT_EQ(order, (std::vector<std::string>{"async", "sync"}));
}

TEST(DispatchQueue, ContendedSyncCallsRunOneAtATimeAndEveryOneRuns)
{
    // Short items from many threads at once: most callers find the queue taken for a moment
    // (waiting for it by spinning, some by sleeping), none may overlap another or be lost.
    DispatchQueue queue("test.contended");
    constexpr int callers = 8;
    constexpr int callsEach = 2000;
    long total = 0; // touched only by items, which never overlap
    int running = 0;
    bool overlapped = false;
    std::latch go(callers);
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&] {
            go.arrive_and_wait();
            for (int i = 0; i < callsEach; ++i) {
                queue.sync([&] {
                    overlapped = overlapped || ++running != 1;
                    ++total;
                    --running;
                });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(total, long{callers} * callsEach);
    EXPECT_FALSE(overlapped);
}

TEST(DispatchQueue, KnowsWhetherTheCallerRunsOnIt)
{
    DispatchQueue queue("test.current");
    DispatchQueue other("test.other");
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
    EXPECT_FALSE(other.sync([&] { return queue.isCurrent(); }));
}

TEST(DispatchQueueDeathTest, SyncOnTheCurrentQueueStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DispatchQueue queue("test.deadlock");
    EXPECT_DEATH(queue.sync([&] { queue.sync([] {}); }), "sync on the current queue test.deadlock");
}

TEST(DispatchQueue, ReleasingTheLastCopyRunsTheSubmittedWorkFirst)
{
    std::atomic<int> ran = 0;
    std::latch gate(1);
    {
        DispatchQueue queue("test.drain");
        queue.async([&] { gate.wait(); });
        for (int i = 0; i < 100; ++i) {
            queue.async([&] { ++ran; });
        }
        gate.count_down();
    }
    EXPECT_EQ(ran.load(), 100);
}

TEST(DispatchQueue, TheLastCopyMayGoOnTheQueueItself)
{
    std::optional<DispatchQueue> queue(std::in_place, "test.self");
    auto holder = std::make_shared<std::optional<DispatchQueue>>(*queue);
    auto gate = std::make_shared<std::latch>(1);
    auto laterItemRan = std::make_shared<std::promise<void>>();
    auto ran = laterItemRan->get_future();
    queue->async([gate] { gate->wait(); });
    queue->async([holder] { holder->reset(); });
    queue->async([laterItemRan] { laterItemRan->set_value(); });
    queue.reset();
    gate->count_down();
    // Joining its own thread would have stopped the process; the later item still runs.
    ran.get();
}
