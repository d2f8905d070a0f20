#pragma once

#include "FSModule/FileSystem/Item/ItemLocks.hpp"

#include "Foundation/Concurrency/AsyncReadWriteLock.hpp"
#include "Platform/FSKit/FSFileName.hpp"
#include "Platform/FSKit/FSItem.hpp"
#include "Platform/FSKit/FSItemAttributes.hpp"
#include "Platform/FSKit/FSOptions.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskLocal.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace CVFSModule {

using FSKit::FSFileName;
using FSKit::FSItem;
using FSKit::FSItemAttributes;
using FSKit::FSItemID;

/// One node of the FUSE file system as FSKit knows it: its attributes, its lock, its life state,
/// the last name it was seen under and the FUSE handle its FSKit opens share.
///
/// Every field but the lock is read and changed under the item's lock, except the file ID:
/// equality, hashing, the store and the lock order read it without the lock while an attribute
/// reply may renumber the item. The record keeps the file ID atomically for them.
class Item : public FSItem {
public:
    enum class State { active, reclaimed, dangling };

    /// The one FUSE open of an item, shared by all of its FSKit opens.
    class FileHandle {
    public:
        FileHandle(FSKit::FSVolumeOpenModes modes, std::uint64_t fileDescriptor, std::uint32_t flags,
            std::uint32_t returnedFlags)
            : modes(modes)
            , fileDescriptor(fileDescriptor)
            , flags(flags)
            , returnedFlags(returnedFlags)
        {
        }

        // The access modes of Darwin's open flags.
        static constexpr std::uint32_t readOnly = 0;
        static constexpr std::uint32_t writeOnly = 1;
        static constexpr std::uint32_t readWrite = 2;
        static constexpr std::uint32_t accessModes = 3;

        bool reads() const
        {
            const auto access = flags & accessModes;
            return access == readOnly || access == readWrite;
        }
        bool writes() const
        {
            const auto access = flags & accessModes;
            return access == writeOnly || access == readWrite;
        }
        // Whether the handle gives every access an open in `wanted` asks for.
        bool serves(FSKit::FSVolumeOpenModes wanted) const
        {
            return (reads() || !wanted.contains(FSKit::FSVolumeOpenModes::read)) &&
                (writes() || !wanted.contains(FSKit::FSVolumeOpenModes::write));
        }

        const FSKit::FSVolumeOpenModes modes;
        const std::uint64_t fileDescriptor;  // the `fh` the file-system process gave
        const std::uint32_t flags;           // the open flags that were sent
        const std::uint32_t returnedFlags;   // `open_flags` of the reply
        std::int64_t count = 1;              // FSKit opens sharing the handle
    };

    using LockMode = ItemLockMode;
    using UpgradeHandler = ItemUpgradeHandler;

    /// A shared or exclusive request for one item; a request without an item asks for nothing.
    class LockStateConstraint {
    public:
        static LockStateConstraint reading(std::shared_ptr<Item> item) { return {std::move(item), LockMode::reading()}; }
        static LockStateConstraint writing(std::shared_ptr<Item> item) { return {std::move(item), LockMode::writing()}; }

        std::optional<ItemLockEntry> toItemLockState() const;

    private:
        LockStateConstraint(std::shared_ptr<Item> item, LockMode mode) : item(std::move(item)), mode(mode) {}
        std::shared_ptr<Item> item;
        LockMode mode;
    };

    /// As LockStateConstraint, with shared requests that may be upgraded during the operation.
    class UpgradableLockStateConstraint {
    public:
        static UpgradableLockStateConstraint reading(std::shared_ptr<Item> item, bool upgradable)
        {
            return {std::move(item), LockMode::reading(upgradable)};
        }
        static UpgradableLockStateConstraint writing(std::shared_ptr<Item> item) { return {std::move(item), LockMode::writing()}; }

        std::optional<ItemLockEntry> toItemLockState() const;

    private:
        UpgradableLockStateConstraint(std::shared_ptr<Item> item, LockMode mode) : item(std::move(item)), mode(mode) {}
        std::shared_ptr<Item> item;
        LockMode mode;
    };

    /// Selects the synchronous form of withLocks that never waits.
    struct TryTag {};
    static constexpr TryTag tryLocking{};

    class Store;

    /// The items the current task holds through withLocks, with their requested modes.
    static const Concurrency::TaskLocal<ItemLockState> lockState;

    explicit Item(FSItemID fileID);
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    /// The item's file ID; safe without the item's lock.
    FSItemID fileID() const noexcept { return attributes->fileID(); }

    bool isEqual(const FSItem* other) const override;
    std::size_t hash() const override;
    std::string debugDescription() const override;

    /// Logs "State of item %s accessed without item being locked" unless the task holds the item
    /// for writing or in exactly `mode`. The caller goes on either way.
    void assertLocked(LockMode mode) const;

    /// The last name the item was seen under; reading wants a shared hold, writing an exclusive one.
    std::optional<FSFileName> debugName() const;
    void setDebugName(std::optional<FSFileName> name);

    /// Runs `operation()` (a Task) holding the requested items, locked in ascending file-ID order
    /// and released in reverse, whether it returns or fails. Its failure passes on after the release.
    template <class Operation>
    static auto withLocks(std::vector<LockStateConstraint> requests, Operation operation)
        -> Concurrency::Task<Concurrency::detail::TaskValueOf<std::invoke_result_t<Operation&>>>;

    /// As above for operations that receive the upgrade handler. When the handler's upgrade is
    /// refused (another holder's upgrade is pending), every lock of the call is released and the
    /// operation runs once more from its start, its upgradable items held exclusive.
    template <class Operation>
    static auto withLocks(std::vector<UpgradableLockStateConstraint> requests, Operation operation)
        -> Concurrency::Task<Concurrency::detail::TaskValueOf<std::invoke_result_t<Operation&, const UpgradeHandler&>>>;

    /// The synchronous form: never waits. When a lock is busy it holds nothing, does not run the
    /// operation and answers none (false for an operation without a value).
    template <class Operation>
    static auto withLocks(TryTag, const std::vector<LockStateConstraint>& requests, Operation&& operation);

    CVFoundation::AsyncReadWriteLock& lock() { return itemLock; }

    /// The record reported to FSKit (the reference is fixed, its contents change under the lock).
    const std::shared_ptr<FSItemAttributes> attributes;
    State state = State::active;
    std::shared_ptr<FileHandle> fh;

private:
    template <class R, class Operation>
    static Concurrency::Task<R> run(const ItemLocks::RequestTable& table, bool upgrade, const UpgradeHandler& handler,
        Operation& operation);
    template <class R, class Operation>
    static Concurrency::Task<R> withUpgradableLocks(ItemLocks::RequestTable table, Operation operation);

    CVFoundation::AsyncReadWriteLock itemLock;
    std::optional<FSFileName> storedDebugName;
};

template <class R, class Operation>
Concurrency::Task<R> Item::run(const ItemLocks::RequestTable& table, bool upgrade, const UpgradeHandler& handler,
    Operation& operation)
{
    if (const auto taken = table.lockFree(upgrade); taken < table.count()) {
        auto waiting = table.lockFrom(taken, upgrade);
        co_await waiting;
    }
    std::optional<Concurrency::Outcome<R>> outcome;
    {
        // Declared in this order so that the binding ends before the locks are released.
        ItemLocks::HeldLocks held(table);
        ItemLocks::StateBinding binding(table.mergedWith(lockState.get()));
        auto running = operation(handler);
        outcome.emplace(co_await std::move(running).settled());
    }
    // A failure passes on once the locks are released, without being raised again.
    if (outcome->failed()) {
        co_await Concurrency::fail(outcome->takeError());
    }
    co_return outcome->take();
}

template <class R, class Operation>
Concurrency::Task<R> Item::withUpgradableLocks(ItemLocks::RequestTable table, Operation operation)
{
    if (table.isEmpty()) {
        auto running = operation(ItemLocks::noUpgrade());
        co_return co_await running;
    }
    if (!table.hasUpgradable()) {
        auto running = run<R>(table, false, ItemLocks::noUpgrade(), operation);
        auto outcome = co_await std::move(running).settled();
        if (outcome.failed()) {
            co_await Concurrency::fail(outcome.takeError());
        }
        co_return outcome.take();
    }
    const UpgradeHandler upgrade = [&table] { return table.upgradeAll(); };
    try {
        auto attempt = run<R>(table, false, upgrade, operation);
        co_return co_await attempt;
    } catch (const LockUpgradeError&) {
        // The attempt has released every lock: the pending upgrade of the other holder completes
        // and this call queues behind it, exclusive from the start.
    }
    auto retry = run<R>(table, true, ItemLocks::noUpgrade(), operation);
    co_return co_await retry;
}

template <class Operation>
auto Item::withLocks(std::vector<LockStateConstraint> requests, Operation operation)
    -> Concurrency::Task<Concurrency::detail::TaskValueOf<std::invoke_result_t<Operation&>>>
{
    using R = Concurrency::detail::TaskValueOf<std::invoke_result_t<Operation&>>;
    ItemLocks::RequestTable table(requests);
    if (table.isEmpty()) {
        auto running = operation();
        co_return co_await running;
    }
    auto ignoringHandler = [&operation](const UpgradeHandler&) { return operation(); };
    auto running = run<R>(table, false, ItemLocks::noUpgrade(), ignoringHandler);
    auto outcome = co_await std::move(running).settled();
    if (outcome.failed()) {
        co_await Concurrency::fail(outcome.takeError());
    }
    co_return outcome.take();
}

template <class Operation>
auto Item::withLocks(std::vector<UpgradableLockStateConstraint> requests, Operation operation)
    -> Concurrency::Task<Concurrency::detail::TaskValueOf<std::invoke_result_t<Operation&, const UpgradeHandler&>>>
{
    using R = Concurrency::detail::TaskValueOf<std::invoke_result_t<Operation&, const UpgradeHandler&>>;
    return withUpgradableLocks<R>(ItemLocks::RequestTable(requests), std::move(operation));
}

template <class Operation>
auto Item::withLocks(TryTag, const std::vector<LockStateConstraint>& requests, Operation&& operation)
{
    using R = std::invoke_result_t<Operation&>;
    using Answer = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    const ItemLocks::RequestTable table(requests);
    const auto runOperation = [&]() -> Answer {
        if constexpr (std::is_void_v<R>) {
            operation();
            return true;
        } else {
            return Answer(operation());
        }
    };
    if (table.isEmpty()) {
        return runOperation();
    }
    if (!table.tryLockAll()) {
        return Answer{};
    }
    ItemLocks::HeldLocks held(table);
    ItemLocks::StateBinding binding(table.mergedWith(lockState.get()));
    return runOperation();
}

} // namespace CVFSModule
