/*
 * Opens a device node read-only and reads it at offsets with pread, keeping the descriptor until
 * the resource is destroyed.
 */
#include "Platform/FSKit/FSResource.hpp"

#include "Platform/FSKit/FSError.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace FSKit {

namespace {

// "/dev/disk3" gives "disk3"; a path without a slash is returned whole, and a path ending in a
// slash gives an empty name.
std::string lastPathComponent(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

FSBlockDeviceResource::FSBlockDeviceResource(const std::string& devicePath, std::uint64_t physicalBlockSize)
    : bsdName_(lastPathComponent(devicePath)), physicalBlockSize_(physicalBlockSize)
{
    fd_ = ::open(devicePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw fs_errorForPOSIXError(errno);
}

// fd_ stays -1, so the base read throws EBADF and only an override can read.
FSBlockDeviceResource::FSBlockDeviceResource(std::string bsdName, std::uint64_t physicalBlockSize, std::nullptr_t)
    : bsdName_(std::move(bsdName)), physicalBlockSize_(physicalBlockSize)
{
}

FSBlockDeviceResource::~FSBlockDeviceResource()
{
    if (fd_ >= 0) ::close(fd_);
}

std::size_t FSBlockDeviceResource::read(std::span<std::byte> into, off_t startingAt, std::size_t length)
{
    if (startingAt < 0 || length > into.size()) throw fs_errorForPOSIXError(EINVAL);
    if (fd_ < 0) throw fs_errorForPOSIXError(EBADF);
    // A read interrupted by a signal is retried; a short count is returned as it is.
    for (;;) {
        const auto count = ::pread(fd_, into.data(), length, startingAt);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) throw fs_errorForPOSIXError(errno);
    }
}

} // namespace FSKit
