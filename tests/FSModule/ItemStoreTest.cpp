/*
 * Tests Item::Store, which hands out one shared Item per file ID, counts the get calls made for
 * each ID, and forgets an entry on remove, and it also tests the store's forEach. get runs the
 * initializer only when it creates the item, with that item held for writing, and an initializer
 * that throws leaves nothing stored. remove finds an entry by the item's current file ID, throws
 * itemNotFound when no entry matches, and returns the accumulated count. forEach must visit items
 * concurrently over the store as it was when forEach started, and it fails with the first error
 * only after every visit has ended.
 */
#include "FSModule/FileSystem/Item/ItemStore.hpp"

#include "FSModule/Extensions/FUSEAttributeConversions.hpp"
#include "tests/Foundation/ConcurrencyTestSupport.hpp"

#include "Platform/Log/LogCapture.hpp"
#include "Platform/Tasks/Cancellation.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace CVFSModuleTests {
namespace {

using Concurrency::Task;
using CVFoundationTests::Gate;
using CVFoundationTests::join;
using CVFoundationTests::settle;
using CVFSModule::Item;
using Mode = CVFoundation::AsyncReadWriteLock::Mode;
using StoreError = Item::Store::Error;

struct InitializerFailure : std::runtime_error {
    InitializerFailure() : std::runtime_error("initializer failed") {}
};

// Initializer for tests that only need the entry to exist.
void noChange(Item&) {}

class ItemStoreTest : public ::testing::Test {
protected:
    // A new fixture object is built for each test, so every test starts with an empty store.
    Item::Store store;
};

TEST_F(ItemStoreTest, GetCountsLookupsAndRemoveGivesTheWholeCount)
{
    int initialized = 0;
    const auto initializer = [&](Item& item) {
        ++initialized;
        item.attributes->setParentID(1);
    };
    auto first = store.get(5, initializer);
    auto second = store.get(5, initializer);
    auto third = store.get(5, initializer);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, third);
    // The initializer runs once, on the call that creates the item; later gets return the same
    // pointer.
    EXPECT_EQ(initialized, 1);
    EXPECT_EQ(first->fileID(), 5u);
    EXPECT_EQ(first->attributes->parentID(), 1u);
    EXPECT_EQ(store.lookups(5), 3);
    // remove returns the whole count of 3, and the entry is gone afterwards, not merely zeroed.
    EXPECT_EQ(store.remove(*first), 3);
    EXPECT_EQ(store.lookups(5), std::nullopt);
}

TEST_F(ItemStoreTest, IdentifiersAreCountedApart)
{
    store.get(2, noChange);
    store.get(3, noChange);
    store.get(3, noChange);
    EXPECT_EQ(store.lookups(2), 1);
    EXPECT_EQ(store.lookups(3), 2);
    // An ID that was never fetched reports nullopt rather than 0.
    EXPECT_EQ(store.lookups(4), std::nullopt);
}

TEST_F(ItemStoreTest, InitializerRunsOnAnItemHeldForWriting)
{
    os::LogCapture log;
    bool writable = true;
    auto attempt = [&]() -> Task<std::shared_ptr<Item>> {
        co_return store.get(7, [&](Item& item) {
            item.setDebugName(FSKit::FSFileName::initWithString("seven"));
            // The read probe fails because get holds the new item for writing while the
            // initializer runs.
            writable = item.lock().tryLock(Mode::reading);
            CVChannel::fuse_attr record{};
            record.ino = 6;
            // 040755 carries the POSIX directory type bits, so the attributes should report a
            // directory.
            record.mode = 040755;
            CVFSModule::apply(*item.attributes, record);
        });
    };
    const auto item = Concurrency::blockOn(attempt());
    EXPECT_FALSE(writable) << "held for writing while initialised";
    // The write probe succeeds once get has returned, which shows its lock was released.
    EXPECT_TRUE(item->lock().tryLock(Mode::writing)) << "released afterwards";
    item->lock().unlock();
    EXPECT_EQ(item->attributes->type(), FSKit::FSItemType::directory);
    // No captured log message may report attribute access without a lock during initialization.
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find("accessed without item being locked"), std::string::npos) << record.message;
    }
}

TEST_F(ItemStoreTest, GetInsideALockedOperationAddsTheNewItemToTheTasksState)
{
    auto directory = std::make_shared<Item>(2);
    std::vector<std::pair<FSKit::FSItemID, bool>> duringInitializer;
    std::size_t afterGet = 0;
    auto lookup = [&]() -> Task<void> {
        // get is called inside an operation that already holds `directory`.
        store.get(30, [&](Item&) {
            for (const auto& entry : Item::lockState.get()) {
                duringInitializer.emplace_back(entry.item->fileID(), entry.mode.isWriting());
            }
        });
        // Once get returns, the new item's entry is gone again, leaving only `directory`.
        afterGet = Item::lockState.get().size();
        co_return;
    };
    Concurrency::blockOn(Item::withLocks({Item::LockStateConstraint::writing(directory)}, lookup));
    EXPECT_EQ(duringInitializer, (std::vector<std::pair<FSKit::FSItemID, bool>>{{2, true}, {30, true}}));
    EXPECT_EQ(afterGet, 1u);
}

TEST_F(ItemStoreTest, FailingInitializerStoresNothing)
{
    // The initializer's exception passes through get unchanged.
    EXPECT_THROW(store.get(9, [](Item&) { throw InitializerFailure(); }), InitializerFailure);
    EXPECT_EQ(store.lookups(9), std::nullopt);
    bool ranAgain = false;
    auto item = store.get(9, [&](Item& fresh) {
        ranAgain = true;
        // The retry gets a brand-new item, so nothing set by the failed attempt carries over.
        EXPECT_TRUE(fresh.attributes->validAttributes().isEmpty());
    });
    EXPECT_TRUE(ranAgain);
    EXPECT_EQ(store.lookups(9), 1);
    EXPECT_TRUE(item->lock().tryLock(Mode::writing)) << "the failed attempt released its item";
    item->lock().unlock();
}

TEST_F(ItemStoreTest, RemoveOfAnUnknownItemChangesNothing)
{
    store.get(4, noChange);
    // Has file ID 8, which was never stored.
    const Item stranger(8);
    try {
        store.remove(stranger);
        // Reached only if remove returned instead of throwing.
        ADD_FAILURE() << "removed an item that was never stored";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.code, StoreError::Code::itemNotFound);
    }
    EXPECT_EQ(store.lookups(4), 1);
}

TEST_F(ItemStoreTest, RenumberedItemIsNotFoundAndStaysStored)
{
    auto item = store.get(4, noChange);
    store.get(4, noChange);
    CVChannel::fuse_attr record{};
    record.ino = 40;
    // apply takes the record's ino, which gives the item a file ID other than the 4 it was stored
    // under.
    CVFSModule::apply(*item->attributes, record);
    try {
        store.remove(*item);
        ADD_FAILURE() << "found a renumbered item";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.code, StoreError::Code::itemNotFound);
    }
    // The entry under 4 keeps its count, and nothing appears under 41.
    EXPECT_EQ(store.lookups(4), 2);
    EXPECT_EQ(store.lookups(41), std::nullopt);
}

TEST_F(ItemStoreTest, RemoveFindsTheEntryByFileIDNotByObject)
{
    store.get(4, noChange);
    store.get(4, noChange);
    const Item twin(4);
    // A separate object with the same ID removes the entry and receives its count of 2.
    EXPECT_EQ(store.remove(twin), 2);
}

TEST_F(ItemStoreTest, AfterRemoveAGetMakesANewItemWithOneLookup)
{
    auto removed = store.get(6, noChange);
    store.get(6, noChange);
    EXPECT_EQ(store.remove(*removed), 2);
    auto fresh = store.get(6, noChange);
    EXPECT_NE(fresh, removed);
    // The new object differs from the removed one but compares equal by file ID.
    EXPECT_TRUE(fresh->isEqual(removed.get()));
    EXPECT_EQ(store.lookups(6), 1);
}

TEST_F(ItemStoreTest, ConcurrentGetsOfOneIdentifierShareOneItem)
{
    constexpr int threads = 4;
    // 4 threads × 250 gets gives the 1000 lookups expected below.
    constexpr int getsPerThread = 250;
    std::atomic<int> initialized{0};
    std::vector<std::thread> workers;
    std::vector<std::set<Item*>> seen(threads);
    for (int index = 0; index < threads; ++index) {
        workers.emplace_back([&, index] {
            for (int get = 0; get < getsPerThread; ++get) {
                // Each thread writes only to its own set, so the sets need no lock.
                seen[index].insert(store.get(12, [&](Item&) { initialized.fetch_add(1); }).get());
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(initialized.load(), 1);
    EXPECT_EQ(store.lookups(12), threads * getsPerThread);
    std::set<Item*> all;
    for (const auto& items : seen) {
        all.insert(items.begin(), items.end());
    }
    EXPECT_EQ(all.size(), 1u);
}

// ---- forEach ----

TEST_F(ItemStoreTest, ForEachOnAnEmptyStoreRunsNothing)
{
    bool ran = false;
    Concurrency::blockOn(store.forEach([&](std::shared_ptr<Item>) -> Task<void> {
        ran = true;
        co_return;
    }));
    EXPECT_FALSE(ran);
}

TEST_F(ItemStoreTest, ForEachVisitsEveryItemConcurrently)
{
    for (const FSKit::FSItemID id : {2, 3, 4, 5}) {
        store.get(id, noChange);
    }
    Gate allStarted;
    std::mutex mutex;
    std::set<FSKit::FSItemID> visited;
    auto visit = [&](std::shared_ptr<Item> item) -> Task<void> {
        bool last = false;
        {
            std::lock_guard lock(mutex);
            visited.insert(item->fileID());
            last = visited.size() == 4;
        }
        if (last) {
            // The last body to start opens the gate; if bodies ran one at a time, the first would
            // wait forever.
            allStarted.open();
        }
        // Every body waits until all have started: only concurrent bodies get past this.
        auto opened = allStarted.wait();
        co_await opened;
    };
    Concurrency::blockOn(store.forEach(visit));
    EXPECT_EQ(visited, (std::set<FSKit::FSItemID>{2, 3, 4, 5}));
}

TEST_F(ItemStoreTest, ForEachSeesTheStoreAsItWasWhenItStarted)
{
    auto removed = store.get(2, noChange);
    store.get(3, noChange);
    Gate proceed;
    std::mutex mutex;
    std::set<FSKit::FSItemID> visited;
    auto visit = [&](std::shared_ptr<Item> item) -> Task<void> {
        auto opened = proceed.wait();
        co_await opened;
        std::lock_guard lock(mutex);
        visited.insert(item->fileID());
    };
    // settle lets forEach start every body; each then blocks on the gate before it records
    // anything.
    auto visiting = Concurrency::spawn([&] { return store.forEach(visit); });
    settle();
    // The store changes after forEach has started: 2 is removed and 9 is added.
    store.remove(*removed);
    store.get(9, noChange);
    proceed.open();
    join(visiting);
    EXPECT_EQ(visited, (std::set<FSKit::FSItemID>{2, 3}));
}

struct VisitFailure : std::runtime_error {
    VisitFailure() : std::runtime_error("visit failed") {}
};

TEST_F(ItemStoreTest, ForEachFailsWithTheFirstErrorAfterEveryChildEnded)
{
    for (const FSKit::FSItemID id : {2, 3, 4}) {
        store.get(id, noChange);
    }
    Gate othersMayEnd;
    std::atomic<int> ended{0};
    std::atomic<int> sawCancellation{0};
    auto visit = [&](std::shared_ptr<Item> item) -> Task<void> {
        if (item->fileID() == 3) {
            // Item 3 fails at once, while the other two bodies are still waiting on the gate.
            throw VisitFailure();
        }
        auto opened = othersMayEnd.wait();
        co_await opened;
        if (Concurrency::isCurrentTaskCancelled()) {
            sawCancellation.fetch_add(1);
        }
        ended.fetch_add(1);
    };
    auto visiting = Concurrency::spawn([&] { return store.forEach(visit); });
    settle();
    EXPECT_EQ(ended.load(), 0);
    // forEach has not yet reported the failure, because two children are still running.
    EXPECT_FALSE(visiting.isFinished()) << "failed before the other children ended";
    othersMayEnd.open();
    EXPECT_THROW(join(visiting), VisitFailure);
    EXPECT_EQ(ended.load(), 2);
    // Both surviving bodies ran to the end, and both saw that their task had been cancelled.
    EXPECT_EQ(sawCancellation.load(), 2);
}

} // namespace
} // namespace CVFSModuleTests
