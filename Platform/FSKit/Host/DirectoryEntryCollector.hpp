#pragma once

#include "Platform/FSKit/FSDirectoryEntryPacker.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace FSKit {

// The in-process host's packer: keeps the entries of one enumeration call, with room for a given
// number of them.
class DirectoryEntryCollector : public FSDirectoryEntryPacker {
public:
    struct Entry {
        FSFileName name;
        FSItemType itemType;
        FSItemID itemID;
        FSDirectoryCookie nextCookie;
        std::optional<FSItemAttributes> attributes;
    };

    explicit DirectoryEntryCollector(std::size_t room) : room_(room) {}

    bool packEntry(const FSFileName& name, FSItemType itemType, FSItemID itemID, FSDirectoryCookie nextCookie,
                   const FSItemAttributes* attributes) override;

    std::vector<Entry> entries() const;
    // Entries offered when there was no room.
    std::size_t refusals() const;

private:
    const std::size_t room_;
    mutable std::mutex mutex_; // the packer is called from the volume's task and read from the test's
    std::vector<Entry> entries_;
    std::size_t refusals_ = 0;
};

} // namespace FSKit
