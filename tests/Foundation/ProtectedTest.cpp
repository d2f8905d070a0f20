/*
 * Tests Protected, which keeps a value behind a lock that withLock takes around an operation,
 * returning the operation's result. The tests check const access, that an exception releases the
 * lock while keeping the changes made before it, that unwrap moves the value out, and that any use
 * after unwrap stops the process with a fixed message.
 */
#include "Foundation/Concurrency/Protected.hpp"

#include "tests/Foundation/ConcurrencyTestSupport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace CVFoundationTests {
namespace {

using CVFoundation::Protected;

TEST(Protected, WithLockChangesTheValueInPlaceAndReturnsTheOperationsResult)
{
    Protected<std::vector<int>> numbers(std::vector<int>{1, 2});
    const auto size = numbers.withLock([](std::vector<int>& value) {
        value.push_back(3);
        return value.size();
    });
    EXPECT_EQ(size, 3U);
    // A const Protected still allows withLock, with a const view of the value.
    const auto& readOnly = numbers;
    EXPECT_EQ(readOnly.withLock([](const std::vector<int>& value) { return value; }), (std::vector<int>{1, 2, 3}));
}

TEST(Protected, FailingOperationPassesItsErrorOnReleasesTheLockAndKeepsItsChanges)
{
    Protected<std::string> text(std::string("a"));
    EXPECT_THROW(text.withLock([](std::string& value) {
        value += "b";
        throw std::runtime_error("failed");
    }),
                 std::runtime_error);
    // Taking the lock again on this thread would never return if the failure had kept it.
    EXPECT_EQ(text.withLock([](std::string& value) { return value; }), "ab");
}

// The value is moved in and out without a copy: unwrap hands back the same allocation, with the
// change made under the lock.
TEST(Protected, HoldsMoveOnlyValuesAndUnwrapMovesThemOut)
{
    auto owned = std::make_unique<int>(7);
    const int* address = owned.get();
    Protected<std::unique_ptr<int>> guarded(std::move(owned));
    guarded.withLock([](std::unique_ptr<int>& value) { *value += 1; });
    auto taken = guarded.unwrap();
    EXPECT_EQ(taken.get(), address);
    EXPECT_EQ(*taken, 8);
}

TEST(Protected, ExcludesConcurrentAccessFromManyThreads)
{
    // A plain counter: a missed exclusion loses increments (and ThreadSanitizer reports it).
    Protected<long> counter(0L);
    // 8 threads × 20000 increments must total exactly 160000.
    constexpr int threadCount = 8;
    constexpr int incrementsPerThread = 20000;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < threadCount; ++thread) {
        threads.emplace_back([&counter] {
            for (int step = 0; step < incrementsPerThread; ++step) {
                counter.withLock([](long& value) { ++value; });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // unwrap runs after every thread has joined, so no withLock can still be running.
    EXPECT_EQ(counter.unwrap(), long{threadCount} * incrementsPerThread);
}

using ProtectedDeathTest = ConcurrencyDeathTest;

// Both a withLock and a second unwrap after unwrap must stop the process, and the death message
// must contain the fixed text.
TEST_F(ProtectedDeathTest, UseAfterUnwrapStopsTheProcess)
{
    EXPECT_DEATH(
        {
            Protected<int> value(1);
            static_cast<void>(value.unwrap());
            value.withLock([](int& inner) { ++inner; });
        },
        "Protected value has been unwrapped");
    EXPECT_DEATH(
        {
            Protected<int> value(1);
            static_cast<void>(value.unwrap());
            static_cast<void>(value.unwrap());
        },
        "Protected value has been unwrapped");
}

} // namespace
} // namespace CVFoundationTests
