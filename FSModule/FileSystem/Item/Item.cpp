/*
 * Base of the module's FSKit items. Each item holds an attributes object carrying its file ID, and
 * equality and hashing use only that ID. A task-local lock state records which items the current
 * task holds and in which mode. Accessors of guarded state check that state and log, without
 * stopping, when the item is not suitably locked.
 */
#include "FSModule/FileSystem/Item/Item.hpp"

#include "Common/Logger.hpp"

#include <ctime>
#include <functional>

namespace CVFSModule {

// Each task starts from an empty ItemLockState.
const Concurrency::TaskLocal<ItemLockState> Item::lockState{ItemLockState{}};

// A constraint without an item gives no entry.
std::optional<ItemLockEntry> Item::LockStateConstraint::toItemLockState() const
{
    if (!item) {
        return std::nullopt;
    }
    return ItemLockEntry{item, mode};
}

std::optional<ItemLockEntry> Item::UpgradableLockStateConstraint::toItemLockState() const
{
    if (!item) {
        return std::nullopt;
    }
    return ItemLockEntry{item, mode};
}

Item::Item(FSItemID fileID)
    : attributes(std::make_shared<FSItemAttributes>())
{
    attributes->setFileID(fileID);
    attributes->setSize(0);
    attributes->setFlags(0);
    // All four times start as the same creation instant.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    attributes->setAddedTime(now);
    attributes->setBirthTime(now);
    attributes->setChangeTime(now);
    attributes->setModifyTime(now);
    // The values stay (the file ID above all); FUSE attribute replies make them valid.
    attributes->invalidateAllProperties();
}

bool Item::isEqual(const FSItem* other) const
{
    // Items of another class never compare equal, even with the same number.
    const auto* item = dynamic_cast<const Item*>(other);
    return item != nullptr && item->fileID() == fileID();
}

std::size_t Item::hash() const
{
    // Hashes only the file ID, which agrees with isEqual.
    return std::hash<FSItemID>{}(fileID());
}

std::string Item::debugDescription() const
{
    return "Item(fileID: " + std::to_string(fileID()) + ")";
}

void Item::assertLocked(LockMode mode) const
{
    const auto* entry = ItemLocks::find(lockState.get(), fileID());
    // A writing lock satisfies either mode, but a reading lock satisfies only a reading check; the
    // lock must be held by the current task, since lockState is task-local.
    if (entry && (entry->mode.isWriting() || entry->mode == mode)) {
        return;
    }
    // Only logs: the access goes on either way.
    CVCommon::Log::fsmodule.error("State of item %s accessed without item being locked", debugDescription());
}

std::optional<FSFileName> Item::debugName() const
{
    assertLocked(LockMode::reading());
    return storedDebugName;
}

void Item::setDebugName(std::optional<FSFileName> name)
{
    // Changing the name needs the writing lock, while reading it accepts either lock.
    assertLocked(LockMode::writing());
    storedDebugName = std::move(name);
}

} // namespace CVFSModule
