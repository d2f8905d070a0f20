#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace FSKit {

// What FSKit loads a file system from. Kinds are told apart by their class.
class FSResource {
public:
    virtual ~FSResource() = default;

protected:
    FSResource() = default;
};

// A block device, read by offset through its device node (here: a link to a disk image).
class FSBlockDeviceResource : public FSResource {
public:
    // Opens the device node for reading; throws FSError with the errno of a failed open.
    explicit FSBlockDeviceResource(const std::string& devicePath, std::uint64_t physicalBlockSize = 512);
    ~FSBlockDeviceResource() override;
    FSBlockDeviceResource(const FSBlockDeviceResource&) = delete;
    FSBlockDeviceResource& operator=(const FSBlockDeviceResource&) = delete;

    // The device's name without its folder ("disk3").
    const std::string& BSDName() const { return bsdName_; }
    std::uint64_t physicalBlockSize() const { return physicalBlockSize_; }

    // Reads up to `length` bytes at device offset `startingAt` into the start of `into`; returns
    // the number read (fewer at the end of the device, 0 past it). Throws FSError: EINVAL for a
    // negative offset or a length beyond `into`, the errno of a failed read.
    virtual std::size_t read(std::span<std::byte> into, off_t startingAt, std::size_t length);

protected:
    // A device of no node, for doubles that override `read`.
    FSBlockDeviceResource(std::string bsdName, std::uint64_t physicalBlockSize, std::nullptr_t);

private:
    std::string bsdName_;
    std::uint64_t physicalBlockSize_;
    int fd_ = -1;
};

} // namespace FSKit
