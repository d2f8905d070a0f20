/*
 * Serves FSKit's attribute, lookup, reclaim and symbolic-link calls. Each callback method hands
 * reply a lambda that holds a shared pointer to the volume, so the volume outlives the task. The
 * coroutine overloads convert the argument with itemArgument and take locks through
 * Item::withLocks. Each then sends one FUSE request on the current channel and turns its reply
 * into attributes, an item or a name. Attribute replies pass through applyReply and lookups
 * through storeEntry. Reclaiming pairs removal from the store with a FORGET of the lookups the
 * store still counted.
 */
#include "FSModule/FileSystem/Volume/Volume.hpp"
#include "FSModule/FileSystem/Volume/VolumeEntries.hpp"
#include "FSModule/FileSystem/Volume/VolumeTask.hpp"

#include "FSModule/Extensions/FUSEAttributeConversions.hpp"
#include "FSModule/Extensions/RequestNamePart.hpp"

#include "Common/Logger.hpp"
#include "Platform/Tasks/POSIXFailure.hpp"

#include <cerrno>

namespace CVFSModule {

using CVChannel::Request;
using FSKit::fs_errorForPOSIXError;

void Volume::getAttributes(FSKit::FSItemGetAttributesRequest, std::shared_ptr<FSKit::FSItem> item,
                           FSKit::FSReply<std::shared_ptr<FSKit::FSItemAttributes>> reply)
{
    // The request's wanted-attribute set is not passed on: attributes fetches the whole record
    // with GETATTR, whatever was asked for.
    this->reply(std::move(reply), [self = shared_from_this(), item = std::move(item)] { return self->attributes(item); });
}

void Volume::setAttributes(std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes, std::shared_ptr<FSKit::FSItem> item,
                           FSKit::FSReply<std::shared_ptr<FSKit::FSItemAttributes>> reply)
{
    this->reply(std::move(reply), [self = shared_from_this(), newAttributes = std::move(newAttributes), item = std::move(item)] {
        return self->setAttributes(newAttributes, item);
    });
}

void Volume::lookupItem(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory, FSKit::FSReply<FSKit::FSItemAndName> reply)
{
    this->reply(std::move(reply), [self = shared_from_this(), name = std::move(name), directory = std::move(directory)] {
        return self->lookupItem(name, directory);
    });
}

void Volume::reclaimItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSReply<> reply)
{
    this->reply(std::move(reply), [self = shared_from_this(), item = std::move(item)] { return self->reclaimItem(item); });
}

void Volume::readSymbolicLink(std::shared_ptr<FSKit::FSItem> item, FSKit::FSReply<FSKit::FSFileName> reply)
{
    this->reply(std::move(reply), [self = shared_from_this(), item = std::move(item)] { return self->readSymbolicLink(item); });
}

Concurrency::Task<std::shared_ptr<FSKit::FSItemAttributes>> Volume::attributes(std::shared_ptr<FSKit::FSItem> argument)
{
    auto item = itemArgument(argument, EIO);
    std::vector<Item::UpgradableLockStateConstraint> constraints{Item::UpgradableLockStateConstraint::reading(item, true)};
    // Named before it is awaited: GCC 12 destroys a lambda made inside a co_await expression twice.
    auto locked = Item::withLocks(
        std::move(constraints),
        [this, item](const Item::UpgradeHandler& upgrade) -> Concurrency::Task<std::shared_ptr<FSKit::FSItemAttributes>> {
            // Nothing goes out before the upgrade: a refused upgrade runs this whole operation again.
            co_await upgrade();
            auto current = requireChannel();
            // An item with no open handle sends fh 0. An open item sends its handle, so the
            // process can answer for the open file.
            const std::uint64_t handle = item->fh ? item->fh->fileDescriptor : 0;
            Request request(CVChannel::FUSE_GETATTR, nodeOf(*item), 0, 0, 0,
                            Request::Part::managed<CVChannel::fuse_getattr_in>([handle](CVChannel::fuse_getattr_in& in) { in.fh = handle; }));
            auto reply = co_await current->process(std::move(request), noTimeout);
            // If the reply renumbers the item or changes its type, applyReply throws EIO. The
            // item's attributes are left as they were, and the task fails.
            applyReply(*item, std::move(reply).consume<CVChannel::fuse_attr_out>().attr);
            co_return item->attributes;
        });
    co_return co_await locked;
}

Concurrency::Task<std::shared_ptr<FSKit::FSItemAttributes>> Volume::setAttributes(
    std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes, std::shared_ptr<FSKit::FSItem> argument)
{
    auto item = itemArgument(argument, EIO);
    auto current = requireChannel();
    auto locked = Item::withLocks(
        writing({item}), [&]() -> Concurrency::Task<std::shared_ptr<FSKit::FSItemAttributes>> {
            Request request(CVChannel::FUSE_SETATTR, nodeOf(*item), 0, 0, 0,
                            Request::Part::managed<CVChannel::fuse_setattr_in>([&](CVChannel::fuse_setattr_in& in) {
                                // A size change goes through the handle only when it was opened for
                                // writing: the process truncates through it.
                                const bool resizes = newAttributes->isValid(FSKit::FSItemAttribute::size);
                                // For example, a handle opened only for reading is left out of a
                                // size change, so the process resizes by node. A mode change, by
                                // contrast, still carries that handle.
                                if (item->fh && (!resizes || item->fh->writes())) {
                                    in.fh = item->fh->fileDescriptor;
                                    in.valid |= SetAttributesValid::fileHandle;
                                }
                                // toFUSE fills the remaining fields and valid bits from the FSKit
                                // request after the handle bit has been set.
                                toFUSE(*newAttributes, in);
                            }));
            auto reply = co_await current->process(std::move(request), noTimeout);
            applyReply(*item, std::move(reply).consume<CVChannel::fuse_attr_out>().attr);
            co_return item->attributes;
        });
    co_return co_await locked;
}

Concurrency::Task<FSKit::FSItemAndName> Volume::lookupItem(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> argument)
{
    auto directory = itemArgument(argument, EIO);
    auto current = requireChannel();
    // The directory is write-locked, so a lookup in it does not run alongside other writers of
    // that directory.
    auto locked = Item::withLocks(writing({directory}), [&]() -> Concurrency::Task<FSKit::FSItemAndName> {
        auto looking = current->process(Request(CVChannel::FUSE_LOOKUP, nodeOf(*directory), 0, 0, 0, namePart(name)), noTimeout);
        auto reply = co_await std::move(looking).settled();
        // A failed LOOKUP is passed on through fail rather than rethrown. This includes a process
        // that answers ENOENT instead of sending a negative entry.
        if (reply.failed()) {
            co_await Concurrency::fail(reply.takeError());
        }
        const auto entry = reply.take().consume<CVChannel::fuse_entry_out>();
        // Node 0 is the negative entry: the name does not exist, and nothing was handed out.
        if (entry.nodeid == 0) {
            co_await Concurrency::fail(Concurrency::posixFailure(ENOENT));
        }
        // For an item new to the store, the initializer records the looked-up name, this directory
        // as parent and the reply's attributes.
        auto storing = storeEntry(store, *current, entry, entryInitializer(name, directory->fileID(), entry.attr));
        auto item = co_await storing;
        // The name returned is the one asked for, not one taken from the reply.
        co_return FSKit::FSItemAndName{std::move(item), name};
    });
    // Looking up a name that does not exist is common: that failure passes on without being raised.
    auto outcome = co_await std::move(locked).settled();
    if (outcome.failed()) {
        co_await Concurrency::fail(outcome.takeError());
    }
    co_return outcome.take();
}

Concurrency::Task<void> Volume::reclaimItem(std::shared_ptr<FSKit::FSItem> argument)
{
    auto item = itemArgument(argument, EIO);
    auto current = requireChannel();
    auto locked = Item::withLocks(writing({item}), [&]() -> Concurrency::Task<void> {
        // Only an item that still has a handle needs a release before it is reclaimed.
        if (item->fh) {
            // FSKit let go of an item it still had open: give the handle back, as far as the
            // process takes it, then reclaim as usual.
            CVCommon::Log::fsmodule.error("Reclaim item %s with open file handle", item->debugDescription());
            try {
                // A failed release is ignored, and the handle is dropped regardless, so the
                // reclaim always goes on.
                co_await current->process(releaseRequest(*item, *item->fh), noTimeout);
            } catch (...) {
            }
            item->fh.reset();
        }
        std::optional<std::int64_t> lookups;
        try {
            // remove gives the lookup count the store held for the item. An empty result means no
            // FORGET is sent.
            lookups = store.remove(*item);
        } catch (const Item::Store::Error& error) {
            if (error.code != Item::Store::Error::Code::itemNotFound) {
                // Any store error other than itemNotFound propagates before the item is marked
                // reclaimed.
                throw;
            }
            // Reclaimed before: no count is left to forget.
            CVCommon::Log::fsmodule.error("Item %s not found in store", item->debugDescription());
        }
        // The item is marked reclaimed whether or not the store still held it, and synchronize
        // skips reclaimed items.
        item->state = Item::State::reclaimed;
        if (!lookups) {
            co_return;
        }
        const std::uint64_t count = static_cast<std::uint64_t>(*lookups);
        // The node is read from the item's attributes, which still hold its number after it has
        // left the store.
        auto forgetting = forget(*current, nodeOf(*item), count);
        co_await forgetting;
    });
    co_await locked;
}

Concurrency::Task<FSKit::FSFileName> Volume::readSymbolicLink(std::shared_ptr<FSKit::FSItem> argument)
{
    auto item = itemArgument(argument, EIO);
    auto current = requireChannel();
    auto locked = Item::withLocks(writing({item}), [&]() -> Concurrency::Task<FSKit::FSFileName> {
        auto reply = co_await current->process(Request(CVChannel::FUSE_READLINK, nodeOf(*item), 0, 0, 0), noTimeout);
        // The whole reply body becomes the link target. Nothing is trimmed or checked.
        co_return std::move(reply).consume([](std::span<const std::byte> bytes) { return FSKit::FSFileName::initWithData(bytes); });
    });
    co_return co_await locked;
}

} // namespace CVFSModule
