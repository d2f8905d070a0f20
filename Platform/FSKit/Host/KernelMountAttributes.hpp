#pragma once

#include "Platform/FSKit/FSItemAttributes.hpp"

#include <memory>
#include <sys/stat.h>

namespace FSKit {

// The attributes the kernel-mount host asks a volume for: everything a stat record shows.
FSItemGetAttributesRequest kernelStatRequest();

// An item's attributes as the kernel's stat record of node `node` (the file id, when the volume
// gives one, is the inode number the kernel shows).
struct stat kernelStat(const FSItemAttributes& attributes, std::uint64_t node);

// Whether attributes a volume gave describe the item well enough for the kernel's stat record:
// every attribute of it but the allocated size, which only adds the block count and which a
// volume may never give.
bool describesKernelStat(const FSItemAttributes& attributes);

// The kernel's set-attributes request (`toSet`: its FUSE_SET_ATTR_* bits) as FSKit asks a volume.
std::shared_ptr<FSItemSetAttributesRequest> setAttributesRequest(const struct stat& values, int toSet);

// What a volume is asked to give an item that a caller (`uid`, `gid`) makes with `mode` in a
// directory of `directoryMode` and `directoryGroup`, as on a local file system: the caller owns
// it, except that in a set-group-ID directory it takes the directory's group, and a new
// directory keeps the set-group-ID bit.
std::shared_ptr<FSItemSetAttributesRequest> newItemAttributes(mode_t mode, uid_t uid, gid_t gid, mode_t directoryMode,
                                                              gid_t directoryGroup);

// The item type of a mode's file-type bits; unknown for bits no item type has.
FSItemType itemTypeOfMode(mode_t mode);

} // namespace FSKit
