#pragma once

// The machinery behind Item::withLocks: the request table of one call, the locks it holds, and the
// binding of the task's lock state while its operation runs.

#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskContext.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace CVFSModule {

class Item;

/// The mode in which an operation holds an item: shared (`reading`, possibly upgradable to
/// exclusive during the operation) or exclusive (`writing`).
class ItemLockMode {
public:
    static constexpr ItemLockMode reading(bool upgradable = false) { return ItemLockMode(false, upgradable); }
    static constexpr ItemLockMode writing() { return ItemLockMode(true, false); }

    constexpr bool isWriting() const { return exclusive; }
    constexpr bool isUpgradable() const { return upgradable; }

    friend constexpr bool operator==(ItemLockMode, ItemLockMode) = default;

private:
    constexpr ItemLockMode(bool exclusive, bool upgradable)
        : exclusive(exclusive)
        , upgradable(upgradable)
    {
    }

    bool exclusive;
    bool upgradable;
};

/// One item of a lock request or of a task's lock state, with its mode.
struct ItemLockEntry {
    std::shared_ptr<Item> item;
    ItemLockMode mode;
};

/// What a task holds through its enclosing locked operations: one entry per item (by file ID).
using ItemLockState = std::vector<ItemLockEntry>;

/// Raised by the upgrade handler when another holder's upgrade of the same item is pending. It
/// never leaves Item::withLocks: the call runs once more with the upgradable entries exclusive.
struct LockUpgradeError : std::exception {
    const char* what() const noexcept override;
};

/// Turns the caller's upgradable shared holds into exclusive ones in place.
using ItemUpgradeHandler = std::function<Concurrency::Task<void>()>;

namespace ItemLocks {

/// The entry of the item with this file ID; none when the state has no such item.
ItemLockEntry* find(ItemLockState& state, std::uint64_t fileID);
const ItemLockEntry* find(const ItemLockState& state, std::uint64_t fileID);

/// The items of one call, one entry per file ID (a later mode replaces an earlier one; the earlier
/// item object stays the key), kept in the order in which they are locked: ascending file ID.
class RequestTable {
public:
    /// Requests without an item are dropped.
    template <class Constraint>
    explicit RequestTable(const std::vector<Constraint>& requests)
    {
        entries.reserve(requests.size());
        for (const auto& request : requests) {
            if (auto entry = request.toItemLockState()) {
                add(std::move(*entry));
            }
        }
        sort();
    }

    bool isEmpty() const { return entries.empty(); }
    bool hasUpgradable() const;

    std::size_t count() const { return entries.size(); }

    /// Locking goes in ascending file-ID order: the locks that are free are taken at once, up to
    /// the first busy one (answers how many), and the rest are waited for from there on. With
    /// `upgrade`, upgradable entries are taken exclusive. Split so that the usual case, every lock
    /// free, costs no suspension and no coroutine frame.
    std::size_t lockFree(bool upgrade) const;
    Concurrency::Task<void> lockFrom(std::size_t first, bool upgrade) const;
    /// Takes every lock that is free at once, in ascending order; at the first busy one releases
    /// what it took (in reverse) and answers false.
    bool tryLockAll() const;
    /// Releases in descending file-ID order.
    void unlockAll() const;

    /// Upgrades the upgradable shared entries in table order; stops at the first entry that is
    /// not one. Raises LockUpgradeError when the lock refuses.
    Concurrency::Task<void> upgradeAll() const;

    /// The lock state an operation of this call sees: `enclosing` plus this call's items, an item
    /// in both being `writing` when either side is, else keeping the enclosing mode.
    ItemLockState mergedWith(const ItemLockState& enclosing) const;

private:
    struct Entry {
        std::shared_ptr<Item> item;
        ItemLockMode mode;
        // Read once, so the order stays consistent even if an attribute reply renumbers the item.
        std::uint64_t fileID;
    };

    void add(ItemLockEntry request);
    void sort();

    std::vector<Entry> entries;
};

/// Releases a call's locks when it goes out of scope, on every path out of the operation.
class HeldLocks {
public:
    explicit HeldLocks(const RequestTable& table) : table(table) {}
    ~HeldLocks() { table.unlockAll(); }
    HeldLocks(const HeldLocks&) = delete;
    HeldLocks& operator=(const HeldLocks&) = delete;

private:
    const RequestTable& table;
};

/// Binds the task's lock state for a scope, then restores the enclosing one. Both forms of
/// withLocks use it: the try form must bind without suspending, and a scoped binding costs the
/// hot path no coroutine frames. Outside any task there is nothing to bind.
class StateBinding {
public:
    explicit StateBinding(ItemLockState state);
    ~StateBinding();
    StateBinding(const StateBinding&) = delete;
    StateBinding& operator=(const StateBinding&) = delete;

private:
    Concurrency::detail::TaskContext* context;
    std::shared_ptr<const Concurrency::detail::LocalBinding> previous;
};

/// A handler that does nothing: the plain form, and the retry whose items are exclusive already.
const ItemUpgradeHandler& noUpgrade();

} // namespace ItemLocks

} // namespace CVFSModule
