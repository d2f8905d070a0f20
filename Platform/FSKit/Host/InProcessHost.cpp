/*
 * Forwards each host call to a file system or its loaded volume in the same process and hands back
 * the host's side of the reply. Each asynchronous call goes through `call`. It asks the core for a
 * reply and its callback, looks up the entry's interface with dynamic_cast on the file system or
 * the current volume, and runs the entry with the callback. A missing interface is reported to the
 * core as a violation, and its callback is answered ENOTSUP at once. Hooks travel with the
 * callback: a load reply stores the volume that later volume calls reach, and replies carrying
 * items have the core retain them. closeItem brackets each close with beginClose and endClose so
 * that release can wait for closes in flight before reclaimItem and forget.
 */
#include "Platform/FSKit/Host/InProcessHost.hpp"

#include <cerrno>
#include <string>
#include <utility>

namespace FSKit {

// Starts with no volume, so every volume call reports a violation until a successful load reply
// stores one.
InProcessHost::InProcessHost(std::shared_ptr<FSUnaryFileSystem> fileSystem, HostOptions options)
    : core_(std::move(options)), fileSystem_(std::move(fileSystem))
{
}

// fileSystem_ is const and stays empty here, so probe, load, unload and didFinishLoading always
// report a violation on this host.
InProcessHost::InProcessHost(std::shared_ptr<FSVolume> volume, HostOptions options)
    : core_(std::move(options)), volume_(std::move(volume))
{
}

std::shared_ptr<FSVolume> InProcessHost::volume() const
{
    // volume_ can be written by a load hook on another thread, so it is read under the same lock
    // and returned as a copy.
    std::lock_guard lock(volumeLock_);
    return volume_;
}

template <class Interface>
Interface* InProcessHost::operations(const char* operation)
{
    // Decided at compile time: only the file-system interface is looked up on fileSystem_. Every
    // other interface is looked up on the current volume, so an optional interface the volume does
    // not implement is found missing here.
    if constexpr (std::is_same_v<Interface, FSUnaryFileSystemOperations>) {
        if (auto* found = dynamic_cast<Interface*>(fileSystem_.get())) return found;
        // After the violation is reported, control falls through to return nullptr, and the caller
        // decides what to answer.
        core_.reportViolation(std::string(operation) + ": no file system with its operations");
    } else {
        // The volume stays alive through the call: FSKit owns it from the load on.
        if (auto* found = dynamic_cast<Interface*>(volume().get())) return found;
        core_.reportViolation(std::string(operation) + ": no loaded volume with this operation");
    }
    return nullptr;
}

template <class T, class Interface, class Call>
HostReply<T> InProcessHost::call(const char* operation, Call&& entry, HostReplyHook<T> hook)
{
    // The reply and callback are made before the interface is looked up, so even a call with no
    // target gives a reply the caller can await. The hook is handed to the core along with them.
    auto [reply, callback] = core_.expectReply<T>(operation, std::move(hook));
    if (auto* target = operations<Interface>(operation)) {
        // The entry runs on the calling thread. The volume may call the callback during it or
        // later, and this returns without waiting either way.
        entry(*target, std::move(callback));
    } else {
        // With no target, the callback is answered ENOTSUP right away instead of being dropped, so
        // awaiting the reply does not hang.
        callback(std::unexpected(fs_errorForPOSIXError(ENOTSUP)));
    }
    return reply;
}

HostReplyHook<std::shared_ptr<FSItem>> InProcessHost::retainingItem()
{
    // Only a success carrying a non-null item is retained. An error or an empty item adds no
    // reference. The hook captures `this`, so the host must outlive the reply.
    return [this](const FSResult<std::shared_ptr<FSItem>>& result) {
        if (result && *result) core_.retain(*result);
    };
}

HostReplyHook<FSItemAndName> InProcessHost::retainingNamedItem()
{
    // A lookup or create that fails, or succeeds with no item, adds no reference to the core.
    return [this](const FSResult<FSItemAndName>& result) {
        if (result && result->item) core_.retain(result->item);
    };
}

// File system.

HostReply<FSProbeResult> InProcessHost::probe(std::shared_ptr<FSResource> resource)
{
    // The lambda captures by reference and moves the parameters out. This works because `call`
    // runs the entry before it returns, while the parameters still exist.
    return call<FSProbeResult, FSUnaryFileSystemOperations>(
        "probeResource", [&](auto& fs, auto reply) { fs.probeResource(std::move(resource), std::move(reply)); });
}

HostReply<std::shared_ptr<FSVolume>> InProcessHost::load(std::shared_ptr<FSResource> resource, FSTaskOptions options)
{
    // A failed load, or one that yields no volume, returns early and leaves any earlier volume in
    // place.
    HostReplyHook<std::shared_ptr<FSVolume>> keepVolume = [this](const FSResult<std::shared_ptr<FSVolume>>& result) {
        if (!result || !*result) return;
        // Taken because this hook may run on the volume's thread while other calls read volume_
        // through volume().
        std::lock_guard lock(volumeLock_);
        volume_ = *result;
    };
    return call<std::shared_ptr<FSVolume>, FSUnaryFileSystemOperations>(
        "loadResource",
        [&](auto& fs, auto reply) { fs.loadResource(std::move(resource), std::move(options), std::move(reply)); },
        std::move(keepVolume));
}

HostReply<void> InProcessHost::unload(std::shared_ptr<FSResource> resource, FSTaskOptions options)
{
    return call<void, FSUnaryFileSystemOperations>("unloadResource", [&](auto& fs, auto reply) {
        fs.unloadResource(std::move(resource), std::move(options), std::move(reply));
    });
}

void InProcessHost::didFinishLoading()
{
    // There is no reply here. The entry is called directly, and a missing file system only reports
    // a violation.
    if (auto* fs = operations<FSUnaryFileSystemOperations>("didFinishLoading")) fs->didFinishLoading();
}

// Volume.

FSVolumeSupportedCapabilities InProcessHost::capabilities()
{
    auto* ops = operations<FSVolumeOperations>("supportedVolumeCapabilities");
    // Without a volume, the violation is reported and empty capabilities are returned.
    return ops ? ops->supportedVolumeCapabilities() : FSVolumeSupportedCapabilities{};
}

std::shared_ptr<const FSStatFSResult> InProcessHost::statistics()
{
    auto* ops = operations<FSVolumeOperations>("volumeStatistics");
    // Without a volume, the caller gets a null result after the violation.
    return ops ? ops->volumeStatistics() : nullptr;
}

HostReply<void> InProcessHost::mount(FSTaskOptions options)
{
    return call<void, FSVolumeOperations>(
        "mount", [&](auto& volume, auto reply) { volume.mount(std::move(options), std::move(reply)); });
}

HostReply<void> InProcessHost::unmount()
{
    return call<void, FSVolumeOperations>("unmount", [&](auto& volume, auto reply) { volume.unmount(std::move(reply)); });
}

HostReply<std::shared_ptr<FSItem>> InProcessHost::activate(FSTaskOptions options)
{
    // The item from a successful activate is retained like a looked-up one, so a later release
    // counts it.
    return call<std::shared_ptr<FSItem>, FSVolumeOperations>(
        "activate", [&](auto& volume, auto reply) { volume.activate(std::move(options), std::move(reply)); },
        retainingItem());
}

HostReply<void> InProcessHost::deactivate(FSDeactivateOptions options)
{
    return call<void, FSVolumeOperations>(
        "deactivate", [&](auto& volume, auto reply) { volume.deactivate(options, std::move(reply)); });
}

HostReply<void> InProcessHost::synchronize(FSSyncFlags flags)
{
    return call<void, FSVolumeOperations>(
        "synchronize", [&](auto& volume, auto reply) { volume.synchronize(flags, std::move(reply)); });
}

// Items.

HostReply<std::shared_ptr<FSItemAttributes>> InProcessHost::getAttributes(std::shared_ptr<FSItem> item,
                                                                          FSItemGetAttributesRequest desired)
{
    return call<std::shared_ptr<FSItemAttributes>, FSVolumeOperations>("getAttributes", [&](auto& volume, auto reply) {
        volume.getAttributes(desired, std::move(item), std::move(reply));
    });
}

HostReply<std::shared_ptr<FSItemAttributes>> InProcessHost::setAttributes(
    std::shared_ptr<FSItem> item, std::shared_ptr<FSItemSetAttributesRequest> newAttributes)
{
    return call<std::shared_ptr<FSItemAttributes>, FSVolumeOperations>("setAttributes", [&](auto& volume, auto reply) {
        volume.setAttributes(std::move(newAttributes), std::move(item), std::move(reply));
    });
}

HostReply<FSItemAndName> InProcessHost::lookup(std::shared_ptr<FSItem> directory, FSFileName name)
{
    // Each successful lookup calls retain once more for the item it returns.
    return call<FSItemAndName, FSVolumeOperations>(
        "lookupItem",
        [&](auto& volume, auto reply) { volume.lookupItem(std::move(name), std::move(directory), std::move(reply)); },
        retainingNamedItem());
}

HostReply<FSFileName> InProcessHost::readSymbolicLink(std::shared_ptr<FSItem> item)
{
    return call<FSFileName, FSVolumeOperations>(
        "readSymbolicLink", [&](auto& volume, auto reply) { volume.readSymbolicLink(std::move(item), std::move(reply)); });
}

HostReply<FSItemAndName> InProcessHost::createItem(std::shared_ptr<FSItem> directory, FSFileName name, FSItemType type,
                                                   std::shared_ptr<FSItemSetAttributesRequest> newAttributes)
{
    return call<FSItemAndName, FSVolumeOperations>(
        "createItem",
        [&](auto& volume, auto reply) {
            volume.createItem(std::move(name), type, std::move(directory), std::move(newAttributes), std::move(reply));
        },
        retainingNamedItem());
}

HostReply<FSItemAndName> InProcessHost::createSymbolicLink(std::shared_ptr<FSItem> directory, FSFileName name,
                                                           std::shared_ptr<FSItemSetAttributesRequest> newAttributes,
                                                           FSFileName contents)
{
    return call<FSItemAndName, FSVolumeOperations>(
        "createSymbolicLink",
        [&](auto& volume, auto reply) {
            volume.createSymbolicLink(std::move(name), std::move(directory), std::move(newAttributes),
                                      std::move(contents), std::move(reply));
        },
        retainingNamedItem());
}

HostReply<FSFileName> InProcessHost::createLink(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> directory,
                                                FSFileName name)
{
    // Only a name comes back, so no retain hook is passed.
    return call<FSFileName, FSVolumeOperations>("createLink", [&](auto& volume, auto reply) {
        volume.createLink(std::move(item), std::move(name), std::move(directory), std::move(reply));
    });
}

HostReply<void> InProcessHost::removeItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> directory,
                                          FSFileName name)
{
    return call<void, FSVolumeOperations>("removeItem", [&](auto& volume, auto reply) {
        volume.removeItem(std::move(item), std::move(name), std::move(directory), std::move(reply));
    });
}

HostReply<FSFileName> InProcessHost::renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> sourceDirectory,
                                                FSFileName sourceName, std::shared_ptr<FSItem> destinationDirectory,
                                                FSFileName destinationName, std::shared_ptr<FSItem> overItem)
{
    return call<FSFileName, FSVolumeOperations>("renameItem", [&](auto& volume, auto reply) {
        // The volume's entry takes the destination name before the destination directory, unlike
        // this method's parameters.
        volume.renameItem(std::move(item), std::move(sourceDirectory), std::move(sourceName),
                          std::move(destinationName), std::move(destinationDirectory), std::move(overItem),
                          std::move(reply));
    });
}

HostReply<FSDirectoryVerifier> InProcessHost::enumerateDirectory(std::shared_ptr<FSItem> directory,
                                                                 FSDirectoryCookie cookie,
                                                                 std::shared_ptr<FSDirectoryEntryPacker> packer,
                                                                 std::optional<FSItemGetAttributesRequest> attributes,
                                                                 FSDirectoryVerifier verifier)
{
    return call<FSDirectoryVerifier, FSVolumeOperations>("enumerateDirectory", [&](auto& volume, auto reply) {
        // The volume's entry takes the cookie and verifier before the attributes and the packer.
        volume.enumerateDirectory(std::move(directory), cookie, verifier, std::move(attributes), std::move(packer),
                                  std::move(reply));
    });
}

HostReply<void> InProcessHost::openItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes)
{
    // Needs the open/close interface. A volume without it gets a violation and an ENOTSUP reply.
    return call<void, FSVolumeOpenCloseOperations>(
        "openItem", [&](auto& volume, auto reply) { volume.openItem(std::move(item), modes, std::move(reply)); });
}

HostReply<void> InProcessHost::closeItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes keepingModes)
{
    // Marked before the entry runs, so a release that overlaps this close sees it in flight and
    // waits for it in closesFinished.
    core_.beginClose(item);
    // A raw pointer is kept because `item` is moved into the entry, and endClose still needs it
    // when the reply comes.
    const FSItem* closing = item.get();
    // Runs on any result, failure included, so every beginClose above is matched by an endClose.
    HostReplyHook<void> closed = [this, closing](const FSResult<void>&) { core_.endClose(*closing); };
    return call<void, FSVolumeOpenCloseOperations>(
        "closeItem",
        [&](auto& volume, auto reply) { volume.closeItem(std::move(item), keepingModes, std::move(reply)); },
        std::move(closed));
}

HostReply<std::size_t> InProcessHost::read(std::shared_ptr<FSItem> item, off_t offset, std::size_t length,
                                           std::shared_ptr<FSMutableFileDataBuffer> buffer)
{
    // The volume fills `buffer`, and the reply is the byte count.
    return call<std::size_t, FSVolumeReadWriteOperations>("read", [&](auto& volume, auto reply) {
        volume.read(std::move(item), offset, length, std::move(buffer), std::move(reply));
    });
}

HostReply<std::size_t> InProcessHost::write(std::shared_ptr<FSItem> item, off_t offset, std::vector<std::byte> contents)
{
    return call<std::size_t, FSVolumeReadWriteOperations>("write", [&](auto& volume, auto reply) {
        // The volume's entry takes the contents before the item and the offset.
        volume.write(std::move(contents), std::move(item), offset, std::move(reply));
    });
}

HostReply<bool> InProcessHost::checkAccess(std::shared_ptr<FSItem> item, FSAccessMask access)
{
    return call<bool, FSVolumeAccessCheckOperations>(
        "checkAccess", [&](auto& volume, auto reply) { volume.checkAccess(std::move(item), access, std::move(reply)); });
}

HostReply<FSFileName> InProcessHost::setVolumeName(FSFileName name)
{
    return call<FSFileName, FSVolumeRenameOperations>(
        "setVolumeName", [&](auto& volume, auto reply) { volume.setVolumeName(std::move(name), std::move(reply)); });
}

HostReply<std::vector<FSFileName>> InProcessHost::xattrs(std::shared_ptr<FSItem> item)
{
    return call<std::vector<FSFileName>, FSVolumeXattrOperations>(
        "xattrs", [&](auto& volume, auto reply) { volume.xattrs(std::move(item), std::move(reply)); });
}

HostReply<std::vector<std::byte>> InProcessHost::xattr(std::shared_ptr<FSItem> item, FSFileName name)
{
    return call<std::vector<std::byte>, FSVolumeXattrOperations>(
        "xattr", [&](auto& volume, auto reply) { volume.xattr(std::move(name), std::move(item), std::move(reply)); });
}

HostReply<void> InProcessHost::setXattr(std::shared_ptr<FSItem> item, FSFileName name,
                                        std::optional<std::vector<std::byte>> value, FSSetXattrPolicy policy)
{
    return call<void, FSVolumeXattrOperations>("setXattr", [&](auto& volume, auto reply) {
        volume.setXattr(std::move(name), std::move(value), std::move(item), policy, std::move(reply));
    });
}

Concurrency::Task<std::optional<FSResult<void>>> InProcessHost::release(std::shared_ptr<FSItem> item, std::int64_t count)
{
    // Returns nothing while references remain. Only the call that takes the count to zero goes on
    // to reclaim.
    if (!core_.release(*item, count)) co_return std::nullopt;
    // Waits for closes begun by closeItem so that reclaimItem does not overlap a close of the same
    // item.
    co_await core_.closesFinished(*item);
    auto reply = call<void, FSVolumeOperations>(
        "reclaimItem", [&](auto& volume, auto callback) { volume.reclaimItem(item, std::move(callback)); });
    auto result = co_await reply.value();
    // The core forgets the item only after the reclaim has replied, whatever the result.
    core_.forget(*item);
    co_return std::optional<FSResult<void>>(std::move(result));
}

Concurrency::Task<std::optional<FSResult<void>>> InProcessHost::reclaim(std::shared_ptr<FSItem> item)
{
    // The count is read before `item` is moved into release, since `item` cannot be used after the
    // move.
    const auto held = core_.references(*item);
    auto releasing = release(std::move(item), held);
    co_return co_await releasing;
}

} // namespace FSKit
