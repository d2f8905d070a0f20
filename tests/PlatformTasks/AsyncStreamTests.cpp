#include "Platform/Tasks/AsyncStream.hpp"
#include "Platform/Tasks/Executor.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace Concurrency;

namespace {

template <class T>
Task<std::vector<T>> drain(AsyncStream<T> stream) {
    std::vector<T> elements;
    for (;;) {
        auto element = co_await stream.next();
        if (!element) break;
        elements.push_back(std::move(*element));
    }
    co_return elements;
}

TEST(AsyncStream, BuffersInOrderAndEndsAfterFinish) {
    auto [stream, producer] = AsyncStream<int>::make();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(producer.yield(i));
    producer.finish();
    EXPECT_FALSE(producer.yield(99)); // dropped
    EXPECT_EQ(blockOn(drain(stream)), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(blockOn(stream.next()).has_value()); // stays ended
}

TEST(AsyncStream, FinishesWhenTheLastProducerHandleGoes) {
    auto [stream, producer] = AsyncStream<std::unique_ptr<int>>::make();
    {
        auto copy = producer;
        copy.yield(std::make_unique<int>(1));
        auto consumed = std::move(producer); // moved, still one live handle
        consumed.yield(std::make_unique<int>(2));
    }
    auto elements = blockOn(drain(stream));
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(*elements[0], 1);
    EXPECT_EQ(*elements[1], 2);
}

TEST(AsyncStream, WaitingConsumerIsResumedByProducersOnOtherThreads) {
    auto [stream, producer] = AsyncStream<int>::make();
    auto consumer = spawn([stream] { return drain(stream); });
    waitForIdle(); // the consumer is parked on the empty stream
    EXPECT_FALSE(consumer.isFinished());

    constexpr int perThread = 500;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([producer, t] {
            for (int i = 0; i < perThread; ++i) producer.yield(t * perThread + i);
        });
    }
    for (auto& thread : producers) thread.join();
    producer.finish();

    auto elements = blockOn(consumer.value());
    ASSERT_EQ(elements.size(), 4u * perThread);
    // Each producer's elements keep their order.
    std::vector<int> last(4, -1);
    for (int element : elements) {
        int t = element / perThread;
        EXPECT_GT(element, last[t]);
        last[t] = element;
    }
}

TEST(AsyncStream, FinishWakesAWaitingConsumer) {
    auto [stream, producer] = AsyncStream<int>::make();
    auto consumer = spawn([stream] { return stream.next(); });
    waitForIdle();
    EXPECT_FALSE(consumer.isFinished());
    producer.finish();
    EXPECT_FALSE(blockOn(consumer.value()).has_value());
}

} // namespace
