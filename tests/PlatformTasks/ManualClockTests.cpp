/*
 * Tests ManualClock, whose time moves only when advance is called and whose copies share that time
 * and its sleepers. Sleepers are spawned tasks that log their name on waking, so a test can see
 * which deadlines an advance released, while waitForSleepers and sleeperCount show how many tasks
 * are parked. Cases cover advancing past some deadlines but not others, deadlines already reached,
 * and cancellation while parked and before the sleep begins.
 */
#include "Platform/Tasks/Cancellation.hpp"
#include "Platform/Tasks/Executor.hpp"
#include "Platform/Tasks/ManualClock.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include "tests/PlatformTasks/Gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

using namespace Concurrency;
using namespace std::chrono_literals;

namespace {

// Sleeps until `at` and records its name when it wakes.
struct WakeLog {
    // Guards woken, since sleepers wake on pool threads and may add at the same time.
    std::mutex mutex;
    std::vector<int> woken;

    void add(int name) {
        std::lock_guard lock(mutex);
        woken.push_back(name);
    }
    // Returns a copy taken under the lock, so the test can inspect it while tasks may still add.
    std::vector<int> snapshot() {
        std::lock_guard lock(mutex);
        return woken;
    }
};

// The clock copy shares time with the test's clock, so advancing the original wakes this sleep.
TaskHandle<void> sleeper(ManualClock clock, ManualClock::Instant at, int name, WakeLog* log) {
    return spawn([clock, at, name, log]() -> Task<void> {
        co_await clock.sleep(at);
        log->add(name);
    });
}

TEST(ManualClock, TimeMovesOnlyByAdvanceAndNeverBack) {
    ManualClock clock;
    auto copy = clock;
    EXPECT_EQ(clock.now(), ManualClock::Instant{});
    clock.advance(5s);
    EXPECT_EQ(copy.now(), ManualClock::Instant{5s});
    // Advancing to an instant before now leaves the time at 5s.
    copy.advance(ManualClock::Instant{2s});
    EXPECT_EQ(clock.now(), ManualClock::Instant{5s});
    copy.advance(ManualClock::Instant{9s});
    EXPECT_EQ(clock.now(), ManualClock::Instant{9s});
}

TEST(ManualClock, AdvanceWakesExactlyTheSleepersThatAreDue) {
    ManualClock clock;
    WakeLog log;
    std::vector<TaskHandle<void>> handles{sleeper(clock, ManualClock::Instant{3s}, 3, &log),
                                          sleeper(clock, ManualClock::Instant{1s}, 1, &log),
                                          sleeper(clock, ManualClock::Instant{2s}, 2, &log)};
    // All three tasks must be parked before the advances, or a late one would miss them.
    clock.waitForSleepers(3);

    clock.advance(500ms);
    waitForIdle();
    EXPECT_TRUE(log.snapshot().empty());
    EXPECT_EQ(clock.sleeperCount(), 3u);

    clock.advance(ManualClock::Instant{2s}); // reaching a deadline exactly wakes it
    blockOn(handles[1].value());
    blockOn(handles[2].value());
    waitForIdle();
    EXPECT_EQ(clock.sleeperCount(), 1u);
    EXPECT_FALSE(handles[0].isFinished());

    clock.advance(1h);
    blockOn(handles[0].value());
    auto woken = log.snapshot();
    // Sleepers 1 and 2 woke on the same advance in either order, so only those two entries are
    // sorted; 3 woke later and stays last.
    std::sort(woken.begin(), woken.begin() + 2);
    EXPECT_EQ(woken, (std::vector<int>{1, 2, 3}));
}

TEST(ManualClock, ReachedDeadlineEndsTheSleepWithoutParking) {
    ManualClock clock;
    clock.advance(10s);
    blockOn(clock.sleep(ManualClock::Instant{10s}));
    // Both deadlines are at or before the current 10s, so neither sleep parks.
    blockOn(clock.sleep(ManualClock::Instant{1s}));
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST(ManualClock, CancellationEndsTheSleepAndUnparksIt) {
    ManualClock clock;
    WakeLog log;
    auto handle = sleeper(clock, ManualClock::Instant{1s}, 1, &log);
    clock.waitForSleepers(1);
    handle.cancel();
    EXPECT_THROW(blockOn(handle.value()), CancellationError);
    EXPECT_EQ(clock.sleeperCount(), 0u);
    clock.advance(2s);
    waitForIdle();
    EXPECT_TRUE(log.snapshot().empty());
}

TEST(ManualClock, AlreadyCancelledTaskThrowsWithoutParking) {
    ManualClock clock;
    TasksTesting::Gate gate;
    auto handle = spawn([clock, &gate]() -> Task<void> {
        co_await gate.pass();
        co_await clock.sleep(ManualClock::Instant{1h});
    });
    gate.waitForArrivals(1);
    handle.cancel();
    gate.open();
    waitForIdle();
    // The task finished before any advance, so the cancelled sleep threw without waiting for the
    // clock.
    EXPECT_TRUE(handle.isFinished());
    EXPECT_EQ(clock.sleeperCount(), 0u);
    clock.advance(1h); // frees the task should it have parked after all
    EXPECT_THROW(blockOn(handle.value()), CancellationError);
}

} // namespace
