#include "Platform/FSKit/Host/KernelMountDirectoryPacker.hpp"

#include "Platform/FSKit/Host/KernelMountAttributes.hpp"

#include <cstring>
#include <fuse_lowlevel.h>
#include <string>

namespace FSKit {

KernelMountDirectoryPacker::KernelMountDirectoryPacker(fuse_req* request, std::size_t room)
    : request_(request), buffer_(room)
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
    const auto room = buffer_.size() - used_;
    const auto needed = fuse_add_direntry(request_, buffer_.data() + used_, room, text.c_str(), &record,
                                          static_cast<off_t>(nextCookie));
    if (needed > room) return false;
    used_ += needed;
    return true;
}

} // namespace FSKit
