#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "Platform/Tasks/Executor.hpp"

#include "tests/PlatformTasks/Gate.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using namespace Concurrency;

namespace {

struct TestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Task<int> constant(int value) { co_return value; }

Task<int> failing(std::string message) {
    throw TestError(message);
    co_return 0;
}

Task<int> addNested(int depth) {
    if (depth == 0) co_return 0;
    auto below = co_await addNested(depth - 1);
    co_return below + 1;
}

Task<long> sumOfManyAwaits(int count) {
    long sum = 0;
    for (int i = 0; i < count; ++i) sum += co_await constant(1);
    co_return sum;
}

Task<std::string> catchFailure() {
    try {
        co_await failing("inner");
    } catch (const TestError& error) {
        co_return std::string("caught ") + error.what();
    }
    co_return "not thrown";
}

Task<std::unique_ptr<int>> moveOnly(int value) { co_return std::make_unique<int>(value); }

TEST(Task, ReturnsValuesThroughNestedAwaits) {
    EXPECT_EQ(blockOn(constant(42)), 42);
    EXPECT_EQ(blockOn(addNested(50)), 50);
    EXPECT_EQ(*blockOn(moveOnly(9)), 9);
}

TEST(Task, SynchronousCompletionsDoNotGrowTheStack) {
    // Each awaited task ends without suspending; symmetric transfer keeps the stack flat.
    EXPECT_EQ(blockOn(sumOfManyAwaits(1'000'000)), 1'000'000);
}

TEST(Task, ExceptionsPropagateToTheAwaiter) {
    EXPECT_EQ(blockOn(catchFailure()), "caught inner");
    EXPECT_THROW(blockOn(failing("outer")), TestError);
}

TEST(Task, IsLazyUntilAwaited) {
    bool started = false;
    auto make = [&started]() -> Task<void> {
        started = true;
        co_return;
    };
    {
        auto task = make();
        EXPECT_FALSE(started);
    } // destroyed without running
    EXPECT_FALSE(started);
    blockOn(make());
    EXPECT_TRUE(started);
}

TEST(Spawn, StartsAtOnceAndDeliversTheValueToEveryAwaiter) {
    TasksTesting::Gate gate;
    auto handle = spawn([&gate]() -> Task<int> {
        co_await gate.pass();
        co_return 7;
    });
    gate.waitForArrivals(1); // started without anyone awaiting it
    EXPECT_FALSE(handle.isFinished());
    auto copy = handle;
    gate.open();
    EXPECT_EQ(blockOn(handle.value()), 7);
    EXPECT_EQ(blockOn(copy.value()), 7);
    EXPECT_TRUE(handle.isFinished());
}

TEST(Spawn, RethrowsTheTaskErrorToEveryAwaiter) {
    auto handle = spawn([] { return failing("spawned"); });
    EXPECT_THROW(blockOn(handle.value()), TestError);
    EXPECT_THROW(blockOn(handle.value()), TestError);
}

TEST(Spawn, RunsOnThePoolNotOnTheSpawningThread) {
    auto handle = spawn([]() -> Task<bool> { co_return sharedPool()->isCurrent(); });
    EXPECT_TRUE(blockOn(handle.value()));
    EXPECT_FALSE(sharedPool()->isCurrent());
}

TEST(Spawn, ManyTasksAllFinish) {
    constexpr int count = 2000;
    std::vector<TaskHandle<int>> handles;
    for (int i = 0; i < count; ++i) handles.push_back(spawn([i] { return constant(i); }));
    auto sum = blockOn([](std::vector<TaskHandle<int>> all) -> Task<long> {
        long total = 0;
        for (auto& handle : all) total += co_await handle.value();
        co_return total;
    }(handles));
    EXPECT_EQ(sum, long(count) * (count - 1) / 2);
}

TEST(WaitForIdle, ReturnsOnlyAfterPostedWorkRan) {
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) sharedPool()->post([&ran] { ran.fetch_add(1); });
    waitForIdle();
    EXPECT_EQ(ran.load(), 100);
}

TEST(TaskDeathTest, BlockOnFromAPoolThreadIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sharedPool()->post([] { blockOn(constant(1)); });
            waitForIdle();
        },
        "blockOn called on a task pool thread");
}

} // namespace
