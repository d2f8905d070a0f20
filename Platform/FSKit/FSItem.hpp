#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace FSKit {

// An item's identifier within its volume.
using FSItemID = std::uint64_t;

namespace FSItemIdentifier {
inline constexpr FSItemID invalid = 0;
inline constexpr FSItemID parentOfRoot = 1;
inline constexpr FSItemID rootDirectory = 2;
} // namespace FSItemIdentifier

enum class FSItemType : std::int64_t {
    unknown = 0,
    file = 1,
    directory = 2,
    symlink = 3,
    fifo = 4,
    charDevice = 5,
    blockDevice = 6,
    socket = 7,
};

// The base of every item a volume hands to FSKit. FSKit keeps items by reference
// (std::shared_ptr) and compares them with `isEqual` and `hash`, which a volume may override.
class FSItem {
public:
    virtual ~FSItem() = default;
    FSItem(const FSItem&) = delete;
    FSItem& operator=(const FSItem&) = delete;

    // Identity unless overridden.
    virtual bool isEqual(const FSItem* other) const { return other == this; }
    virtual std::size_t hash() const;
    // How log lines show the item.
    virtual std::string debugDescription() const;

protected:
    FSItem() = default;
};

} // namespace FSKit
