/*
 * Collects the directory entries a volume packs during one enumeration, up to a fixed room. It
 * counts the offers it refused, and all state is kept under one mutex, so the volume and a reader
 * on another thread can each use it safely.
 */
#include "Platform/FSKit/Host/DirectoryEntryCollector.hpp"

namespace FSKit {

bool DirectoryEntryCollector::packEntry(const FSFileName& name, FSItemType itemType, FSItemID itemID,
                                        FSDirectoryCookie nextCookie, const FSItemAttributes* attributes)
{
    std::lock_guard lock(mutex_);
    // Once `room_` entries are held, every later offer is refused and counted. With a room of 0,
    // every offer is refused.
    if (entries_.size() >= room_) {
        ++refusals_;
        return false;
    }
    // The attributes are copied out of the pointer, because the volume's object may not outlive
    // the call.
    entries_.push_back(Entry{name, itemType, itemID, nextCookie,
                             attributes ? std::optional<FSItemAttributes>(*attributes) : std::nullopt});
    return true;
}

std::vector<DirectoryEntryCollector::Entry> DirectoryEntryCollector::entries() const
{
    std::lock_guard lock(mutex_);
    // Readers get a copy of the entries taken under the lock.
    return entries_;
}

std::size_t DirectoryEntryCollector::refusals() const
{
    std::lock_guard lock(mutex_);
    return refusals_;
}

} // namespace FSKit
