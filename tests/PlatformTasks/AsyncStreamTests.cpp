/*
 * Exercises AsyncStream, a buffered channel with a consumer-side stream and copyable producer
 * handles, by feeding it from test threads and draining it with blockOn. The drain helper pulls
 * next() until it gets an empty optional, so a test can compare the whole sequence a finished
 * stream delivered. A stream ends on an explicit finish() or when its last producer handle is
 * gone, and a waiting consumer is woken in both cases. The parameterized cases cover the
 * NewestElements limit, which drops the oldest buffered elements to stay within an element count
 * and a total cost.
 */
#include "Platform/Tasks/AsyncStream.hpp"
#include "Platform/Tasks/Executor.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Concurrency;

namespace {

// Takes the stream by value and returns only after next() yields an empty optional, so it finishes
// once the stream has ended and its buffered elements have all been taken.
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
    // The element yielded after finish() is absent from the drained sequence, and the five earlier
    // ones arrive in yield order.
    EXPECT_EQ(blockOn(drain(stream)), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(blockOn(stream.next()).has_value()); // stays ended
}

TEST(AsyncStream, FinishesWhenTheLastProducerHandleGoes) {
    // Move-only elements show that yield and next move values through the buffer.
    auto [stream, producer] = AsyncStream<std::unique_ptr<int>>::make();
    {
        // The copy and the moved-to handle are the only live producers, so when both leave this
        // scope the stream ends and the drain below returns instead of waiting forever.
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
    // The consumer is still unfinished, so an empty stream suspends next() instead of ending it.
    EXPECT_FALSE(consumer.isFinished());

    constexpr int perThread = 500;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        // Each thread captures its own copy of the producer; the original handle stays alive, so
        // the stream cannot end until finish() below.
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
        // Elements are numbered t * perThread + i, so integer division recovers the thread: 1234 /
        // 500 is 2, thread 2's element 234. Interleaving across threads is free; only each
        // thread's own order is checked.
        int t = element / perThread;
        EXPECT_GT(element, last[t]);
        last[t] = element;
    }
}

TEST(AsyncStream, FinishWakesAWaitingConsumer) {
    auto [stream, producer] = AsyncStream<int>::make();
    // The spawned task awaits next() directly, so finish() must resume it with an empty optional.
    auto consumer = spawn([stream] { return stream.next(); });
    waitForIdle();
    EXPECT_FALSE(consumer.isFinished());
    producer.finish();
    EXPECT_FALSE(blockOn(consumer.value()).has_value());
}

// Elements of the limited streams below: a label and what the element costs.
using Costed = std::pair<char, std::size_t>;

// At most 3 elements and 10 of cost.
std::pair<AsyncStream<Costed>, AsyncStream<Costed>::Continuation> limitedStream() {
    // The cost function reads the pair's second member, so {3, 10, ...} allows three elements
    // whose costs sum to at most 10.
    return AsyncStream<Costed>::make(NewestElements<Costed>{3, 10, [](const Costed& element) { return element.second; }});
}

std::string labels(const std::vector<Costed>& elements) {
    std::string text;
    for (const auto& element : elements) text += element.first;
    return text;
}

struct LimitCase {
    const char* name;
    std::vector<Costed> yielded;
    std::string taken; // 'y' where the yield buffered the element, 'n' where it dropped it
    std::string kept;  // the labels the consumer then gets, in order
};

void PrintTo(const LimitCase& c, std::ostream* stream) { *stream << c.name; }

class AsyncStreamLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(AsyncStreamLimit, KeepsTheNewestElementsWithinTheLimit) {
    const auto& c = GetParam();
    auto [stream, producer] = limitedStream();
    std::string taken;
    for (const auto& element : c.yielded) taken += producer.yield(element) ? 'y' : 'n';
    producer.finish();
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(labels(blockOn(drain(stream))), c.kept);
}

// Worked case OverTheBudget: a and b cost 8, c brings it to 10, d adds 5 for 15, so a and then b
// are pushed out, leaving c and d at 7. In the last case b costs 11, more than the whole budget,
// so its yield returns false and a stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, AsyncStreamLimit,
    testing::Values(LimitCase{"WithinTheLimit", {{'a', 3}, {'b', 3}, {'c', 4}}, "yyy", "abc"},
                    LimitCase{"OneTooManyPushesTheOldestOut", {{'a', 0}, {'b', 0}, {'c', 0}, {'d', 0}, {'e', 0}}, "yyyyy", "cde"},
                    LimitCase{"OverTheBudgetPushesOutUntilItFits", {{'a', 4}, {'b', 4}, {'c', 2}, {'d', 5}}, "yyyy", "cd"},
                    LimitCase{"TheWholeBudgetIsOneElement", {{'a', 1}, {'b', 10}}, "yy", "b"},
                    LimitCase{"BeyondTheBudgetAloneIsDroppedAndTheRestStays", {{'a', 2}, {'b', 11}, {'c', 3}}, "yny", "ac"}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// a and b fill the budget of 10 exactly; taking a frees 5, so c fits without pushing b out, and d
// costs nothing and is the third element the count allows.
TEST(AsyncStream, ATakenElementGivesBackItsRoom) {
    auto [stream, producer] = limitedStream();
    EXPECT_TRUE(producer.yield({'a', 5}));
    EXPECT_TRUE(producer.yield({'b', 5}));
    const auto first = blockOn(stream.next());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->first, 'a');
    EXPECT_TRUE(producer.yield({'c', 5}));
    EXPECT_TRUE(producer.yield({'d', 0}));
    producer.finish();
    EXPECT_EQ(labels(blockOn(drain(stream))), "bcd");
}

} // namespace
