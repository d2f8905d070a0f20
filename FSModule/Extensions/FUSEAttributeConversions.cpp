/*
 * Converts between FUSE records and FSKit's item model. Modes and directory-entry types both go
 * through one table of file-type bits. Node numbers and item identifiers differ by one, with
 * 0xFFFFFFFF reserved for the invalid identifier. apply copies a FUSE attribute record into FSKit
 * attributes, and toFUSE copies a set-attributes request into a SETATTR body while recording on
 * the request which attributes it carried.
 */
#include "FSModule/Extensions/FUSEAttributeConversions.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace CVFSModule {
namespace {

using FSKit::FSItemAttribute;
using FSKit::FSItemType;

// The file-type bits of a mode: the table below is keyed on them, and apply strips them from the
// permission bits.
constexpr std::uint32_t fileTypeMask = 0xF000;

// Only exact values match: 0x3000, or any value not among these seven, gives unknown.
constexpr std::array<std::pair<std::uint32_t, FSItemType>, 7> fileTypes{{
    {0x1000, FSItemType::fifo},
    {0x2000, FSItemType::charDevice},
    {0x4000, FSItemType::directory},
    {0x6000, FSItemType::blockDevice},
    {0x8000, FSItemType::file},
    {0xA000, FSItemType::symlink},
    {0xC000, FSItemType::socket},
}};

FSItemType typeOfFileTypeBits(std::uint32_t bits)
{
    // The projection compares each pair's first member with bits.
    const auto match = std::ranges::find(fileTypes, bits, &std::pair<std::uint32_t, FSItemType>::first);
    return match == fileTypes.end() ? FSItemType::unknown : match->second;
}

timespec timeOf(std::int64_t seconds, std::int32_t nanoseconds)
{
    return timespec{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)};
}

// FSKit keeps nanoseconds below one second; anything else is clamped rather than wrapped.
std::int32_t narrowNanoseconds(long nanoseconds)
{
    // 5000000000 nanoseconds become 2147483647; values below the range become its minimum.
    return static_cast<std::int32_t>(std::clamp<long>(nanoseconds, std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::int32_t>::max()));
}

} // namespace

FSKit::FSItemID itemID(std::uint64_t node)
{
    // Adding one to the largest node would wrap to 0, so it and 0xFFFFFFFF both map to the invalid
    // identifier.
    if (node == 0xFFFFFFFF || node == std::numeric_limits<std::uint64_t>::max()) {
        return FSKit::FSItemIdentifier::invalid;
    }
    // Node 1 gives 2, node 41 gives 42.
    return node + 1;
}

std::uint64_t nodeID(FSKit::FSItemID itemID)
{
    if (itemID == FSKit::FSItemIdentifier::invalid) {
        // The invalid identifier maps back to 0xFFFFFFFF, the node that produced it.
        return 0xFFFFFFFF;
    }
    // Identifier 2 addresses node 1.
    return itemID - 1;
}

FSItemType itemType(std::uint32_t mode)
{
    // Mode 0x81A4 masks to 0x8000, a file.
    return typeOfFileTypeBits(mode & fileTypeMask);
}

FSItemType itemTypeFromFUSE(std::uint32_t entryType)
{
    // The whole shifted value is compared, so types above 15 match nothing.
    return typeOfFileTypeBits(entryType << 12);
}

void apply(FSKit::FSItemAttributes& attributes, const CVChannel::fuse_attr& record)
{
    attributes.setUid(record.uid);
    attributes.setGid(record.gid);
    // The type goes to setType, so only permission and special bits stay: 0x41ED gives mode 0x1ED
    // and type directory.
    attributes.setMode(record.mode & ~fileTypeMask);
    attributes.setType(itemType(record.mode));
    attributes.setLinkCount(record.nlink);
    attributes.setFlags(record.flags);
    attributes.setSize(record.size);
    // Blocks of 512 bytes, as in stat: what `du` and sparse-file checks see. A count too large for
    // bytes keeps the largest whole number of blocks.
    constexpr std::uint64_t mostBlocks = std::numeric_limits<std::uint64_t>::max() / 512;
    // 8 blocks give 4096 bytes; the min keeps the product within 64 bits.
    attributes.setAllocSize(std::min(record.blocks, mostBlocks) * 512);
    // The inode goes through itemID, so the file ID matches the identifier the item is addressed
    // by.
    attributes.setFileID(itemID(record.ino));
    // These two are set the same for every record, whatever it carries.
    attributes.setSupportsLimitedXAttrs(false);
    attributes.setInhibitKernelOffloadedIO(true);
    // Each timestamp pairs its seconds with its own nanoseconds field; crtime is the birth time.
    attributes.setModifyTime(timeOf(record.mtime, record.mtimensec));
    attributes.setChangeTime(timeOf(record.ctime, record.ctimensec));
    attributes.setAccessTime(timeOf(record.atime, record.atimensec));
    attributes.setBirthTime(timeOf(record.crtime, record.crtimensec));
}

void toFUSE(FSKit::FSItemSetAttributesRequest& request, CVChannel::fuse_setattr_in& body)
{
    // Marks the attribute consumed and reports whether to copy it.
    const auto take = [&](FSItemAttribute attribute, std::uint32_t validBit) {
        if (!request.isValid(attribute)) {
            return false;
        }
        // consumedAttributes and body.valid are set together, so every attribute reported as
        // handled has its wire field marked for reading, even though the two masks use different
        // bit positions.
        request.consumedAttributes |= attribute;
        body.valid |= validBit;
        return true;
    };
    // An attribute the request does not mark valid leaves its body field and bit as they were.
    if (take(FSItemAttribute::uid, SetAttributesValid::uid)) {
        body.uid = request.uid();
    }
    if (take(FSItemAttribute::gid, SetAttributesValid::gid)) {
        body.gid = request.gid();
    }
    if (take(FSItemAttribute::mode, SetAttributesValid::mode)) {
        body.mode = request.mode();
    }
    if (take(FSItemAttribute::flags, SetAttributesValid::flags)) {
        body.flags = request.flags();
    }
    if (take(FSItemAttribute::size, SetAttributesValid::size)) {
        body.size = request.size();
    }
    if (take(FSItemAttribute::accessTime, SetAttributesValid::accessTime)) {
        body.atime = request.accessTime().tv_sec;
        // Only the nanoseconds are narrowed; tv_sec is assigned to the wire field as it is.
        body.atimensec = narrowNanoseconds(request.accessTime().tv_nsec);
    }
    if (take(FSItemAttribute::changeTime, SetAttributesValid::changeTime)) {
        body.chgtime = request.changeTime().tv_sec;
        body.chgtimensec = narrowNanoseconds(request.changeTime().tv_nsec);
    }
    if (take(FSItemAttribute::modifyTime, SetAttributesValid::modifyTime)) {
        body.mtime = request.modifyTime().tv_sec;
        body.mtimensec = narrowNanoseconds(request.modifyTime().tv_nsec);
    }
    if (take(FSItemAttribute::birthTime, SetAttributesValid::birthTime)) {
        body.crtime = request.birthTime().tv_sec;
        body.crtimensec = narrowNanoseconds(request.birthTime().tv_nsec);
    }
    if (take(FSItemAttribute::backupTime, SetAttributesValid::backupTime)) {
        body.bkuptime = request.backupTime().tv_sec;
        body.bkuptimensec = narrowNanoseconds(request.backupTime().tv_nsec);
    }
}

} // namespace CVFSModule
