/*
 * Tests the file-system item in six areas: a new item's identifier and attributes, equality and
 * hashing by file ID, renumbering by an attribute record, the open-file record, and the lock
 * check. The lock check logs an error when the running task lacks the lock mode an access needs.
 * Lock-holding cases run a callback through Item::withLocks inside a task that
 * Concurrency::blockOn drives to completion. A log capture is created before the access, and
 * loggedUnlockedAccess searches it for the error record. The last test has reader threads compare
 * identities while a locked task renumbers the item 2000 times.
 */
#include "FSModule/FileSystem/Item/Item.hpp"

#include "FSModule/Extensions/FUSEAttributeConversions.hpp"
#include "tests/Foundation/ConcurrencyTestSupport.hpp"

#include "Platform/Log/LogCapture.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace CVFSModuleTests {
namespace {

using Concurrency::Task;
using CVFSModule::Item;
using FSKit::FSItemAttribute;
using LockMode = Item::LockMode;

// Any FSItem that is not an Item.
class OtherItem : public FSKit::FSItem {};

// Scans the captured records for an error-level record in the "fsmodule" category whose message
// contains the unlocked-access text. The same text at another level or in another category does
// not count.
bool loggedUnlockedAccess(const os::LogCapture& log)
{
    for (const auto& record : log.records()) {
        if (record.level == os::LogLevel::error && record.category == "fsmodule" &&
            record.message.find("accessed without item being locked") != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(Item, NewItemHasItsIdentifierAndNothingValid)
{
    const Item item(42);
    const auto& attributes = *item.attributes;
    EXPECT_EQ(item.fileID(), 42u);
    EXPECT_EQ(attributes.fileID(), 42u);
    EXPECT_EQ(attributes.size(), 0u);
    EXPECT_EQ(attributes.flags(), 0u);
    EXPECT_TRUE(attributes.validAttributes().isEmpty());
    // The added time must be set, so its seconds are positive. Birth, change and modify times must
    // equal it to the nanosecond, while the access time stays at zero.
    const auto added = attributes.addedTime();
    EXPECT_GT(added.tv_sec, 0);
    for (const auto time : {attributes.birthTime(), attributes.changeTime(), attributes.modifyTime()}) {
        EXPECT_EQ(time.tv_sec, added.tv_sec);
        EXPECT_EQ(time.tv_nsec, added.tv_nsec);
    }
    EXPECT_EQ(attributes.accessTime().tv_sec, 0);
    EXPECT_EQ(item.state, Item::State::active);
    // There is no file handle until one is assigned.
    EXPECT_EQ(item.fh, nullptr);
}

TEST(Item, EqualityAndHashFollowTheFileID)
{
    const Item first(7);
    const Item second(7);
    const Item third(8);
    const OtherItem other;
    // Equality compares file IDs between Items. The same number is equal and hashes alike; a
    // different number, an FSItem of another class, and null are all unequal.
    EXPECT_TRUE(first.isEqual(&second));
    EXPECT_EQ(first.hash(), second.hash());
    EXPECT_FALSE(first.isEqual(&third));
    EXPECT_FALSE(first.isEqual(&other));
    EXPECT_FALSE(first.isEqual(nullptr));
}

TEST(Item, AttributeRecordWithAnotherInodeRenumbersTheItem)
{
    Item item(7);
    const Item same(7);
    const Item renumbered(100);
    // Zero-initialised record with only ino and mode filled in; mode 0100644 is a regular file
    // with rw-r--r-- permissions.
    CVChannel::fuse_attr record{};
    record.ino = 99;
    record.mode = 0100644;
    CVFSModule::apply(*item.attributes, record);
    // The record carries inode 99 but the item becomes file ID 100, so node numbers and file IDs
    // are not the same values; nodeID maps 100 back to 99.
    EXPECT_EQ(item.fileID(), 100u);
    // Once renumbered, the item no longer equals its old twin, and it equals and hashes like an
    // item built with 100.
    EXPECT_FALSE(item.isEqual(&same));
    EXPECT_TRUE(item.isEqual(&renumbered));
    EXPECT_EQ(item.hash(), renumbered.hash());
    EXPECT_EQ(CVFSModule::nodeID(item.fileID()), 99u);
}

TEST(Item, FileHandleStartsWithOneOpen)
{
    Item item(5);
    // The arguments are open modes, descriptor 0x1234, flags 0x202 and returned flags 1; a freshly
    // made handle counts one open.
    item.fh = std::make_shared<Item::FileHandle>(FSKit::FSVolumeOpenModes::read, 0x1234, 0x202, 1);
    EXPECT_EQ(item.fh->count, 1);
    EXPECT_EQ(item.fh->fileDescriptor, 0x1234u);
    EXPECT_EQ(item.fh->flags, 0x202u);
    EXPECT_EQ(item.fh->returnedFlags, 1u);
    EXPECT_EQ(item.fh->modes, FSKit::FSVolumeOpenModes::read);
}

// ---- The lock check ----

struct AssertCase {
    const char* name;
    std::optional<LockMode> held; // none: not held at all
    LockMode asked;
    // Whether the check is expected to write the unlocked-access error.
    bool logs;
    // Lets gtest print only the case's name wherever a parameter is shown.
    friend void PrintTo(const AssertCase& testCase, std::ostream* out) { *out << testCase.name; }
};

class AssertLockedTest : public ::testing::TestWithParam<AssertCase> {};

// With held empty, assertLocked runs directly in the task with no lock taken. Otherwise it runs
// inside a withLocks callback that holds the item in the held mode: writing, or reading with or
// without upgradability.
Task<void> assertUnder(std::shared_ptr<Item> item, std::optional<LockMode> held, LockMode asked)
{
    if (!held) {
        item->assertLocked(asked);
        co_return;
    }
    // The upgrade handler is ignored; only the mode held while the callback runs matters.
    auto check = [item, asked](const Item::UpgradeHandler&) -> Task<void> {
        item->assertLocked(asked);
        co_return;
    };
    const auto request = held->isWriting() ? Item::UpgradableLockStateConstraint::writing(item)
                                           : Item::UpgradableLockStateConstraint::reading(item, held->isUpgradable());
    auto locked = Item::withLocks({request}, check);
    co_await locked;
}

TEST_P(AssertLockedTest, LogsExactlyWhenTheTaskLacksTheMode)
{
    const auto& param = GetParam();
    os::LogCapture log;
    auto item = std::make_shared<Item>(3);
    // The capture is created before the task runs, so it catches any record assertLocked writes.
    Concurrency::blockOn(assertUnder(item, param.held, param.asked));
    EXPECT_EQ(loggedUnlockedAccess(log), param.logs);
}

// Writing satisfies a reading check, and plain reading satisfies only reading. An upgradable read
// satisfies another upgradable read but neither a plain reading nor a writing check. Holding
// nothing satisfies nothing.
INSTANTIATE_TEST_SUITE_P(Item, AssertLockedTest,
    ::testing::Values(AssertCase{"ReadingUnderWriting", LockMode::writing(), LockMode::reading(), false},
        AssertCase{"ReadingUnderReading", LockMode::reading(), LockMode::reading(), false},
        AssertCase{"ReadingUnderUpgradable", LockMode::reading(true), LockMode::reading(), true},
        AssertCase{"ReadingUnheld", std::nullopt, LockMode::reading(), true},
        AssertCase{"WritingUnderWriting", LockMode::writing(), LockMode::writing(), false},
        AssertCase{"WritingUnderReading", LockMode::reading(), LockMode::writing(), true},
        AssertCase{"WritingUnderUpgradable", LockMode::reading(true), LockMode::writing(), true},
        AssertCase{"WritingUnheld", std::nullopt, LockMode::writing(), true},
        AssertCase{"UpgradableUnderUpgradable", LockMode::reading(true), LockMode::reading(true), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Item, CheckOutsideAnyTaskLogsAndTheAccessGoesAhead)
{
    os::LogCapture log;
    Item item(3);
    item.setDebugName(FSKit::FSFileName::initWithString("name"));
    // setDebugName runs outside any task and so logs the error, yet the name is still stored and
    // read back.
    EXPECT_TRUE(loggedUnlockedAccess(log));
    EXPECT_EQ(item.debugName(), FSKit::FSFileName::initWithString("name"));
}

TEST(Item, HoldingAnotherItemWithTheSameIdentifierCounts)
{
    os::LogCapture log;
    auto held = std::make_shared<Item>(3);
    auto twin = std::make_shared<Item>(3);
    // The lock is taken on held but checked on twin, a separate object with the same file ID 3. No
    // error is logged, so the check matches by identifier, not by object.
    auto check = [twin]() -> Task<void> {
        twin->assertLocked(LockMode::writing());
        co_return;
    };
    Concurrency::blockOn(Item::withLocks({Item::LockStateConstraint::writing(held)}, check));
    EXPECT_FALSE(loggedUnlockedAccess(log));
}

// ---- Identity read while an attribute reply renumbers the item ----

TEST(Item, IdentityReadsRaceWithRenumberingSafely)
{
    auto item = std::make_shared<Item>(10);
    const Item probe(10);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    // One set per reader, so no two threads insert into the same set.
    std::vector<std::unordered_set<FSKit::FSItemID>> seen(3);
    for (auto& ids : seen) {
        readers.emplace_back([&item, &probe, &done, &ids] {
            while (!done.load()) {
                // Only whole identifiers may be seen: the one before and the one after a reply.
                ids.insert(item->isEqual(&probe) ? 10 : item->fileID());
            }
        });
    }
    auto renumber = [item]() -> Task<void> {
        for (std::uint64_t round = 0; round < 2000; ++round) {
            CVChannel::fuse_attr record{};
            // Inodes alternate 9, 19, 9, and so on. With the mapping seen above, they give IDs 10
            // and 20; round 1999 is odd, so the final ID is 20.
            record.ino = 9 + (round % 2) * 10;
            record.mode = 0100644;
            CVFSModule::apply(*item->attributes, record);
        }
        co_return;
    };
    Concurrency::blockOn(Item::withLocks({Item::LockStateConstraint::writing(item)}, renumber));
    // Set only after the locked task finishes, so the readers overlap every renumbering round.
    done = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(item->fileID(), 20u);
    EXPECT_FALSE(item->isEqual(&probe));
    for (const auto& ids : seen) {
        for (const auto id : ids) {
            // Any other value would be a torn mix of the two identifiers.
            EXPECT_TRUE(id == 10 || id == 20) << id;
        }
    }
}

} // namespace
} // namespace CVFSModuleTests
