/*
 * Removal and rename of items: each FSKit entry hands its arguments to a coroutine that reply runs
 * in a task of its own. The coroutine resolves the items, holds every item involved for writing
 * and sends one request to the file-system process. Remove sends RMDIR for a directory and UNLINK
 * for anything else, addressed to the parent directory's node with FSKit's name. Rename sends
 * RENAME from the source directory's node with both names and the destination's node. Only after
 * the process answers does it update the moved item's name and parent to match.
 */
#include "FSModule/FileSystem/Volume/Volume.hpp"
#include "FSModule/FileSystem/Volume/VolumeEntries.hpp"
#include "FSModule/FileSystem/Volume/VolumeTask.hpp"

#include "FSModule/Extensions/RequestNamePart.hpp"

#include <cerrno>

namespace CVFSModule {

using CVChannel::Request;

namespace {

// Darwin rename flag: fail when the destination name exists.
constexpr std::uint32_t renameExclusive = 4;

} // namespace

void Volume::removeItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory,
                        FSKit::FSReply<> reply)
{
    // The task owns the moved arguments and keeps the volume alive through shared_from_this until
    // the coroutine has finished and the reply is sent.
    this->reply(std::move(reply), [self = shared_from_this(), item = std::move(item), name = std::move(name),
                                   directory = std::move(directory)] { return self->removeItem(item, name, directory); });
}

void Volume::renameItem(std::shared_ptr<FSKit::FSItem> item, std::shared_ptr<FSKit::FSItem> sourceDirectory,
                        FSKit::FSFileName sourceName, FSKit::FSFileName destinationName,
                        std::shared_ptr<FSKit::FSItem> destinationDirectory, std::shared_ptr<FSKit::FSItem> overItem,
                        FSKit::FSReply<FSKit::FSFileName> reply)
{
    this->reply(std::move(reply), [self = shared_from_this(), item = std::move(item), sourceDirectory = std::move(sourceDirectory),
                                   sourceName = std::move(sourceName), destinationName = std::move(destinationName),
                                   destinationDirectory = std::move(destinationDirectory), overItem = std::move(overItem)] {
        return self->renameItem(item, sourceDirectory, sourceName, destinationName, destinationDirectory, overItem);
    });
}

Concurrency::Task<void> Volume::removeItem(std::shared_ptr<FSKit::FSItem> itemValue, FSKit::FSFileName name,
                                           std::shared_ptr<FSKit::FSItem> directoryValue)
{
    auto item = itemArgument(itemValue, ENOENT);
    auto directory = itemArgument(directoryValue, ENOENT);
    auto current = requireChannel();
    auto locked = Item::withLocks(writing({directory, item}), [&]() -> Concurrency::Task<void> {
        // The item's cached attribute type picks the request: a directory gets RMDIR, any other
        // type gets UNLINK.
        const bool isDirectory = item->attributes->type() == FSKit::FSItemType::directory;
        // FSKit's name, not the one the item was last seen under: hard links have several.
        co_await current->process(
            Request(isDirectory ? CVChannel::FUSE_RMDIR : CVChannel::FUSE_UNLINK, nodeOf(*directory), 0, 0, 0, namePart(name)),
            noTimeout);
    });
    co_await locked;
}

Concurrency::Task<FSKit::FSFileName> Volume::renameItem(std::shared_ptr<FSKit::FSItem> itemValue,
                                                        std::shared_ptr<FSKit::FSItem> sourceValue, FSKit::FSFileName sourceName,
                                                        FSKit::FSFileName destinationName,
                                                        std::shared_ptr<FSKit::FSItem> destinationValue,
                                                        std::shared_ptr<FSKit::FSItem> overValue)
{
    auto item = itemArgument(itemValue, EIO);
    auto source = itemArgument(sourceValue, EIO);
    auto destination = itemArgument(destinationValue, EIO);
    // Having no item to replace is no error: over stays null, and below that selects the exclusive
    // rename flag.
    auto over = overValue ? itemArgument(overValue, EIO) : nullptr;
    auto current = requireChannel();
    // Every item the rename touches, including the replaced one when given, is held for writing
    // from the request until the moved item has been updated.
    auto locked = Item::withLocks(writing({source, item, destination, over}), [&]() -> Concurrency::Task<FSKit::FSFileName> {
        const std::uint64_t newDirectory = nodeOf(*destination);
        // With an item to replace, a plain rename replaces it as POSIX rename does; without one the
        // rename must not replace anything that appeared meanwhile.
        const std::uint32_t flags = over ? 0 : renameExclusive;
        Request request(CVChannel::FUSE_RENAME, nodeOf(*source), 0, 0, 0,
                        Request::Part::managed<CVChannel::fuse_rename_in>([&](CVChannel::fuse_rename_in& in) {
                            in.newdir = newDirectory;
                            in.flags = flags;
                        }),
                        namePart(sourceName), namePart(destinationName));
        // A failed rename throws out of here, before the updates below, so the item keeps its old
        // name and parent.
        co_await current->process(std::move(request), noTimeout);
        // The replaced item left the directory; FSKit reclaims it. Only the moved item changes.
        item->assertLocked(Item::LockMode::writing());
        // The moved item takes FSKit's destination name and the destination directory's file ID as
        // its parent, so its cached state matches its new place.
        item->setDebugName(destinationName);
        item->attributes->setParentID(destination->fileID());
        // The destination name is returned unchanged as the item's new name.
        co_return destinationName;
    });
    co_return co_await locked;
}

} // namespace CVFSModule
