#pragma once

#include "Platform/FSKit/FSFileName.hpp"
#include "Platform/FSKit/FSItem.hpp"
#include "Platform/FSKit/FSItemAttributes.hpp"

#include <cstdint>

namespace FSKit {

// Where an enumeration goes on: the cookie of the next entry (0 starts at the beginning).
using FSDirectoryCookie = std::uint64_t;
inline constexpr FSDirectoryCookie FSDirectoryCookieInitial = 0;

// A directory's version as the volume reports it to FSKit between enumeration calls.
using FSDirectoryVerifier = std::uint64_t;
inline constexpr FSDirectoryVerifier FSDirectoryVerifierInitial = 0;

// Takes a directory's entries one at a time during an enumeration call. Valid until that call's
// reply; never called concurrently with itself.
class FSDirectoryEntryPacker {
public:
    virtual ~FSDirectoryEntryPacker() = default;

    // False when there is no room for the entry: the enumeration then ends, and FSKit calls again
    // with the cookie of the last entry taken. `attributes` may be null (none asked for); the
    // packer copies what it keeps.
    virtual bool packEntry(const FSFileName& name, FSItemType itemType, FSItemID itemID,
                           FSDirectoryCookie nextCookie, const FSItemAttributes* attributes) = 0;
};

} // namespace FSKit
