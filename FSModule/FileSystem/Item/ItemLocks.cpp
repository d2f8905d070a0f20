#include "FSModule/FileSystem/Item/Item.hpp"

#include <algorithm>
#include <ranges>

namespace CVFSModule {

const char* LockUpgradeError::what() const noexcept
{
    return "lockUpgradeFailed";
}

namespace ItemLocks {
namespace {

using Mode = CVFoundation::AsyncReadWriteLock::Mode;

// The lock mode of a request: upgradable shared entries are exclusive in the retry.
Mode lockModeOf(ItemLockMode mode, bool upgrade)
{
    if (mode.isWriting() || (upgrade && mode.isUpgradable())) {
        return Mode::writing;
    }
    return Mode::reading;
}

// Items are keys by file ID, as in Item::isEqual.
auto findItem(auto& entries, FSItemID fileID)
{
    return std::ranges::find_if(entries, [fileID](const ItemLockEntry& entry) { return entry.item->fileID() == fileID; });
}

Concurrency::Task<void> nothingToUpgrade()
{
    co_return;
}

} // namespace

RequestTable::RequestTable(const std::vector<ItemLockEntry>& requests)
{
    // Each file ID is read once, so the order stays consistent even if an attribute reply
    // renumbers an item meanwhile.
    std::vector<FSItemID> fileIDs;
    entries.reserve(requests.size());
    fileIDs.reserve(requests.size());
    for (const auto& request : requests) {
        const auto fileID = request.item->fileID();
        const auto known = std::ranges::find(fileIDs, fileID);
        if (known != fileIDs.end()) {
            entries[static_cast<std::size_t>(known - fileIDs.begin())].mode = request.mode;
            continue;
        }
        entries.push_back(request);
        fileIDs.push_back(fileID);
    }
    lockOrder.resize(entries.size());
    for (std::size_t index = 0; index < lockOrder.size(); ++index) {
        lockOrder[index] = index;
    }
    std::ranges::sort(lockOrder, {}, [&fileIDs](std::size_t index) { return fileIDs[index]; });
}

bool RequestTable::hasUpgradable() const
{
    return std::ranges::any_of(entries, [](const ItemLockEntry& entry) { return entry.mode == ItemLockMode::reading(true); });
}

Concurrency::Task<void> RequestTable::lockAll(bool upgrade) const
{
    for (const auto index : lockOrder) {
        const auto& entry = entries[index];
        auto granted = entry.item->lock().lock(lockModeOf(entry.mode, upgrade));
        co_await granted;
    }
}

bool RequestTable::tryLockAll() const
{
    for (std::size_t taken = 0; taken < lockOrder.size(); ++taken) {
        const auto& entry = entries[lockOrder[taken]];
        if (!entry.item->lock().tryLock(lockModeOf(entry.mode, false))) {
            while (taken > 0) {
                entries[lockOrder[--taken]].item->lock().unlock();
            }
            return false;
        }
    }
    return true;
}

void RequestTable::unlockAll() const
{
    for (const auto index : std::views::reverse(lockOrder)) {
        entries[index].item->lock().unlock();
    }
}

Concurrency::Task<void> RequestTable::upgradeAll() const
{
    for (const auto& entry : entries) {
        if (entry.mode != ItemLockMode::reading(true)) {
            break;
        }
        auto upgrading = entry.item->lock().upgrade();
        if (!co_await upgrading) {
            throw LockUpgradeError();
        }
    }
}

ItemLockState RequestTable::mergedWith(const ItemLockState& enclosing) const
{
    ItemLockState merged = enclosing;
    for (const auto& entry : entries) {
        const auto held = findItem(merged, entry.item->fileID());
        if (held == merged.end()) {
            merged.push_back(entry);
        } else if (entry.mode.isWriting()) {
            held->mode = ItemLockMode::writing();
        }
    }
    return merged;
}

StateBinding::StateBinding(ItemLockState state)
    : context(Concurrency::detail::TaskContext::current())
{
    if (!context) {
        return;
    }
    // The same binding TaskLocal::withValue makes, so Item::lockState.get() and child tasks see it.
    previous = context->locals;
    context->locals = std::make_shared<const Concurrency::detail::LocalBinding>(Concurrency::detail::LocalBinding{
        &Item::lockState, std::make_shared<const ItemLockState>(std::move(state)), previous});
}

StateBinding::~StateBinding()
{
    if (context) {
        context->locals = std::move(previous);
    }
}

const ItemUpgradeHandler& noUpgrade()
{
    static const ItemUpgradeHandler handler = [] { return nothingToUpgrade(); };
    return handler;
}

} // namespace ItemLocks

} // namespace CVFSModule
