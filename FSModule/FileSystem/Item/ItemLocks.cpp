/*
 * Carries out Item::withLocks. A RequestTable holds one entry per file ID, sorted by ascending
 * file ID. It takes the free locks at once and waits for the rest, releases in reverse order, and
 * upgrades its upgradable shared entries when asked. It also merges its entries into the task's
 * lock state. StateBinding installs that merged state as the value of Item::lockState for a scope,
 * then puts back the binding it found, so nested bindings must end in reverse order of creation.
 */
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
    // Example: reading(true) is taken shared on a first attempt (upgrade false) and exclusive in
    // the retry (upgrade true), while writing is exclusive in both.
    if (mode.isWriting() || (upgrade && mode.isUpgradable())) {
        return Mode::writing;
    }
    return Mode::reading;
}

Concurrency::Task<void> nothingToUpgrade()
{
    co_return;
}

} // namespace

ItemLockEntry* find(ItemLockState& state, std::uint64_t fileID)
{
    // Items are keyed by file ID, as in Item::isEqual.
    const auto found = std::ranges::find_if(state, [fileID](const ItemLockEntry& entry) { return entry.item->fileID() == fileID; });
    return found == state.end() ? nullptr : &*found;
}

const ItemLockEntry* find(const ItemLockState& state, std::uint64_t fileID)
{
    return find(const_cast<ItemLockState&>(state), fileID);
}

void RequestTable::add(ItemLockEntry request)
{
    const auto fileID = request.item->fileID();
    const auto known = std::ranges::find(entries, fileID, &Entry::fileID);
    if (known != entries.end()) {
        // Example: reading(A) then writing(A) leaves one writing entry, but writing(A) then
        // reading(A) leaves one reading entry, because the last mode wins rather than the stronger
        // one.
        known->mode = request.mode;
        return;
    }
    entries.push_back(Entry{std::move(request.item), request.mode, fileID});
}

void RequestTable::sort()
{
    std::ranges::sort(entries, {}, &Entry::fileID);
}

bool RequestTable::hasUpgradable() const
{
    return std::ranges::any_of(entries, [](const Entry& entry) { return entry.mode == ItemLockMode::reading(true); });
}

std::size_t RequestTable::lockFree(bool upgrade) const
{
    std::size_t taken = 0;
    // Locks before the first busy one stay held. Example: with three entries and the second busy,
    // this answers 1 holding only the first, and lockFrom(1) then waits for the second and third
    // in turn.
    while (taken < entries.size() && entries[taken].item->lock().tryLock(lockModeOf(entries[taken].mode, upgrade))) {
        ++taken;
    }
    return taken;
}

Concurrency::Task<void> RequestTable::lockFrom(std::size_t first, bool upgrade) const
{
    for (auto index = first; index < entries.size(); ++index) {
        auto granted = entries[index].item->lock().lock(lockModeOf(entries[index].mode, upgrade));
        // Each lock is awaited before the next is asked for, so every call acquires in the same
        // ascending order.
        co_await granted;
    }
}

bool RequestTable::tryLockAll() const
{
    auto taken = lockFree(false);
    if (taken == entries.size()) {
        return true;
    }
    while (taken > 0) {
        entries[--taken].item->lock().unlock();
    }
    return false;
}

void RequestTable::unlockAll() const
{
    for (const auto& entry : std::views::reverse(entries)) {
        entry.item->lock().unlock();
    }
}

Concurrency::Task<void> RequestTable::upgradeAll() const
{
    for (const auto& entry : entries) {
        if (entry.mode != ItemLockMode::reading(true)) {
            break;
        }
        auto upgrading = entry.item->lock().upgrade();
        // A refusal throws after any earlier entries were already upgraded. withUpgradableLocks
        // then lets every lock go and retries with these entries exclusive.
        const bool upgraded = co_await upgrading;
        if (!upgraded) {
            throw LockUpgradeError();
        }
    }
}

ItemLockState RequestTable::mergedWith(const ItemLockState& enclosing) const
{
    ItemLockState merged = enclosing;
    for (const auto& entry : entries) {
        auto* held = find(merged, entry.fileID);
        if (!held) {
            merged.push_back(ItemLockEntry{entry.item, entry.mode});
        } else if (entry.mode.isWriting()) {
            // Only ever promotes: an enclosing writing hold is never lowered to this call's
            // reading.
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
    // The binding TaskLocal::withValue makes, so Item::lockState.get() and child tasks see it, in
    // one allocation with the state: the binding node owns the state, and every reader of the
    // value reaches it through a live node.
    struct Node {
        Concurrency::detail::LocalBinding binding;
        ItemLockState state;
    };
    auto node = std::make_shared<Node>();
    node->state = std::move(state);
    previous = context->locals;
    node->binding = Concurrency::detail::LocalBinding{
        &Item::lockState, std::shared_ptr<const void>(std::shared_ptr<const void>(), &node->state), previous};
    context->locals = std::shared_ptr<const Concurrency::detail::LocalBinding>(node, &node->binding);
}

StateBinding::~StateBinding()
{
    if (context) {
        context->locals = std::move(previous);
    }
}

const ItemUpgradeHandler& noUpgrade()
{
    // Built once on first use. Each call yields a task that finishes without doing anything.
    static const ItemUpgradeHandler handler = [] { return nothingToUpgrade(); };
    return handler;
}

} // namespace ItemLocks

} // namespace CVFSModule
