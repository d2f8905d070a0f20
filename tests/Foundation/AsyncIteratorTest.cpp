/*
 * Tests SendableAsyncIterator, which wraps an iterator whose next() is a Task of an optional
 * element. Counting is such an iterator: it yields 1..count, and through shared atomics it counts
 * its calls and the most callers inside next() at once. It truly suspends midway, so callers that
 * were not serialised would overlap. take pulls a fixed number of results, ends included. The
 * tests check that the wrapper stops asking after the first end, that a failure passes through
 * without ending, and that copies of the wrapper share one iterator and call it one at a time.
 */
#include "Foundation/Concurrency/AsyncIterator.hpp"

#include "tests/Foundation/ConcurrencyTestSupport.hpp"

#include "Platform/Tasks/TaskHandle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace CVFoundationTests {
namespace {

using Concurrency::Task;
using CVFoundation::SendableAsyncIterator;

// Yields 1..count, then its end; counts its calls and how many run at once. The failure at
// `failAtCall` (if any) happens once, before that call yields anything.
struct Counting {
    // Held by a shared_ptr so that the test can read the counters after Counting has been moved
    // into the wrapper.
    struct Shared {
        std::atomic<int> calls{0};
        std::atomic<int> inside{0};
        std::atomic<int> mostInside{0};
    };

    int count;
    std::shared_ptr<Shared> shared;
    // 0 never matches, because call numbers start at 1.
    int failAtCall = 0;
    int produced = 0;

    Task<std::optional<int>> next()
    {
        const int call = ++shared->calls;
        const int now = ++shared->inside;
        // Raises mostInside to now if now is larger; a failed compare_exchange_weak reloads seen,
        // and the loop stops once the stored most is at least now.
        int seen = shared->mostInside.load();
        while (now > seen && !shared->mostInside.compare_exchange_weak(seen, now)) {
        }
        // A real suspension inside the iterator, so that unserialised callers would overlap.
        auto elsewhere = Concurrency::spawn(nothing);
        co_await elsewhere.value();
        // Leaves before the failure check, so a throwing call does not leave the count raised.
        --shared->inside;
        // Checked before the end and before produced changes, so the failing call yields nothing
        // and the next call yields the same element.
        if (call == failAtCall) {
            throw std::runtime_error("iterator failed");
        }
        if (produced == count) {
            co_return std::nullopt;
        }
        co_return ++produced;
    }

    static Task<void> nothing() { co_return; }
};

Task<std::vector<std::optional<int>>> take(SendableAsyncIterator<int> iterator, int times)
{
    std::vector<std::optional<int>> taken;
    for (int call = 0; call < times; ++call) {
        // Each call is counted, ends too, so the vector records how many ends the wrapper gave
        // out.
        auto element = co_await iterator.next();
        taken.push_back(element);
    }
    co_return taken;
}

TEST(SendableAsyncIterator, StaysFinishedAfterTheFirstEndWithoutAskingTheIteratorAgain)
{
    auto shared = std::make_shared<Counting::Shared>();
    SendableAsyncIterator<int> iterator(Counting{2, shared});
    const auto taken = Concurrency::blockOn(take(iterator, 5));
    // With count 2 the results are 1, 2, end, end, end, but calls is 3: the last two ends come
    // from the wrapper alone.
    EXPECT_EQ(taken, (std::vector<std::optional<int>>{1, 2, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(shared->calls.load(), 3);
}

TEST(SendableAsyncIterator, FailurePassesOnAndLeavesTheIteratorUnfinished)
{
    auto shared = std::make_shared<Counting::Shared>();
    SendableAsyncIterator<int> iterator(Counting{1, shared, 1});
    EXPECT_THROW(Concurrency::blockOn(take(iterator, 1)), std::runtime_error);
    // With failAtCall 1, call 1 throws; call 2 still yields 1, and call 3 ends.
    EXPECT_EQ(Concurrency::blockOn(take(iterator, 2)), (std::vector<std::optional<int>>{1, std::nullopt}));
}

TEST(SendableAsyncIterator, SerialisesCallersFromManyTasksAndHandsOutEachElementOnce)
{
    constexpr int elements = 60;
    // Each caller asks 60 / 8 + 1 = 8 times, 64 requests in all, so 4 of them get an end.
    constexpr int callers = 8;
    auto shared = std::make_shared<Counting::Shared>();
    SendableAsyncIterator<int> iterator(Counting{elements, shared});
    std::vector<Concurrency::TaskHandle<std::vector<std::optional<int>>>> tasks;
    for (int caller = 0; caller < callers; ++caller) {
        // Copies share one wrapped iterator.
        tasks.push_back(Concurrency::spawn([iterator] { return take(iterator, elements / callers + 1); }));
    }
    std::vector<int> seen;
    int ends = 0;
    for (auto& task : tasks) {
        for (const auto& element : join(task)) {
            if (element) {
                seen.push_back(*element);
            } else {
                ++ends;
            }
        }
    }
    std::sort(seen.begin(), seen.end());
    std::vector<int> expected(elements);
    for (int index = 0; index < elements; ++index) {
        expected[index] = index + 1;
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(ends, callers * (elements / callers + 1) - elements);
    // A most of 1 shows that no two calls into the iterator overlapped.
    EXPECT_EQ(shared->mostInside.load(), 1);
    // 60 elements plus one end reach the iterator; the other 3 ends come from the finished
    // wrapper.
    EXPECT_EQ(shared->calls.load(), elements + 1);
}

} // namespace
} // namespace CVFoundationTests
