/*
 * Checks the task clocks against the Linux kernel clocks, the arithmetic of their instants and of
 * DispatchTime, and how sleep behaves on ContinuousClock and UptimeClock. Reading a kernel clock
 * just before and just after a library clock brackets its value, which shows which kernel clock it
 * follows without depending on exact timing. The sleep tests cover reaching a deadline, deadlines
 * already past, and cancellation during a long sleep and before a sleep starts.
 */
#include "Platform/Tasks/Cancellation.hpp"
#include "Platform/Tasks/Clock.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include "tests/PlatformTasks/Gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <ostream>
#include <time.h>

using namespace Concurrency;
using namespace std::chrono_literals;

namespace {

// Joins the timespec's whole seconds and nanosecond part into one duration comparable with the
// library clocks' sinceOrigin.
std::chrono::nanoseconds kernelClock(clockid_t id) {
    timespec now{};
    clock_gettime(id, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(Clocks, ReadTheirKernelClocks) {
    // Boot time includes suspended time, so it is never behind the monotonic clock.
    auto monotonicBefore = kernelClock(CLOCK_MONOTONIC);
    // UptimeClock and DispatchTime are read in order between the two monotonic readings, so each
    // check compares a reading with the one taken just before or after it.
    auto uptime = UptimeClock().now().sinceOrigin;
    auto dispatch = DispatchTime::now().uptimeNanoseconds;
    auto monotonicAfter = kernelClock(CLOCK_MONOTONIC);
    EXPECT_LE(monotonicBefore, uptime);
    EXPECT_LE(uptime.count(), std::int64_t(dispatch));
    EXPECT_LE(std::int64_t(dispatch), monotonicAfter.count());

    auto bootBefore = kernelClock(CLOCK_BOOTTIME);
    auto continuous = ContinuousClock().now().sinceOrigin;
    EXPECT_LE(bootBefore, continuous);
    EXPECT_LE(continuous, kernelClock(CLOCK_BOOTTIME));
    // continuous was read after monotonicAfter, and boot time never trails the monotonic clock, so
    // it cannot be smaller.
    EXPECT_GE(continuous, monotonicAfter);
}

TEST(Clocks, InstantArithmetic) {
    ContinuousClock::Instant start{100ns};
    EXPECT_EQ((start + 5s) - start, 5s);
    EXPECT_EQ((start - 50ns).sinceOrigin, 50ns);
    EXPECT_LT(start, start + 1ns);
    // DispatchTime{5} is 5 nanoseconds of uptime, so its instant equals UptimeClock's 5ns instant.
    EXPECT_EQ(DispatchTime{5}.instant(), UptimeClock::Instant{5ns});
}

struct DispatchCase {
    const char* name;
    std::uint64_t start;
    std::chrono::nanoseconds step;
    std::uint64_t expected;
};

void PrintTo(const DispatchCase& c, std::ostream* stream) { *stream << c.name; }

class DispatchTimeAddition : public testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTimeAddition, SaturatesInsteadOfWrapping) {
    // Adding a signed step to the unsigned nanosecond count clamps at 0 and at the uint64 maximum.
    EXPECT_EQ((DispatchTime{GetParam().start} + GetParam().step).uptimeNanoseconds, GetParam().expected);
}

constexpr auto maxTime = std::numeric_limits<std::uint64_t>::max();
// Traced: 10 plus -4 gives 6, 10 plus -11 would go below zero and stops at 0, maxTime - 1 plus 5
// stops at maxTime. The largest step from 0 gives exactly the signed maximum, which fits in uint64
// unclamped.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchTimeAddition,
    testing::Values(DispatchCase{"Forward", 10, 5ns, 15}, DispatchCase{"Backward", 10, -4ns, 6},
                    DispatchCase{"BackwardPastZeroStopsAtZero", 10, -11ns, 0},
                    DispatchCase{"ForwardPastTheEndStopsAtTheEnd", maxTime - 1, 5ns, maxTime},
                    DispatchCase{"MostNegativeStep", 1, std::chrono::nanoseconds::min(), 0},
                    DispatchCase{"LargestStep", 0, std::chrono::nanoseconds::max(),
                                 std::uint64_t(std::chrono::nanoseconds::max().count())}),
    [](const auto& info) { return std::string(info.param.name); });

template <class C>
Task<bool> sleepBriefly(C clock) {
    auto deadline = clock.now() + 2ms;
    co_await clock.sleep(deadline);
    co_return clock.now() >= deadline;
}

TEST(Sleep, EndsAtTheDeadlineOnBothClocks) {
    EXPECT_TRUE(blockOn(sleepBriefly(ContinuousClock())));
    EXPECT_TRUE(blockOn(sleepBriefly(UptimeClock())));
    EXPECT_NO_THROW(blockOn(ContinuousClock().sleep(1ms)));
}

TEST(Sleep, DeadlineInThePastEndsAtOnce) {
    ContinuousClock clock;
    EXPECT_NO_THROW(blockOn(clock.sleep(clock.now() - 1s)));
    // An instant at the clock's origin is as far in the past as a deadline can be.
    EXPECT_NO_THROW(blockOn(clock.sleep(ContinuousClock::Instant{0ns})));
}

TEST(Sleep, CancellationCutsALongSleepShort) {
    TasksTesting::Gate entering;
    auto handle = spawn([&entering]() -> Task<void> {
        co_await entering.pass();
        co_await ContinuousClock().sleep(1h);
    });
    entering.waitForArrivals(1);
    entering.open();
    handle.cancel(); // before or during the sleep: either way it ends now
    EXPECT_THROW(blockOn(handle.value()), CancellationError);
}

// Turns a CancellationError from the wrapped sleep into 1 and a normal end into 0, so one task can
// count several sleeps without stopping at the first throw.
Task<int> countCancelled(Task<void> sleep) {
    try {
        co_await sleep;
    } catch (const CancellationError&) {
        co_return 1;
    }
    co_return 0;
}

TEST(Sleep, AlreadyCancelledTaskThrowsAtOnce) {
    TasksTesting::Gate gate;
    auto handle = spawn([&gate]() -> Task<int> {
        co_await gate.pass();
        // The task was cancelled before any sleep began, so all three throw, even the one whose
        // deadline is already past, giving 3.
        auto continuous = co_await countCancelled(ContinuousClock().sleep(1h));
        auto uptime = co_await countCancelled(UptimeClock().sleep(UptimeClock().now() + 1h));
        auto past = co_await countCancelled(ContinuousClock().sleep(ContinuousClock::Instant{0ns}));
        co_return continuous + uptime + past;
    });
    gate.waitForArrivals(1);
    handle.cancel();
    gate.open();
    EXPECT_EQ(blockOn(handle.value()), 3);
}

TEST(Sleep, CancellingSleepersOfAFarDeadlineLeavesNothingBehind) {
    std::vector<TaskHandle<void>> handles;
    for (int i = 0; i < 100; ++i) {
        // A year-long deadline means only cancellation can end these sleeps during the test.
        handles.push_back(spawn([] { return ContinuousClock().sleep(std::chrono::hours(24 * 365)); }));
    }
    for (auto& handle : handles) handle.cancel();
    for (auto& handle : handles) EXPECT_THROW(blockOn(handle.value()), CancellationError);
}

} // namespace
