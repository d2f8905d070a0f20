#pragma once

#include "Platform/FSKit/FSDirectoryEntryPacker.hpp"

#include <cstddef>
#include <vector>

struct fuse_req;

namespace FSKit {

// The kernel-mount host's packer: writes each entry straight into the kernel's readdir buffer of
// `room` bytes, the entry's next cookie as its offset, and refuses an entry that does not fit.
class KernelMountDirectoryPacker : public FSDirectoryEntryPacker {
public:
    KernelMountDirectoryPacker(fuse_req* request, std::size_t room);

    bool packEntry(const FSFileName& name, FSItemType itemType, FSItemID itemID, FSDirectoryCookie nextCookie,
                   const FSItemAttributes* attributes) override;

    // The packed entries, ready for the reply; valid once the enumeration has replied.
    const char* data() const { return buffer_.data(); }
    std::size_t size() const { return used_; }

private:
    fuse_req* const request_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};

} // namespace FSKit
