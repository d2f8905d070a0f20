/*
 * Implements the helpers the volume's item operations share: it turns FSKit arguments into the
 * volume's own items, turns process replies into stored items or applied attributes, builds
 * RELEASE and FORGET requests, and maps request failures to FSKit errors. storeEntry relies on
 * isAddressable and forget, so an entry that cannot be stored is handed back with a FORGET before
 * it fails. Every error mapping passes through processCode, so ENOSYS becomes ENOTSUP whether it
 * arrives as a POSIX failure or as a generic-category system error.
 */
#include "FSModule/FileSystem/Volume/VolumeEntries.hpp"

#include "FSModule/Extensions/FUSEAttributeConversions.hpp"

#include "Platform/FSKit/FSError.hpp"
#include "Platform/Tasks/POSIXFailure.hpp"

#include <cerrno>
#include <system_error>

namespace CVFSModule {

using CVChannel::Request;

std::shared_ptr<Item> itemArgument(const std::shared_ptr<FSKit::FSItem>& item, int error)
{
    // The cast gives null both for a null argument and for an FSItem that is not an Item, and both
    // cases throw the caller's code.
    auto converted = std::dynamic_pointer_cast<Item>(item);
    if (!converted) {
        throw FSKit::fs_errorForPOSIXError(error);
    }
    return converted;
}

namespace {

// Only ENOSYS is remapped: processCode(ENOSYS) is ENOTSUP, while processCode(ENOENT) stays ENOENT.
int processCode(int code) { return code == ENOSYS ? ENOTSUP : code; }

} // namespace

FSKit::FSError processError(int code) { return FSKit::fs_errorForPOSIXError(processCode(code)); }

std::exception_ptr requestFailure(const std::exception_ptr& failure)
{
    // A failure that already carries a POSIX code stays a POSIX failure, with only its code
    // remapped.
    if (const auto code = Concurrency::posixFailureCode(failure)) {
        return Concurrency::posixFailure(processCode(*code));
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        // Only generic-category codes are errno values. A system_error from any other category
        // falls through to ENXIO.
        if (error.code().category() == std::generic_category()) {
            return std::make_exception_ptr(processError(error.code().value()));
        }
    } catch (...) {
    }
    return std::make_exception_ptr(FSKit::fs_errorForPOSIXError(ENXIO));
}

std::uint64_t nodeOf(const Item& item) { return nodeID(item.fileID()); }

std::vector<Item::LockStateConstraint> writing(std::initializer_list<std::shared_ptr<Item>> items)
{
    std::vector<Item::LockStateConstraint> constraints;
    constraints.reserve(items.size());
    for (const auto& item : items) {
        constraints.push_back(Item::LockStateConstraint::writing(item));
    }
    return constraints;
}

Item::Store::Initializer entryInitializer(FSKit::FSFileName name, FSKit::FSItemID parent, CVChannel::fuse_attr attr)
{
    // The lambda owns its copies of name, parent and attr, so the store can run it after
    // entryInitializer has returned.
    return [name = std::move(name), parent, attr](Item& created) {
        created.assertLocked(Item::LockMode::writing());
        created.setDebugName(name);
        created.attributes->setParentID(parent);
        apply(*created.attributes, attr);
    };
}

bool isAddressable(const CVChannel::fuse_entry_out& entry)
{
    // Both conditions must hold. For example, nodeid 5 with attr.ino 7 is not addressable, even
    // though node 5 has an identifier.
    return itemID(entry.nodeid) != FSKit::FSItemIdentifier::invalid && entry.attr.ino == entry.nodeid;
}

Concurrency::Task<std::shared_ptr<Item>> storeEntry(Item::Store& store, CVChannel::Channel& channel,
                                                    CVChannel::fuse_entry_out entry, Item::Store::Initializer initializer)
{
    if (isAddressable(entry)) {
        co_return store.get(itemID(entry.nodeid), initializer);
    }
    try {
        // The forget is attempted at most once, and its outcome does not change the EIO that
        // follows.
        auto sent = forget(channel, entry.nodeid, 1);
        co_await sent;
    } catch (...) {
        // The entry fails either way; a channel that cannot take the FORGET has failed too.
    }
    throw FSKit::fs_errorForPOSIXError(EIO);
}

void applyReply(Item& item, const CVChannel::fuse_attr& attr)
{
    // Requests reach an item by the number its attributes hold, and FSKit and the kernel behind it
    // take an item's type as fixed (a node whose type changes is a broken one): the item keeps
    // both, whatever one reply says.
    if (attr.ino != nodeOf(item) || itemType(attr.mode) != item.attributes->type()) {
        throw FSKit::fs_errorForPOSIXError(EIO);
    }
    apply(*item.attributes, attr);
}

Request releaseRequest(std::uint64_t node, std::uint64_t fh, std::uint32_t flags, bool directory)
{
    // The three zeros are passed unchanged. Only the handle and the open flags are filled into the
    // fuse_release_in.
    return Request(directory ? CVChannel::FUSE_RELEASEDIR : CVChannel::FUSE_RELEASE, node, 0, 0, 0,
                   Request::Part::managed<CVChannel::fuse_release_in>([fh, flags](CVChannel::fuse_release_in& in) {
                       in.fh = fh;
                       in.flags = flags;
                   }));
}

Request releaseRequest(const Item& item, const Item::FileHandle& handle)
{
    // Only the directory type selects RELEASEDIR. Every other type, symbolic links included, is
    // released with RELEASE.
    const bool directory = item.attributes->type() == FSKit::FSItemType::directory;
    return releaseRequest(nodeOf(item), handle.fileDescriptor, handle.flags, directory);
}

Concurrency::Task<void> forget(CVChannel::Channel& channel, std::uint64_t node, std::uint64_t count)
{
    Request request(CVChannel::FUSE_FORGET, node, 0, 0, 0,
                    Request::Part::managed<CVChannel::fuse_forget_in>([count](CVChannel::fuse_forget_in& in) { in.nlookup = count; }));
    // The request goes through send, not process, so no reply is waited for.
    co_await channel.send(std::move(request));
}

} // namespace CVFSModule
