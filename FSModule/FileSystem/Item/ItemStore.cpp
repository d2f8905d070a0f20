/*
 * Keeps the item table. get and remove change per-identifier lookup counts under the table's lock,
 * and forEach copies the stored items out before visiting them, so its bodies run without that
 * lock.
 */
#include "FSModule/FileSystem/Item/ItemStore.hpp"

#include "Common/Logger.hpp"
#include "Foundation/Extensions/FatalError.hpp"
#include "Platform/Tasks/TaskGroup.hpp"

#include <vector>

namespace CVFSModule {

const char* Item::Store::Error::what() const noexcept
{
    switch (code) {
    case Code::itemNotFound:
        return "itemNotFound";
    case Code::itemCollision:
        return "itemCollision";
    }
    // Reached only for a code outside the enum's named values.
    return "Item::Store::Error";
}

std::shared_ptr<Item> Item::Store::get(FSItemID id, const Initializer& initializer)
{
    return table.withLock([&](Table& entries) {
        if (const auto stored = entries.find(id); stored != entries.end()) {
            ++stored->second.lookups;
            return stored->second.item;
        }
        auto item = std::make_shared<Item>(id);
        // Held for writing while it is filled in, so the initializer passes the item's lock checks.
        const bool initialized = Item::withLocks(Item::tryLocking, {LockStateConstraint::writing(item)}, [&] { initializer(*item); });
        if (!initialized) {
            CVCommon::Log::fsmodule.error("New item already locked");
            CVFoundation::fatalError("New item already locked");
        }
        entries.emplace(id, Entry{item, 1});
        return item;
    });
}

std::int64_t Item::Store::remove(const Item& item)
{
    return table.withLock([&](Table& entries) {
        const auto stored = entries.find(item.fileID());
        if (stored == entries.end()) {
            throw Error(Error::Code::itemNotFound);
        }
        // Example: an item returned by get three times reports 3 here, and the entry is gone
        // afterwards.
        const auto count = stored->second.lookups;
        entries.erase(stored);
        return count;
    });
}

std::optional<std::int64_t> Item::Store::lookups(FSItemID id) const
{
    return table.withLock([&](const Table& entries) -> std::optional<std::int64_t> {
        const auto stored = entries.find(id);
        if (stored == entries.end()) {
            return std::nullopt;
        }
        return stored->second.lookups;
    });
}

Concurrency::Task<void> Item::Store::forEach(Body body) const
{
    auto snapshot = table.withLock([](const Table& entries) {
        std::vector<std::shared_ptr<Item>> items;
        items.reserve(entries.size());
        for (const auto& [id, entry] : entries) {
            items.push_back(entry.item);
        }
        return items;
    });
    // Nothing to visit: returns without creating a task group.
    if (snapshot.empty()) {
        co_return;
    }
    auto visiting = Concurrency::withDiscardingTaskGroup([&snapshot, &body](Concurrency::DiscardingTaskGroup& group) -> Concurrency::Task<void> {
        for (const auto& item : snapshot) {
            // Each child copies body and the item pointer, so the item stays alive for its visit
            // even if it is removed from the store meanwhile.
            group.addTask([body, item] { return body(item); });
        }
        co_return;
    });
    co_await visiting;
}

} // namespace CVFSModule
