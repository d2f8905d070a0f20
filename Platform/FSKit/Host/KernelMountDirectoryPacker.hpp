#pragma once

#include "Platform/FSKit/FSDirectoryEntryPacker.hpp"
#include "Platform/FSKit/FSMutableFileDataBuffer.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <sys/types.h>

struct fuse_req;

namespace FSKit {

// The kernel-mount host's packer: writes each entry in the kernel's readdir format into `buffer`
// (kept from earlier replies, so possibly larger and holding an earlier listing), the entry's next
// cookie as its offset, refuses an entry that would take the listing beyond the kernel's `room`,
// and leaves out an entry whose name the kernel cannot show (taking it, so the listing goes on,
// and leading the entry before it past it).
class KernelMountDirectoryPacker : public FSDirectoryEntryPacker {
public:
    // `buffer` holds at least `room` bytes.
    KernelMountDirectoryPacker(fuse_req* request, std::size_t room, std::shared_ptr<FSMutableFileDataBuffer> buffer);

    bool packEntry(const FSFileName& name, FSItemType itemType, FSItemID itemID, FSDirectoryCookie nextCookie,
                   const FSItemAttributes* attributes) override;
    // "." and "..", which a volume leaves out of its listing and a local directory lists first.
    // Both lead to offset 0, where the volume's listing starts: the host knows a read there right
    // after them for one that goes on past them. False when they do not fit.
    bool packDots(ino_t directory, ino_t parent);

    // The packed entries, ready for the reply; valid once the enumeration has replied.
    const char* data() const { return data_; }
    std::size_t size() const { return used_; }
    const std::shared_ptr<FSMutableFileDataBuffer>& buffer() const { return buffer_; }
    // The offset the kernel asks at next when this listing reached the end of the directory: an
    // enumeration that was refused no entry stopped there. Nothing when an entry was refused or
    // none was packed. Valid once the enumeration has replied.
    std::optional<FSDirectoryCookie> endOffset() const;

private:
    bool packRecord(const char* name, ino_t inode, mode_t type, off_t next);

    fuse_req* const request_;
    const std::size_t room_;
    const std::shared_ptr<FSMutableFileDataBuffer> buffer_;
    char* const data_;
    std::size_t used_ = 0;
    std::size_t last_ = 0; // where the last entry packed starts
    bool refused_ = false;
};

} // namespace FSKit
