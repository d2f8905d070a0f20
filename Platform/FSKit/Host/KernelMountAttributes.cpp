/*
 * Converts between the kernel's stat records and set-attribute bits and FSKit's item types and
 * attribute requests. A single table of seven file-type bits serves both directions: fileTypeBits
 * builds st_mode, and itemTypeOfMode reads it.
 */
#include "Platform/FSKit/Host/KernelMountAttributes.hpp"

#include <array>
#include <ctime>
#include <fuse_lowlevel.h>
#include <utility>

namespace FSKit {
namespace {

// Each entry is one whole S_IFMT value, so lookups compare the masked type field rather than
// single bits.
constexpr std::array<std::pair<mode_t, FSItemType>, 7> fileTypes{{
    {S_IFREG, FSItemType::file},
    {S_IFDIR, FSItemType::directory},
    {S_IFLNK, FSItemType::symlink},
    {S_IFIFO, FSItemType::fifo},
    {S_IFCHR, FSItemType::charDevice},
    {S_IFBLK, FSItemType::blockDevice},
    {S_IFSOCK, FSItemType::socket},
}};

mode_t fileTypeBits(FSItemType type)
{
    for (const auto& [bits, itemType] : fileTypes) {
        if (itemType == type) return bits;
    }
    // A type missing from the table, such as unknown, gives no type bits, so st_mode then holds
    // only the permissions.
    return 0;
}

timespec now()
{
    // Zeroed, so the time reads as the epoch if clock_gettime fails.
    timespec value{};
    ::clock_gettime(CLOCK_REALTIME, &value);
    return value;
}

} // namespace

std::shared_ptr<FSItemSetAttributesRequest> newItemAttributes(mode_t mode, uid_t uid, gid_t gid, mode_t directoryMode,
                                                              gid_t directoryGroup)
{
    auto request = std::make_shared<FSItemSetAttributesRequest>();
    // For example, directoryMode 02775 has S_ISGID. A new directory of mode 040755 then gets 02755
    // and the directory's group, while a file of mode 0100644 gets 0644 and the same group.
    const bool inherits = (directoryMode & S_ISGID) != 0;
    // Masking with 07777 drops the file-type bits from what the volume is asked to set.
    request->setMode((mode & 07777) | (inherits && S_ISDIR(mode) ? S_ISGID : 0));
    request->setUid(uid);
    request->setGid(inherits ? directoryGroup : gid);
    return request;
}

FSItemType itemTypeOfMode(mode_t mode)
{
    for (const auto& [bits, itemType] : fileTypes) {
        if ((mode & S_IFMT) == bits) return itemType;
    }
    return FSItemType::unknown;
}

FSItemGetAttributesRequest kernelStatRequest()
{
    return FSItemGetAttributesRequest(FSItemAttribute::type | FSItemAttribute::mode | FSItemAttribute::linkCount |
                                      FSItemAttribute::uid | FSItemAttribute::gid | FSItemAttribute::size |
                                      FSItemAttribute::allocSize | FSItemAttribute::fileID |
                                      FSItemAttribute::accessTime | FSItemAttribute::modifyTime |
                                      FSItemAttribute::changeTime);
}

bool describesKernelStat(const FSItemAttributes& attributes)
{
    return attributes.validAttributes().contains(kernelStatRequest().wantedAttributes & ~FSItemAttribute::allocSize);
}

struct stat kernelStat(const FSItemAttributes& attributes, std::uint64_t node)
{
    struct stat record {};
    // An invalid or absent file id falls back to the kernel's node number, so node 7 then shows as
    // inode 7.
    const bool hasFileID = attributes.isValid(FSItemAttribute::fileID) &&
                           attributes.fileID() != FSItemIdentifier::invalid;
    record.st_ino = hasFileID ? attributes.fileID() : node;
    // Volumes keep the type apart from the permission bits.
    record.st_mode = (attributes.mode() & ~S_IFMT) | fileTypeBits(attributes.type());
    record.st_nlink = attributes.linkCount();
    record.st_uid = attributes.uid();
    record.st_gid = attributes.gid();
    record.st_size = static_cast<off_t>(attributes.size());
    // Rounds up to 512-byte blocks: allocSize 0 gives 0, 1 gives 1, and 4096 gives 8.
    record.st_blocks = static_cast<blkcnt_t>((attributes.allocSize() + 511) / 512);
    record.st_blksize = 4096;
    record.st_atim = attributes.accessTime();
    record.st_mtim = attributes.modifyTime();
    record.st_ctim = attributes.changeTime();
    return record;
}

std::shared_ptr<FSItemSetAttributesRequest> setAttributesRequest(const struct stat& values, int toSet)
{
    auto request = std::make_shared<FSItemSetAttributesRequest>();
    // Only the permission bits are sent, and the type in st_mode is dropped.
    if (toSet & FUSE_SET_ATTR_MODE) request->setMode(values.st_mode & ~S_IFMT);
    if (toSet & FUSE_SET_ATTR_UID) request->setUid(values.st_uid);
    if (toSet & FUSE_SET_ATTR_GID) request->setGid(values.st_gid);
    if (toSet & FUSE_SET_ATTR_SIZE) request->setSize(static_cast<std::uint64_t>(values.st_size));
    // A _NOW bit wins over an explicit time and takes this host's clock.
    if (toSet & FUSE_SET_ATTR_ATIME_NOW) {
        request->setAccessTime(now());
    } else if (toSet & FUSE_SET_ATTR_ATIME) {
        request->setAccessTime(values.st_atim);
    }
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
        request->setModifyTime(now());
    } else if (toSet & FUSE_SET_ATTR_MTIME) {
        request->setModifyTime(values.st_mtim);
    }
    // Change time has no _NOW form here, so only an explicit value is passed on.
    if (toSet & FUSE_SET_ATTR_CTIME) request->setChangeTime(values.st_ctim);
    return request;
}

} // namespace FSKit
