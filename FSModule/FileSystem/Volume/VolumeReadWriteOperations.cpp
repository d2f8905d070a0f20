// Read and write: the item's shared handle moves the bytes in chunks of the volume's I/O size,
// one chunk in flight at a time, until the amount is moved or the file-system process answers
// a chunk short.

#include "FSModule/FileSystem/Volume/Volume.hpp"
#include "FSModule/FileSystem/Volume/VolumeEntries.hpp"
#include "FSModule/FileSystem/Volume/VolumeTask.hpp"

#include <algorithm>
#include <cerrno>

namespace CVFSModule {

using CVChannel::Request;
using FSKit::fs_errorForPOSIXError;

namespace {

// The handle is tested before the lock and again once it is held: a call that waited behind
// the close that gave the handle back must not send it.
std::shared_ptr<Item::FileHandle> requireHandle(const Item& item)
{
    if (!item.fh) {
        throw fs_errorForPOSIXError(EIO);
    }
    return item.fh;
}

// The offset travels unsigned; a negative one has no meaning on the wire.
void requireOffset(off_t offset)
{
    if (offset < 0) {
        throw fs_errorForPOSIXError(EINVAL);
    }
}

Request::Part transfer(std::uint64_t handle, std::uint64_t offset, std::uint32_t size)
{
    // fuse_read_in and fuse_write_in share their layout.
    static_assert(sizeof(CVChannel::fuse_read_in) == sizeof(CVChannel::fuse_write_in));
    return Request::Part::managed<CVChannel::fuse_read_in>([=](CVChannel::fuse_read_in& in) {
        in.fh = handle;
        in.offset = offset;
        in.size = size;
    });
}

} // namespace

void Volume::read(std::shared_ptr<FSKit::FSItem> item, off_t offset, std::size_t length,
                  std::shared_ptr<FSKit::FSMutableFileDataBuffer> buffer, FSKit::FSReply<std::size_t> reply)
{
    this->reply(std::move(reply), [self = shared_from_this(), item = std::move(item), offset, length, buffer = std::move(buffer)] {
        return self->read(item, offset, length, buffer);
    });
}

void Volume::write(std::vector<std::byte> contents, std::shared_ptr<FSKit::FSItem> item, off_t offset, FSKit::FSReply<std::size_t> reply)
{
    // The caller's bytes become the one region every chunk slices.
    auto shared = std::get<Request::Part::Unmanaged>(
                      Request::Part::unmanaged(std::make_shared<const CVFoundation::Data>(std::move(contents))).value)
                      .data;
    this->reply(std::move(reply), [self = shared_from_this(), shared = std::move(shared), item = std::move(item), offset] {
        return self->write(shared, item, offset);
    });
}

Concurrency::Task<std::size_t> Volume::read(std::shared_ptr<FSKit::FSItem> argument, off_t offset, std::size_t length,
                                            std::shared_ptr<FSKit::FSMutableFileDataBuffer> buffer)
{
    auto item = itemArgument(argument, EIO);
    requireHandle(*item);
    auto current = requireChannel();
    requireOffset(offset);
    if (!buffer || buffer->length() < length) {
        throw fs_errorForPOSIXError(EINVAL);
    }
    auto locked = Item::withLocks({Item::LockStateConstraint::reading(item)}, [&]() -> Concurrency::Task<std::size_t> {
        const auto handle = requireHandle(*item);
        std::size_t done = 0;
        std::size_t remaining = length;
        while (remaining > 0) {
            const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(static_cast<std::size_t>(ioSize()), remaining));
            Request request(CVChannel::FUSE_READ, nodeOf(*item), 0, 0, 0,
                            transfer(handle->fileDescriptor, static_cast<std::uint64_t>(offset) + done, chunk));
            auto reply = co_await current->process(std::move(request), noTimeout);
            const auto count = static_cast<std::size_t>(reply.unconsumedCount());
            if (count > chunk) {
                throw fs_errorForPOSIXError(EIO);
            }
            std::move(reply).consume([&](std::span<const std::byte> bytes) {
                // std::copy, a memmove: the ranges form copies std::byte spans a byte at a time.
                buffer->withUnsafeMutableBytes([&](std::span<std::byte> into) { std::copy(bytes.begin(), bytes.end(), into.begin() + done); });
            });
            done += count;
            remaining -= count;
            if (count < chunk) {
                break;
            }
        }
        co_return done;
    });
    co_return co_await locked;
}

Concurrency::Task<std::size_t> Volume::write(CVChannel::DiscontiguousData contents, std::shared_ptr<FSKit::FSItem> argument, off_t offset)
{
    auto item = itemArgument(argument, EIO);
    requireHandle(*item);
    auto current = requireChannel();
    requireOffset(offset);
    auto locked = Item::withLocks(writing({item}), [&]() -> Concurrency::Task<std::size_t> {
        const auto handle = requireHandle(*item);
        std::size_t done = 0;
        auto remaining = static_cast<std::size_t>(contents.count());
        while (remaining > 0) {
            const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(static_cast<std::size_t>(ioSize()), remaining));
            const auto start = static_cast<std::int64_t>(done);
            Request request(CVChannel::FUSE_WRITE, nodeOf(*item), 0, 0, 0,
                            transfer(handle->fileDescriptor, static_cast<std::uint64_t>(offset) + done, chunk),
                            Request::Part::unmanaged(contents.slice(start, start + chunk)));
            auto reply = co_await current->process(std::move(request), noTimeout);
            const std::size_t written = std::move(reply).consume<CVChannel::fuse_write_out>().size;
            // More than was sent would move the next offset past bytes never written.
            if (written > chunk) {
                throw fs_errorForPOSIXError(EIO);
            }
            done += written;
            remaining -= written;
            if (written < chunk) {
                break;
            }
        }
        co_return done;
    });
    co_return co_await locked;
}

} // namespace CVFSModule
