#include "Foundation/Concurrency/AsyncReadWriteLock.hpp"

#include "tests/Foundation/ConcurrencyTestSupport.hpp"

#include "Platform/Tasks/TaskHandle.hpp"
#include "Platform/Tasks/WorkerPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace CVFoundationTests {
namespace {

using Concurrency::Task;
using Concurrency::TaskHandle;
using CVFoundation::AsyncReadWriteLock;
using Mode = AsyncReadWriteLock::Mode;
using Events = std::vector<std::string>;

Task<void> lockAndRecord(AsyncReadWriteLock* lock, Mode mode, EventLog* log, std::string name)
{
    co_await lock->lock(mode);
    log->record(name);
}

Task<bool> upgradeAndRecord(AsyncReadWriteLock* lock, EventLog* log, std::string name)
{
    auto granted = co_await lock->upgrade();
    log->record(name + (granted ? " upgraded" : " refused"));
    co_return granted;
}

// A lock and the tasks that queue on it; each contender records its name when it is granted.
class AsyncReadWriteLockTest : public ::testing::Test {
protected:
    // Queues a contender and lets it park before anyone else arrives.
    TaskHandle<void> contend(Mode mode, std::string name)
    {
        auto task = Concurrency::spawn([this, mode, name] { return lockAndRecord(&lock, mode, &log, name); });
        settle();
        return task;
    }

    TaskHandle<bool> requestUpgrade(std::string name)
    {
        auto task = Concurrency::spawn([this, name] { return upgradeAndRecord(&lock, &log, name); });
        settle();
        return task;
    }

    // Who has been granted the lock so far. Tasks admitted together run concurrently, so only
    // the set is fixed, not the order within it.
    Events admitted() const { return log.sorted(); }

    // Unlocks and lets whoever was admitted run.
    void unlockAndSettle()
    {
        lock.unlock();
        settle();
    }

    AsyncReadWriteLock lock;
    EventLog log;
};

// The admission rule: which request a lock in a given state grants at once.
struct AdmissionCase {
    const char* state;
    // Brings a fresh lock into the state; returns the number of holds the test gives back itself
    // (a pending upgrader's hold is given back once its upgrade has been granted).
    std::function<int(AsyncReadWriteLock&, std::vector<TaskHandle<void>>&, std::vector<TaskHandle<bool>>&)> enter;
    bool grantsReading;
    bool grantsWriting;
};

void PrintTo(const AdmissionCase& c, std::ostream* stream) { *stream << c.state; }

int heldForReading(AsyncReadWriteLock& lock, int holders)
{
    for (int holder = 0; holder < holders; ++holder) {
        EXPECT_TRUE(lock.tryLock(Mode::reading));
    }
    return holders;
}

Task<void> lockFor(AsyncReadWriteLock* lock, Mode mode)
{
    co_await lock->lock(mode);
}

Task<bool> upgradeOf(AsyncReadWriteLock* lock)
{
    auto granted = co_await lock->upgrade();
    co_return granted;
}

const AdmissionCase admissionCases[] = {
    {"Free", [](auto&, auto&, auto&) { return 0; }, true, true},
    {"ReadingByOne", [](auto& lock, auto&, auto&) { return heldForReading(lock, 1); }, true, false},
    {"ReadingByTwo", [](auto& lock, auto&, auto&) { return heldForReading(lock, 2); }, true, false},
    {"ReadingWithWriterQueued",
     [](auto& lock, auto& waiters, auto&) {
         heldForReading(lock, 1);
         waiters.push_back(Concurrency::spawn([&lock] { return lockFor(&lock, Mode::writing); }));
         return 1;
     },
     true, false},
    {"ReadingWithUpgradePending",
     [](auto& lock, auto&, auto& upgrades) {
         heldForReading(lock, 2);
         upgrades.push_back(Concurrency::spawn([&lock] { return upgradeOf(&lock); }));
         return 1;
     },
     true, false},
    {"Writing",
     [](auto& lock, auto&, auto&) {
         EXPECT_TRUE(lock.tryLock(Mode::writing));
         return 1;
     },
     false, false},
};

class Admission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(Admission, GrantsAtOnceOnlyWhatTheStateAllows)
{
    for (const Mode mode : {Mode::reading, Mode::writing}) {
        const bool expected = mode == Mode::reading ? GetParam().grantsReading : GetParam().grantsWriting;
        SCOPED_TRACE(mode == Mode::reading ? "reading" : "writing");
        AsyncReadWriteLock lock;
        std::vector<TaskHandle<void>> waiters;
        std::vector<TaskHandle<bool>> upgrades;
        int holds = GetParam().enter(lock, waiters, upgrades);
        settle();

        // tryLock takes what lock() would grant at once; giving it back restores the state.
        EXPECT_EQ(lock.tryLock(mode), expected);
        if (expected) {
            lock.unlock();
        }

        // lock() grants the same at once, and otherwise parks.
        auto contender = Concurrency::spawn([&lock, mode] { return lockFor(&lock, mode); });
        settle();
        EXPECT_EQ(contender.isFinished(), expected);
        if (expected) {
            lock.unlock();
        } else {
            waiters.push_back(contender);
        }

        // Give the setup's holds back; then everyone who queued gets the lock in turn.
        for (; holds > 0; --holds) {
            lock.unlock();
            settle();
        }
        for (auto& upgrade : upgrades) {
            EXPECT_TRUE(join(upgrade));
            lock.unlock();
        }
        for (auto& waiter : waiters) {
            join(waiter);
            lock.unlock();
        }
        EXPECT_TRUE(lock.tryLock(Mode::writing)) << "every hold was given back";
        lock.unlock();
    }
}

INSTANTIATE_TEST_SUITE_P(AsyncReadWriteLock, Admission, ::testing::ValuesIn(admissionCases),
                         [](const auto& info) { return std::string(info.param.state); });


TEST_F(AsyncReadWriteLockTest, WriterGetsTheLockOnlyAfterEveryReaderHasUnlocked)
{
    ASSERT_TRUE(lock.tryLock(Mode::reading));
    auto writer = contend(Mode::writing, "writer");
    auto reader = contend(Mode::reading, "late reader"); // joins at once despite the queued writer
    EXPECT_EQ(log.snapshot(), Events{"late reader"});
    unlockAndSettle();
    EXPECT_EQ(log.snapshot(), Events{"late reader"});
    unlockAndSettle();
    EXPECT_EQ(log.snapshot(), (Events{"late reader", "writer"}));
    join(writer);
    join(reader);
    lock.unlock();
}

TEST_F(AsyncReadWriteLockTest, FreedLockGoesToOneWriterOrToTheRunOfReadersAtTheHead)
{
    ASSERT_TRUE(lock.tryLock(Mode::writing));
    auto r1 = contend(Mode::reading, "r1");
    auto r2 = contend(Mode::reading, "r2");
    auto w = contend(Mode::writing, "w");
    auto r3 = contend(Mode::reading, "r3");
    EXPECT_TRUE(log.snapshot().empty());

    unlockAndSettle();
    EXPECT_EQ(admitted(), (Events{"r1", "r2"})) << "the reader behind the writer must wait";
    unlockAndSettle();
    EXPECT_EQ(admitted(), (Events{"r1", "r2"})) << "one reader still holds the lock";
    unlockAndSettle();
    EXPECT_EQ(admitted(), (Events{"r1", "r2", "w"}));
    auto r4 = contend(Mode::reading, "r4"); // arrives while w writes: queues behind r3
    EXPECT_EQ(admitted(), (Events{"r1", "r2", "w"}));
    unlockAndSettle();
    EXPECT_EQ(admitted(), (Events{"r1", "r2", "r3", "r4", "w"}));
    for (auto* task : {&r1, &r2, &w, &r3, &r4}) {
        join(*task);
    }
    lock.unlock();
    lock.unlock();
    EXPECT_TRUE(lock.tryLock(Mode::writing));
    lock.unlock();
}

TEST_F(AsyncReadWriteLockTest, QueuedWriterThenReaderAreServedOneAfterTheOther)
{
    ASSERT_TRUE(lock.tryLock(Mode::writing));
    auto w = contend(Mode::writing, "w");
    auto r = contend(Mode::reading, "r");
    unlockAndSettle();
    EXPECT_EQ(log.snapshot(), Events{"w"});
    auto lateReader = contend(Mode::reading, "late");
    EXPECT_EQ(log.snapshot(), Events{"w"});
    unlockAndSettle();
    EXPECT_EQ(admitted(), (Events{"late", "r", "w"}));
    join(w);
    join(r);
    join(lateReader);
    lock.unlock();
    lock.unlock();
}

// A waiter the lock goes to when a pool thread frees it goes on on that thread once the freeing
// job is done: handing the lock over costs no wake-up of another thread.
TEST_F(AsyncReadWriteLockTest, AWaiterGrantedOnAPoolThreadGoesOnOnThatThread)
{
    ASSERT_TRUE(lock.tryLock(Mode::writing));
    std::promise<std::thread::id> waiterThread;
    auto waiter = Concurrency::spawn([this, &waiterThread]() -> Task<void> {
        co_await lock.lock(Mode::writing);
        waiterThread.set_value(std::this_thread::get_id());
    });
    settle();
    std::promise<std::thread::id> releaserThread;
    std::promise<void> goOn;
    Concurrency::detail::workerPool().post([this, &releaserThread, proceed = goOn.get_future()] {
        lock.unlock();
        releaserThread.set_value(std::this_thread::get_id());
        // Still busy: a waiter handed to the pool at large would run on another thread meanwhile.
        proceed.wait();
    });
    const auto releaser = releaserThread.get_future().get();
    goOn.set_value();
    EXPECT_EQ(waiterThread.get_future().get(), releaser);
    join(waiter);
    lock.unlock();
}

TEST_F(AsyncReadWriteLockTest, OnlyOneUpgradeCanBePending)
{
    ASSERT_TRUE(lock.tryLock(Mode::reading));
    ASSERT_TRUE(lock.tryLock(Mode::reading));
    EXPECT_FALSE(lock.tryUpgrade());
    auto first = requestUpgrade("first");
    auto second = requestUpgrade("second");
    EXPECT_EQ(log.snapshot(), Events{"second refused"});
    EXPECT_FALSE(join(second));
    // The refused reader gives up its hold: the pending upgrader is the one holder left.
    unlockAndSettle();
    EXPECT_TRUE(join(first));
    EXPECT_FALSE(lock.tryLock(Mode::reading)) << "the upgrader holds the lock for writing";
    lock.unlock();
    EXPECT_TRUE(lock.tryLock(Mode::writing));
    lock.unlock();
}

TEST_F(AsyncReadWriteLockTest, SoleReaderUpgradesAtOnce)
{
    ASSERT_TRUE(lock.tryLock(Mode::reading));
    auto upgrade = requestUpgrade("sole");
    EXPECT_TRUE(join(upgrade));
    EXPECT_FALSE(lock.tryLock(Mode::reading));
    lock.unlock();

    ASSERT_TRUE(lock.tryLock(Mode::reading));
    EXPECT_TRUE(lock.tryUpgrade());
    EXPECT_FALSE(lock.tryLock(Mode::reading));
    lock.unlock();
}

TEST_F(AsyncReadWriteLockTest, DowngradeAdmitsTheReadersAtTheHeadOfTheQueue)
{
    ASSERT_TRUE(lock.tryLock(Mode::writing));
    auto r1 = contend(Mode::reading, "r1");
    auto r2 = contend(Mode::reading, "r2");
    auto w = contend(Mode::writing, "w");
    lock.downgrade();
    settle();
    EXPECT_EQ(admitted(), (Events{"r1", "r2"}));
    // Three holders now: the writer gets in only after the third unlock.
    unlockAndSettle();
    unlockAndSettle();
    EXPECT_EQ(admitted(), (Events{"r1", "r2"}));
    unlockAndSettle();
    EXPECT_EQ(admitted(), (Events{"r1", "r2", "w"}));
    join(r1);
    join(r2);
    join(w);
    lock.unlock();
}

TEST_F(AsyncReadWriteLockTest, RefusedTryLockChangesNothing)
{
    ASSERT_TRUE(lock.tryLock(Mode::reading));
    EXPECT_FALSE(lock.tryLock(Mode::writing));
    lock.unlock();
    // One unlock freed it: the refused attempt took no hold.
    EXPECT_TRUE(lock.tryLock(Mode::writing));
    lock.unlock();
}

TEST_F(AsyncReadWriteLockTest, WaitsIgnoreCancellation)
{
    ASSERT_TRUE(lock.tryLock(Mode::reading));
    ASSERT_TRUE(lock.tryLock(Mode::reading));
    auto writer = contend(Mode::writing, "writer");
    auto upgrade = requestUpgrade("upgrader");
    writer.cancel();
    upgrade.cancel();
    settle();
    EXPECT_TRUE(log.snapshot().empty());
    unlockAndSettle(); // the upgrader is the one holder left
    EXPECT_TRUE(join(upgrade));
    unlockAndSettle();
    EXPECT_NO_THROW(join(writer));
    EXPECT_EQ(log.snapshot(), (Events{"upgrader upgraded", "writer"}));
    lock.unlock();
}

Task<void> readOrWrite(AsyncReadWriteLock* lock, int seed, std::atomic<int>* readers, std::atomic<int>* writers,
                       std::atomic<int>* violations)
{
    for (int round = 0; round < 40; ++round) {
        const bool write = (seed + round) % 3 == 0;
        co_await lock->lock(write ? Mode::writing : Mode::reading);
        auto& mine = write ? *writers : *readers;
        mine.fetch_add(1);
        const bool exclusive = writers->load() <= 1 && (writers->load() == 0 || readers->load() == 0);
        if (!exclusive) {
            violations->fetch_add(1);
        }
        auto pause = Concurrency::spawn([]() -> Task<void> { co_return; });
        co_await pause.value();
        mine.fetch_sub(1);
        lock->unlock();
    }
}

TEST_F(AsyncReadWriteLockTest, WritersAreExclusiveUnderContention)
{
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> violations{0};
    std::vector<TaskHandle<void>> tasks;
    for (int seed = 0; seed < 12; ++seed) {
        tasks.push_back(Concurrency::spawn([&, seed] { return readOrWrite(&lock, seed, &readers, &writers, &violations); }));
    }
    for (auto& task : tasks) {
        join(task);
    }
    EXPECT_EQ(violations.load(), 0);
    EXPECT_TRUE(lock.tryLock(Mode::writing));
    lock.unlock();
}

using AsyncReadWriteLockDeathTest = ConcurrencyDeathTest;

// Each call breaks the pairing of holds and stops the process.
struct IllegalCase {
    const char* name;
    std::function<void(AsyncReadWriteLock&)> call;
};

TEST_F(AsyncReadWriteLockDeathTest, BrokenPairingsStopTheProcessWithIllegalLockState)
{
    const IllegalCase cases[] = {
        {"unlock of a free lock", [](AsyncReadWriteLock& lock) { lock.unlock(); }},
        {"tryUpgrade of a free lock", [](AsyncReadWriteLock& lock) { lock.tryUpgrade(); }},
        {"tryUpgrade while writing",
         [](AsyncReadWriteLock& lock) {
             lock.tryLock(Mode::writing);
             lock.tryUpgrade();
         }},
        {"upgrade of a free lock", [](AsyncReadWriteLock& lock) { Concurrency::blockOn(upgradeOf(&lock)); }},
        {"upgrade while writing",
         [](AsyncReadWriteLock& lock) {
             lock.tryLock(Mode::writing);
             Concurrency::blockOn(upgradeOf(&lock));
         }},
        {"downgrade of a free lock", [](AsyncReadWriteLock& lock) { lock.downgrade(); }},
        {"downgrade while reading",
         [](AsyncReadWriteLock& lock) {
             lock.tryLock(Mode::reading);
             lock.downgrade();
         }},
    };
    for (const auto& illegal : cases) {
        SCOPED_TRACE(illegal.name);
        EXPECT_DEATH(
            {
                AsyncReadWriteLock lock;
                illegal.call(lock);
            },
            "Illegal lock state");
    }
}

} // namespace
} // namespace CVFoundationTests
