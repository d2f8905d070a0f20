#include "Platform/FSKit/Host/KernelMountDirectoryPacker.hpp"

#include "Platform/FSKit/Host/KernelMountAttributes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fuse_lowlevel.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace FSKit {
namespace {

// The kernel takes a name as a C string, and refuses a whole listing in which one name holds a
// '/': a name with either byte inside cannot be shown.
bool isShowable(std::span<const std::byte> name)
{
    return !name.empty() && std::ranges::find(name, std::byte{0}) == name.end() &&
           std::ranges::find(name, std::byte{'/'}) == name.end();
}

// A record of the kernel's listing starts with the inode number and then the offset at which
// the listing goes on after it, both 64-bit.
constexpr std::size_t nextOffsetField = 8;

} // namespace

KernelMountDirectoryPacker::KernelMountDirectoryPacker(fuse_req* request, std::size_t room,
                                                       std::shared_ptr<FSMutableFileDataBuffer> buffer)
    : request_(request)
    , room_(std::min(room, buffer->length()))
    , buffer_(std::move(buffer))
    , data_(buffer_->withUnsafeMutableBytes([](std::span<std::byte> bytes) { return reinterpret_cast<char*>(bytes.data()); }))
{
}

bool KernelMountDirectoryPacker::packEntry(const FSFileName& name, FSItemType itemType, FSItemID itemID,
                                           FSDirectoryCookie nextCookie, const FSItemAttributes*)
{
    const auto bytes = name.data();
    if (!isShowable(bytes)) {
        // Left out for good: the entry before it now leads past it, so the kernel's next read
        // does not start at it again.
        if (used_ > 0) {
            const auto next = static_cast<std::int64_t>(nextCookie);
            std::memcpy(data_ + last_ + nextOffsetField, &next, sizeof next);
        }
        return true;
    }
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    FSItemAttributes typeOnly;
    typeOnly.setType(itemType);
    return packRecord(text.c_str(), itemID, kernelStat(typeOnly, itemID).st_mode, static_cast<off_t>(nextCookie));
}

bool KernelMountDirectoryPacker::packDots(ino_t directory, ino_t parent)
{
    return packRecord(".", directory, S_IFDIR, 0) && packRecord("..", parent, S_IFDIR, 0);
}

bool KernelMountDirectoryPacker::packRecord(const char* name, ino_t inode, mode_t type, off_t next)
{
    struct stat record {};
    record.st_ino = inode;
    record.st_mode = type;
    const auto room = room_ - used_;
    const auto needed = fuse_add_direntry(request_, data_ + used_, room, name, &record, next);
    if (needed > room) {
        refused_ = true;
        return false;
    }
    last_ = used_;
    used_ += needed;
    return true;
}

std::optional<FSDirectoryCookie> KernelMountDirectoryPacker::endOffset() const
{
    if (refused_ || used_ == 0) return std::nullopt;
    std::int64_t next = 0;
    std::memcpy(&next, data_ + last_ + nextOffsetField, sizeof next);
    return static_cast<FSDirectoryCookie>(next);
}

} // namespace FSKit
