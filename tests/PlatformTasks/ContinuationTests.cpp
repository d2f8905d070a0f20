/*
 * Tests withContinuation, which suspends a task and hands a Continuation to a body that later
 * resumes it with a value, an exception or nothing. The continuation may be resumed from a foreign
 * thread, inside the body itself, or by another thread racing with the suspension, and the task
 * gets its result in each case. The Parked helper passes the continuation to the test through a
 * promise and records which thread the task continued on. Death tests check that a second resume
 * and a suspension outside any task end the process with a message.
 */
#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Executor.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

using namespace Concurrency;

namespace {

struct TestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Hands the continuation to the test thread and reports the thread the task went on on.
struct Parked {
    std::promise<Continuation<std::string>> continuation;
    // Written by the task after it resumes and read by the test only after blockOn has returned.
    std::thread::id resumedOn;
};

Task<std::string> parkAndRecord(Parked* parked) {
    // The body only publishes the continuation; the task stays parked until the test resumes it.
    auto wait = withContinuation<std::string>(
        [parked](Continuation<std::string> continuation) { parked->continuation.set_value(continuation); });
    auto value = co_await wait;
    parked->resumedOn = std::this_thread::get_id();
    co_return value;
}

TEST(Continuation, ResumeFromAForeignThreadOnlySchedulesTheTask) {
    Parked parked;
    auto handle = spawn([&parked] { return parkAndRecord(&parked); });
    auto continuation = parked.continuation.get_future().get();

    std::mutex lock;
    std::thread::id resumer;
    // This thread is joined before the result is awaited, so resume must return without running
    // the task inline, or the task would run under the held lock.
    std::thread([&] {
        resumer = std::this_thread::get_id();
        // Under a lock the task would need if it ran here, which is how callers use it.
        std::lock_guard held(lock);
        continuation.resume("hello");
    }).join();

    EXPECT_EQ(blockOn(handle.value()), "hello");
    // The task continued on a thread other than the resumer, so resume only scheduled it.
    EXPECT_NE(parked.resumedOn, resumer);
}

struct ResumeCase {
    const char* name;
    // Each case resumes through one of the three forms; throws says whether the task should fail
    // with TestError.
    void (*resume)(const Continuation<std::string>&);
    bool throws;
};

void PrintTo(const ResumeCase& c, std::ostream* stream) { *stream << c.name; }

class ContinuationResumeForms : public testing::TestWithParam<ResumeCase> {};

TEST_P(ContinuationResumeForms, DeliverValueOrError) {
    Parked parked;
    auto handle = spawn([&parked] { return parkAndRecord(&parked); });
    GetParam().resume(parked.continuation.get_future().get());
    if (GetParam().throws) {
        EXPECT_THROW(blockOn(handle.value()), TestError);
    } else {
        EXPECT_EQ(blockOn(handle.value()), "value");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ContinuationResumeForms,
    testing::Values(
        ResumeCase{"Value", [](const Continuation<std::string>& c) { c.resume(std::string("value")); }, false},
        ResumeCase{"ExceptionPtr",
                   [](const Continuation<std::string>& c) { c.resume(std::make_exception_ptr(TestError("e"))); },
                   true},
        ResumeCase{"Throwing", [](const Continuation<std::string>& c) { c.resumeThrowing(TestError("e")); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

Task<int> resumeInsideBody() {
    // Resuming inside the body, before the suspension has finished, still delivers 3, so the task
    // returns 4.
    auto wait = withContinuation<int>([](Continuation<int> continuation) { continuation.resume(3); });
    auto value = co_await wait;
    co_return value + 1;
}

// A thread that resumes the continuations handed to it as soon as it gets them, racing with the
// end of the suspension that handed them over.
class Resumer {
public:
    // The thread starts in the constructor and uses the other members, which are constructed first
    // because thread_ is declared last.
    Resumer() : thread_([this] { run(); }) {}
    // stopping_ is set under the lock so run() cannot miss it between checking the predicate and
    // waiting.
    ~Resumer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void hand(Continuation<void> continuation) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(continuation));
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Reached only when stopping with an empty queue; queued continuations are still
            // resumed after stopping_ is set.
            if (queue_.empty()) return;
            auto next = std::move(queue_.front());
            queue_.pop_front();
            // The lock is released around resume so hand() calls from parked tasks are not blocked
            // meanwhile.
            lock.unlock();
            next.resume();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Continuation<void>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

Task<int> parkOnResumerRepeatedly(Resumer* resumer, int times) {
    int resumed = 0;
    for (int i = 0; i < times; ++i) {
        // Each round hands a fresh continuation to the resumer thread, which may resume it before
        // the body returns, so 1000 rounds repeat that race.
        auto wait = withContinuation<void>([resumer](Continuation<void> continuation) { resumer->hand(continuation); });
        co_await wait;
        ++resumed;
    }
    co_return resumed;
}

TEST(Continuation, ResumedWithinTheBodyOrRacingWithTheSuspension) {
    EXPECT_EQ(blockOn(resumeInsideBody()), 4);
    Resumer resumer;
    EXPECT_EQ(blockOn(parkOnResumerRepeatedly(&resumer, 1000)), 1000);
}

Task<int> bodyThrows() {
    // The body throws instead of keeping the continuation, and the task fails with that exception.
    auto wait = withContinuation<int>([](Continuation<int>) { throw TestError("body"); });
    auto value = co_await wait;
    co_return value;
}

TEST(Continuation, BodyErrorBecomesTheTasksError) { EXPECT_THROW(blockOn(bodyThrows()), TestError); }

Task<void> resumeTwice() {
    auto wait = withContinuation<void>([](Continuation<void> continuation) {
        continuation.resume();
        // The second resume of the same continuation is the one the death test expects to abort.
        continuation.resume();
    });
    co_await wait;
}

TEST(ContinuationDeathTest, ResumingTwiceIsFatal) {
    // The threadsafe style re-runs the test binary for the death check instead of forking a
    // process with pool threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(blockOn(resumeTwice()), "Continuation resumed twice");
}

TEST(ContinuationDeathTest, SuspendingOutsideATaskIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A coroutine driven by hand, not by the runtime, has no task to suspend.
    EXPECT_DEATH(
        {
            auto task = withContinuation<void>([](Continuation<void>) {});
            struct Driver {
                // Wraps the inner task so its awaiter can be driven by hand with a no-op handle,
                // leaving no current task when withContinuation suspends.
                static Task<void> run(Task<void> inner) { co_await inner; }
            };
            auto outer = Driver::run(std::move(task));
            auto awaiter = std::move(outer).operator co_await();
            awaiter.await_suspend(std::noop_coroutine());
        },
        "withContinuation used outside a task");
}

} // namespace
