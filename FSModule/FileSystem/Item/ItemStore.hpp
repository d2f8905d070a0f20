#pragma once

#include "FSModule/FileSystem/Item/Item.hpp"

#include "Foundation/Concurrency/Protected.hpp"
#include "Platform/Tasks/Task.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

namespace CVFSModule {

/// The volume's table of the items FSKit knows, by identifier, each with the number of FUSE
/// lookups it stands for: one item object per identifier while it is stored, and the whole count
/// handed back when FSKit reclaims it (the FORGET's nlookup).
class Item::Store {
public:
    class Error : public std::exception {
    public:
        enum class Code { itemNotFound, itemCollision };

        explicit Error(Code code) : code(code) {}
        const char* what() const noexcept override;

        Code code;
    };

    /// Fills in a new item while the store holds it for writing. Short and synchronous: it runs
    /// inside the table's lock.
    using Initializer = std::function<void(Item&)>;
    using Body = std::function<Concurrency::Task<void>(std::shared_ptr<Item>)>;

    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    /// The stored item for `id` with one more lookup, or a new item run through `initializer` and
    /// stored with one lookup. A failing initializer stores nothing and its error passes on.
    std::shared_ptr<Item> get(FSItemID id, const Initializer& initializer);

    /// Takes out the entry under the item's current file ID and gives its lookup count; throws
    /// itemNotFound (changing nothing) when there is none, as after the item was renumbered.
    std::int64_t remove(const Item& item);

    /// The lookups counted for `id`; none when nothing is stored under it.
    std::optional<std::int64_t> lookups(FSItemID id) const;

    /// Runs `body` for every item stored now, each in a child task, concurrently. The first failure
    /// cancels the other children and is rethrown once all of them have ended.
    Concurrency::Task<void> forEach(Body body) const;

private:
    struct Entry {
        std::shared_ptr<Item> item;
        std::int64_t lookups;
    };

    using Table = std::unordered_map<FSItemID, Entry>;

    mutable CVFoundation::Protected<Table> table;
};

} // namespace CVFSModule
