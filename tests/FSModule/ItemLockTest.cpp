/*
 * Tests Item::withLocks, which takes per-item read or write locks, runs an operation under them
 * and releases them, in its waiting, try and upgradable forms. Most tests park a holder task on a
 * Gate to keep one item busy and call settle() so spawned tasks run until they block. They then
 * check which locks another task could still take, through grantable, and what the calling task's
 * lock state lists, through currentState. Lock order, duplicate and empty requests, failure
 * cleanup, nesting, inheritance by child tasks and upgrade retries each have their own group, and
 * the parameterised suites run one test body per case.
 */
#include "FSModule/FileSystem/Item/Item.hpp"

#include "tests/Foundation/ConcurrencyTestSupport.hpp"

#include "Platform/Tasks/TaskHandle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace CVFSModuleTests {
namespace {

using Concurrency::Task;
using Concurrency::TaskHandle;
using CVFoundationTests::EventLog;
using CVFoundationTests::Gate;
using CVFoundationTests::join;
using CVFoundationTests::settle;
using CVFSModule::Item;
using Constraint = Item::LockStateConstraint;
using Upgradable = Item::UpgradableLockStateConstraint;
using LockMode = Item::LockMode;
using Mode = CVFoundation::AsyncReadWriteLock::Mode;
using Items = std::map<FSKit::FSItemID, std::shared_ptr<Item>>;

// What the lock state shows: file ID to mode, in the order the state lists them.
using StateView = std::vector<std::pair<FSKit::FSItemID, LockMode>>;

// Copies the task's lock state into plain pairs, so a test can compare it after the operation that
// saw it has returned.
StateView currentState()
{
    StateView view;
    for (const auto& entry : Item::lockState.get()) {
        view.emplace_back(entry.item->fileID(), entry.mode);
    }
    return view;
}

// Whether another task could take the item in `mode` now. Leaves the lock as it was.
bool grantable(Item& item, Mode mode)
{
    // tryLock does not wait: false means a current holder conflicts with `mode`, and nothing was
    // taken, so there is nothing to undo.
    if (!item.lock().tryLock(mode)) {
        return false;
    }
    // Releasing the probe at once keeps the check free of side effects; without it the item would
    // stay locked by the test.
    item.lock().unlock();
    return true;
}

bool isFree(Item& item)
{
    // A writer conflicts with readers and writers alike, so success means nobody holds the item in
    // any mode.
    return grantable(item, Mode::writing);
}

Items makeItems(std::initializer_list<FSKit::FSItemID> ids)
{
    Items items;
    for (const auto id : ids) {
        // A std::map keyed by file ID, so iterating the result visits the items in ascending ID
        // order.
        items.emplace(id, std::make_shared<Item>(id));
    }
    return items;
}

// A task that holds `requests` until `gate` opens.
TaskHandle<void> holdUntil(Gate& gate, std::vector<Constraint> requests)
{
    // The Gate is captured by reference and must outlive the task; `requests` is copied, so the
    // caller's vector may go away.
    auto task = Concurrency::spawn([&gate, requests] {
        auto waitForGate = [&gate]() -> Task<void> {
            auto opened = gate.wait();
            co_await opened;
        };
        return Item::withLocks(requests, waitForGate);
    });
    // Lets the holder reach its locks before returning, so callers can count on the items already
    // being busy.
    settle();
    return task;
}

// ---- Lock order ----

struct OrderCase {
    const char* name;
    std::vector<FSKit::FSItemID> requested;
    // gtest prints a failing parameter through PrintTo, so it shows the case name instead of raw
    // bytes.
    friend void PrintTo(const OrderCase& testCase, std::ostream* out) { *out << testCase.name; }
};

class LockOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(LockOrderTest, LocksAscendingWhateverTheRequestOrder)
{
    auto items = makeItems({3, 4, 5});
    std::vector<Constraint> requests;
    for (const auto id : GetParam().requested) {
        // Every case is a permutation of 3, 4 and 5, and all of them are requested for writing.
        requests.push_back(Constraint::writing(items.at(id)));
    }
    // The highest item is busy: a call that locks in ascending order holds every other item while
    // it waits for it; one that followed the request order would hold fewer.
    Gate release;
    auto holder = holdUntil(release, {Constraint::writing(items.at(5))});
    std::atomic<bool> ran{false};
    StateView seen;
    auto call = Concurrency::spawn([&] {
        auto operation = [&]() -> Task<void> {
            seen = currentState();
            ran = true;
            co_return;
        };
        return Item::withLocks(requests, operation);
    });
    // Worked case "Descending" {5, 4, 3}: following the request order would block on 5 holding
    // nothing, so 3 and 4 would be free; locking 3, 4, 5 holds both while waiting.
    settle();
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(isFree(*items.at(3)));
    EXPECT_FALSE(isFree(*items.at(4)));

    // The holder must finish before the call can take 5, so it is joined first.
    release.open();
    join(holder);
    join(call);
    EXPECT_TRUE(ran.load());
    // Sorted by ID so the comparison does not depend on the order in which the state lists its
    // entries.
    std::ranges::sort(seen, {}, &std::pair<FSKit::FSItemID, LockMode>::first);
    EXPECT_EQ(seen, (StateView{{3, LockMode::writing()}, {4, LockMode::writing()}, {5, LockMode::writing()}}));
    for (const auto& [id, item] : items) {
        EXPECT_TRUE(isFree(*item)) << id;
    }
}

// "Ascending" passes under either ordering rule; the other three leave 3, 4 or both free if the
// requested order were followed.
INSTANTIATE_TEST_SUITE_P(ItemLocks, LockOrderTest,
    ::testing::Values(OrderCase{"Ascending", {3, 4, 5}}, OrderCase{"Descending", {5, 4, 3}},
        OrderCase{"HighestFirst", {5, 3, 4}}, OrderCase{"HighestInTheMiddle", {4, 5, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ItemLocks, OrderComparesFileIDsAsUnsigned)
{
    auto low = std::make_shared<Item>(2);
    // The top bit is set: read as a signed 64-bit value this ID is negative and would sort before
    // 2, so the call would block on `high` while `low` stayed free.
    auto high = std::make_shared<Item>(0x8000000000000000);
    Gate release;
    auto holder = holdUntil(release, {Constraint::writing(high)});
    auto call = Concurrency::spawn([&] {
        auto operation = []() -> Task<void> { co_return; };
        return Item::withLocks({Constraint::writing(high), Constraint::writing(low)}, operation);
    });
    settle();
    // The call holds `low` while it waits for `high`, so `low` must have been ordered first.
    EXPECT_FALSE(isFree(*low));
    release.open();
    join(holder);
    join(call);
    EXPECT_TRUE(isFree(*low));
    EXPECT_TRUE(isFree(*high));
}

TEST(ItemLocks, WaitingForALockIgnoresCancellation)
{
    auto item = std::make_shared<Item>(7);
    Gate release;
    auto holder = holdUntil(release, {Constraint::writing(item)});
    std::atomic<bool> ran{false};
    auto call = Concurrency::spawn([&] {
        auto operation = [&]() -> Task<void> {
            ran = true;
            co_return;
        };
        return Item::withLocks({Constraint::writing(item)}, operation);
    });
    settle();
    // Cancellation arrives while the call waits for the holder's lock.
    call.cancel();
    settle();
    EXPECT_FALSE(ran.load());
    // The wait went on after the cancel instead of ending the task.
    EXPECT_FALSE(call.isFinished());
    release.open();
    join(holder);
    // Once the lock is granted, the operation still runs and the call finishes without throwing.
    EXPECT_NO_THROW(join(call));
    EXPECT_TRUE(ran.load());
}

// ---- One entry per item ----

struct DuplicateCase {
    const char* name;
    bool twinObject;          // the second request names another object with the same file ID
    LockMode first;
    LockMode second;
    Mode heldAs;              // what the call holds the item in
    friend void PrintTo(const DuplicateCase& testCase, std::ostream* out) { *out << testCase.name; }
};

class DuplicateRequestTest : public ::testing::TestWithParam<DuplicateCase> {};

Constraint constraintFor(const std::shared_ptr<Item>& item, LockMode mode)
{
    // Only isWriting is consulted, so any non-writing mode becomes a plain reading request.
    return mode.isWriting() ? Constraint::writing(item) : Constraint::reading(item);
}

TEST_P(DuplicateRequestTest, ItemNamedTwiceIsLockedOnceWithTheLastMode)
{
    const auto& param = GetParam();
    auto item = std::make_shared<Item>(6);
    // With twinObject the second request names a separate Item that has the same file ID;
    // otherwise both requests name one object.
    auto twin = param.twinObject ? std::make_shared<Item>(6) : item;
    StateView seen;
    const Item* key = nullptr;
    bool readableInside = false;
    auto operation = [&]() -> Task<void> {
        seen = currentState();
        // Records which object the single entry holds, so the test can tell whether the first or
        // the second request supplied it.
        key = Item::lockState.get().front().item.get();
        // A read probe from inside the operation succeeds only if the call holds the item shared;
        // a write hold refuses it.
        readableInside = grantable(*item, Mode::reading);
        co_return;
    };
    Concurrency::blockOn(Item::withLocks({constraintFor(item, param.first), constraintFor(twin, param.second)}, operation));
    // The two requests become one entry, and it carries the mode of the second request.
    EXPECT_EQ(seen, (StateView{{6, param.second}}));
    EXPECT_EQ(key, item.get()) << "the earlier request's object stays the key";
    EXPECT_EQ(readableInside, param.heldAs == Mode::reading);
    EXPECT_TRUE(isFree(*item));
}

// ReadingThenWriting must end up holding the item exclusively, and WritingThenReading must end up
// holding the twin-named item shared, because the later mode wins.
INSTANTIATE_TEST_SUITE_P(ItemLocks, DuplicateRequestTest,
    ::testing::Values(DuplicateCase{"SameObjectWriting", false, LockMode::writing(), LockMode::writing(), Mode::writing},
        DuplicateCase{"SameObjectReading", false, LockMode::reading(), LockMode::reading(), Mode::reading},
        DuplicateCase{"TwinObjects", true, LockMode::writing(), LockMode::writing(), Mode::writing},
        DuplicateCase{"ReadingThenWriting", false, LockMode::reading(), LockMode::writing(), Mode::writing},
        DuplicateCase{"WritingThenReading", true, LockMode::writing(), LockMode::reading(), Mode::reading}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Requests that ask for nothing ----

struct EmptyCase {
    const char* name;
    std::vector<Constraint> requests;
    friend void PrintTo(const EmptyCase& testCase, std::ostream* out) { *out << testCase.name; }
};

class EmptyRequestTest : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(EmptyRequestTest, RunsAtOnceAndKeepsTheLockState)
{
    auto outer = std::make_shared<Item>(9);
    StateView top;
    StateView nested;
    // Returns a value distinct from atTop's, so each assertion shows which operation's result came
    // back.
    auto inner = [&]() -> Task<int> {
        nested = currentState();
        co_return 17;
    };
    auto requests = GetParam().requests;
    auto atTop = [&]() -> Task<int> {
        top = currentState();
        co_return 4;
    };
    // With nothing to lock, the operation runs at once, its result passes through, and the task's
    // state stays empty.
    EXPECT_EQ(Concurrency::blockOn(Item::withLocks(requests, atTop)), 4);
    EXPECT_TRUE(top.empty());

    auto underOuter = [&]() -> Task<int> {
        // The same empty request nested under a real lock must leave the outer entry as it is.
        auto value = Item::withLocks(requests, inner);
        co_return co_await value;
    };
    EXPECT_EQ(Concurrency::blockOn(Item::withLocks({Constraint::writing(outer)}, underOuter)), 17);
    EXPECT_EQ(nested, (StateView{{9, LockMode::writing()}}));
}

INSTANTIATE_TEST_SUITE_P(ItemLocks, EmptyRequestTest,
    ::testing::Values(EmptyCase{"NoRequests", {}},
        EmptyCase{"NoItems", {Constraint::writing(nullptr), Constraint::reading(nullptr)}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Failures ----

struct OperationFailure : std::runtime_error {
    OperationFailure() : std::runtime_error("operation failed") {}
};

Task<bool> failThenCheck(Items* items)
{
    std::vector<Constraint> requests;
    for (const auto& [id, item] : *items) {
        requests.push_back(Constraint::writing(item));
    }
    auto failing = []() -> Task<int> {
        throw OperationFailure();
        // The unreachable co_return makes the lambda a coroutine, so the throw surfaces when the
        // task is awaited rather than when it is created.
        co_return 0;
    };
    try {
        auto locked = Item::withLocks(requests, failing);
        co_await locked;
    } catch (const OperationFailure&) {
        // Checking inside the handler shows that every lock was already released when the
        // exception reached the caller.
        co_return std::ranges::all_of(*items, [](const auto& entry) { return isFree(*entry.second); });
    }
    // Reached only if the operation did not throw, which fails the test.
    co_return false;
}

TEST(ItemLocks, FailureReachesTheCallerAfterEveryLockIsReleased)
{
    auto items = makeItems({2, 8, 30});
    EXPECT_TRUE(Concurrency::blockOn(failThenCheck(&items)));
    // A following request for the same items is granted.
    auto operation = []() -> Task<int> { co_return 1; };
    // Requested in descending order, 8 then 2; the grant shows the failed call left no lock
    // behind.
    EXPECT_EQ(Concurrency::blockOn(Item::withLocks({Constraint::writing(items.at(8)), Constraint::writing(items.at(2))}, operation)), 1);
}

// ---- Nested calls and the task's lock state ----

TEST(ItemLocks, NestedCallAddsItsItemsAndTheOuterStateComesBack)
{
    auto directory = std::make_shared<Item>(20);
    auto file = std::make_shared<Item>(4);
    StateView before;
    StateView during;
    StateView after;
    auto nested = [&]() -> Task<void> {
        during = currentState();
        co_return;
    };
    auto outer = [&]() -> Task<void> {
        before = currentState();
        auto inner = Item::withLocks({Constraint::reading(file)}, nested);
        co_await inner;
        after = currentState();
        // The nested call's lock is released, the outer one still held.
        EXPECT_TRUE(isFree(*file));
        // A read probe failing means `directory` is still held for writing by the outer call.
        EXPECT_FALSE(grantable(*directory, Mode::reading));
    };
    Concurrency::blockOn(Item::withLocks({Constraint::writing(directory)}, outer));
    EXPECT_EQ(before, (StateView{{20, LockMode::writing()}}));
    // The nested call's entry is added next to the outer one and is not replaced by it.
    EXPECT_EQ(during, (StateView{{20, LockMode::writing()}, {4, LockMode::reading()}}));
    EXPECT_EQ(after, before);
    // Once the outermost call returns, the test's own task holds nothing.
    EXPECT_TRUE(currentState().empty());
}

TEST(ItemLocks, SharedInsideSharedIsGrantedAtOnceWithTheEnclosingMode)
{
    auto item = std::make_shared<Item>(11);
    StateView during;
    auto nested = [&]() -> Task<void> {
        during = currentState();
        co_return;
    };
    auto outer = [&](const Item::UpgradeHandler&) -> Task<void> {
        // The nested plain read names the very object held by the enclosing upgradable read; it
        // must not wait, and the entry keeps reading(true).
        auto inner = Item::withLocks({Constraint::reading(item)}, nested);
        co_await inner;
    };
    Concurrency::blockOn(Item::withLocks({Upgradable::reading(item, true)}, outer));
    EXPECT_EQ(during, (StateView{{11, LockMode::reading(true)}}));
    EXPECT_TRUE(isFree(*item));
}

TEST(ItemLocks, NestedWritingMakesASharedEntryWriting)
{
    // The merge on its own: the nested call names a twin (same file ID, its own lock) of an item
    // the enclosing call holds shared. No caller does this with one object, which would wait for
    // itself.
    auto held = std::make_shared<Item>(11);
    auto twin = std::make_shared<Item>(11);
    auto other = std::make_shared<Item>(12);
    StateView during;
    auto nested = [&]() -> Task<void> {
        during = currentState();
        co_return;
    };
    auto outer = [&]() -> Task<void> {
        auto inner = Item::withLocks({Constraint::reading(other), Constraint::writing(twin)}, nested);
        co_await inner;
    };
    Concurrency::blockOn(Item::withLocks({Constraint::reading(held)}, outer));
    // The shared entry for 11 turns into writing, and entries are listed 11 then 12 although the
    // nested call named 12 first.
    EXPECT_EQ(during, (StateView{{11, LockMode::writing()}, {12, LockMode::reading()}}));
}

TEST(ItemLocks, ChildTasksInheritTheLockStateOtherTasksDoNot)
{
    auto item = std::make_shared<Item>(13);
    StateView inChild;
    StateView inStranger;
    Gate strangerLooks;
    // Spawned outside any withLocks call; it waits so that it reads its state while the item is
    // held.
    auto stranger = Concurrency::spawn([&]() -> Task<void> {
        auto opened = strangerLooks.wait();
        co_await opened;
        inStranger = currentState();
    });
    auto operation = [&]() -> Task<void> {
        auto child = Concurrency::spawn([&]() -> Task<void> {
            inChild = currentState();
            co_return;
        });
        // The child is awaited before the stranger is released, so both look at the state during
        // the same hold.
        auto childEnded = child.value();
        co_await childEnded;
        strangerLooks.open();
        auto strangerEnded = stranger.value();
        co_await strangerEnded;
    };
    Concurrency::blockOn(Item::withLocks({Constraint::writing(item)}, operation));
    EXPECT_EQ(inChild, (StateView{{13, LockMode::writing()}}));
    // Holding the lock in one task puts nothing into an unrelated task's state.
    EXPECT_TRUE(inStranger.empty());
}

// ---- The try form ----

TEST(ItemTryLocks, FreeItemsAreHeldWhileTheOperationRuns)
{
    auto items = makeItems({3, 5});
    auto attempt = [&]() -> Task<std::optional<StateView>> {
        // The try form takes a plain callback and returns an optional that is empty when a lock
        // was not free.
        co_return Item::withLocks(Item::tryLocking, {Constraint::writing(items.at(5)), Constraint::reading(items.at(3))}, [&] {
            // 5 is held for writing, so no reader may join; 3 is held for reading, so readers may
            // join but a writer may not.
            EXPECT_FALSE(grantable(*items.at(5), Mode::reading));
            EXPECT_TRUE(grantable(*items.at(3), Mode::reading));
            EXPECT_FALSE(grantable(*items.at(3), Mode::writing));
            return currentState();
        });
    };
    const auto seen = Concurrency::blockOn(attempt());
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, (StateView{{3, LockMode::reading()}, {5, LockMode::writing()}}));
    EXPECT_TRUE(isFree(*items.at(3)));
    EXPECT_TRUE(isFree(*items.at(5)));
}

struct BusyCase {
    const char* name;
    FSKit::FSItemID busy;
    Mode busyAs;
    friend void PrintTo(const BusyCase& testCase, std::ostream* out) { *out << testCase.name; }
};

class TryLockBusyTest : public ::testing::TestWithParam<BusyCase> {};

TEST_P(TryLockBusyTest, BusyItemGivesNoneAndHoldsNothing)
{
    auto items = makeItems({3, 5});
    Gate release;
    auto holder = holdUntil(release, {GetParam().busyAs == Mode::writing ? Constraint::writing(items.at(GetParam().busy))
                                                                          : Constraint::reading(items.at(GetParam().busy))});
    bool ran = false;
    // 5 is named first, yet the locks are taken in ascending order: 3, then 5.
    const auto answer = Item::withLocks(Item::tryLocking, {Constraint::writing(items.at(5)), Constraint::writing(items.at(3))},
        [&] { ran = true; });
    EXPECT_FALSE(answer);
    EXPECT_FALSE(ran);
    // For "SecondInOrder…", 3 was taken before 5 proved busy and must have been released; for
    // "FirstInOrder", 5 was never taken.
    const auto other = GetParam().busy == 3 ? 5 : 3;
    EXPECT_TRUE(isFree(*items.at(other))) << "the lock taken before the busy one is released";
    // Lets the holder finish so the test ends with no task still waiting.
    release.open();
    join(holder);
}

INSTANTIATE_TEST_SUITE_P(ItemTryLocks, TryLockBusyTest,
    ::testing::Values(BusyCase{"SecondInOrderWritten", 5, Mode::writing}, BusyCase{"SecondInOrderRead", 5, Mode::reading},
        BusyCase{"FirstInOrder", 3, Mode::writing}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ItemTryLocks, EmptyRequestsRunWithoutLocking)
{
    EXPECT_EQ(Item::withLocks(Item::tryLocking, {}, [] { return 5; }), std::optional<int>(5));
    // Even a void operation yields a result that tests true when it ran.
    EXPECT_TRUE(Item::withLocks(Item::tryLocking, {Constraint::writing(nullptr)}, [] {}));
}

TEST(ItemTryLocks, FailurePassesOnAfterTheRelease)
{
    auto item = std::make_shared<Item>(8);
    // The operation's exception is rethrown to the caller, and the item is free again afterwards.
    EXPECT_THROW(Item::withLocks(Item::tryLocking, {Constraint::writing(item)}, []() -> int { throw OperationFailure(); }),
        OperationFailure);
    EXPECT_TRUE(isFree(*item));
}

// ---- Upgradable requests ----

// A stand-in for get attributes: calls the upgrade handler first, then "sends".
Task<void> getAttributes(std::shared_ptr<Item> item, EventLog* log, std::string name)
{
    // Captures by value because the operation may run more than once, and it must not depend on
    // the caller's frame.
    auto operation = [item, log, name](const Item::UpgradeHandler& upgrade) -> Task<void> {
        log->record(name + " attempt");
        auto upgrading = upgrade();
        co_await upgrading;
        EXPECT_FALSE(grantable(*item, Mode::reading)) << "held exclusively after the upgrade";
        // After the upgrade, the state still reports reading(true), not writing.
        EXPECT_EQ(currentState(), (StateView{{item->fileID(), LockMode::reading(true)}}));
        log->record(name + " sent");
    };
    // Upgradable::reading(item, true) asks for a shared hold that the operation may upgrade
    // through its handler.
    auto locked = Item::withLocks({Upgradable::reading(item, true)}, operation);
    co_await locked;
}

TEST(ItemUpgrade, LoneHolderUpgradesInPlace)
{
    auto item = std::make_shared<Item>(14);
    EventLog log;
    Concurrency::blockOn(getAttributes(item, &log, "A"));
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"A attempt", "A sent"}));
    EXPECT_TRUE(isFree(*item));
}

TEST(ItemUpgrade, OverlappingUpgradesRetryTheRefusedOneExclusive)
{
    auto item = std::make_shared<Item>(14);
    EventLog log;
    // A reader keeps the item shared, so both calls hold it shared before either upgrade completes.
    Gate readerDone;
    auto reader = holdUntil(readerDone, {Constraint::reading(item)});
    // A runs first and reaches its upgrade, where it waits for the reader.
    auto first = Concurrency::spawn([&] { return getAttributes(item, &log, "A"); });
    settle();
    auto second = Concurrency::spawn([&] { return getAttributes(item, &log, "B"); });
    settle();
    // A waits in its upgrade for the reader; B's upgrade was refused and B waits, exclusive, behind A.
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"A attempt", "B attempt"}));

    readerDone.open();
    join(reader);
    join(first);
    join(second);
    // "B attempt" appears twice: B's refused run is started again after A ends, this time with the
    // item held exclusively.
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"A attempt", "B attempt", "A sent", "B attempt", "B sent"}));
    EXPECT_TRUE(isFree(*item));
}

TEST(ItemUpgrade, UpgradeWaitsForAnotherTasksRead)
{
    auto item = std::make_shared<Item>(15);
    EventLog log;
    Gate readerDone;
    auto reader = holdUntil(readerDone, {Constraint::reading(item)});
    auto call = Concurrency::spawn([&] { return getAttributes(item, &log, "A"); });
    settle();
    // The upgrade does not complete while another task reads, so "sent" is not logged yet.
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"A attempt"}));
    readerDone.open();
    join(reader);
    join(call);
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"A attempt", "A sent"}));
}

TEST(ItemUpgrade, WithoutTheHandlerTheItemStaysShared)
{
    auto item = std::make_shared<Item>(16);
    bool readable = false;
    auto operation = [&](const Item::UpgradeHandler&) -> Task<void> {
        // Without a call to the handler, another reader can still get in.
        readable = grantable(*item, Mode::reading);
        co_return;
    };
    Concurrency::blockOn(Item::withLocks({Upgradable::reading(item, true)}, operation));
    EXPECT_TRUE(readable);
}

TEST(ItemUpgrade, OtherFailuresAreNotRetried)
{
    auto item = std::make_shared<Item>(17);
    int attempts = 0;
    auto operation = [&](const Item::UpgradeHandler&) -> Task<void> {
        ++attempts;
        throw OperationFailure();
        co_return;
    };
    EXPECT_THROW(Concurrency::blockOn(Item::withLocks({Upgradable::reading(item, true)}, operation)), OperationFailure);
    // Only a refused upgrade makes the operation run again; any other exception ends the call
    // after one run.
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(isFree(*item));
}

TEST(ItemUpgrade, WritingRequestsOfTheUpgradableFormNeedNoHandler)
{
    auto item = std::make_shared<Item>(18);
    bool readable = true;
    auto operation = [&](const Item::UpgradeHandler& upgrade) -> Task<int> {
        // On a writing request the handler returns at once, because the item is already held
        // exclusively.
        auto noop = upgrade();
        co_await noop;
        readable = grantable(*item, Mode::reading);
        co_return 3;
    };
    EXPECT_EQ(Concurrency::blockOn(Item::withLocks({Upgradable::writing(item)}, operation)), 3);
    EXPECT_FALSE(readable);
}

} // namespace
} // namespace CVFSModuleTests
