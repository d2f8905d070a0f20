#include "Platform/FSKit/Host/KernelMountDirectoryPacker.hpp"

#include "Platform/FSKit/Host/KernelMountAttributes.hpp"

#include <algorithm>
#include <cstring>
#include <fuse_lowlevel.h>
#include <span>
#include <string>
#include <utility>

namespace FSKit {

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
    // The kernel takes a name as a C string: one with a NUL inside cannot be shown, so it is left out.
    if (bytes.empty() || std::memchr(bytes.data(), 0, bytes.size()) != nullptr) return true;
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    struct stat record {};
    record.st_ino = itemID;
    FSItemAttributes typeOnly;
    typeOnly.setType(itemType);
    record.st_mode = kernelStat(typeOnly, itemID).st_mode;
    const auto room = room_ - used_;
    const auto needed = fuse_add_direntry(request_, data_ + used_, room, text.c_str(), &record,
                                          static_cast<off_t>(nextCookie));
    if (needed > room) return false;
    used_ += needed;
    return true;
}

} // namespace FSKit
