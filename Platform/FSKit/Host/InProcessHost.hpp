#pragma once

#include "Platform/FSKit/FSKit.hpp"
#include "Platform/FSKit/Host/HostCore.hpp"
#include "Platform/FSKit/Host/HostReply.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace FSKit {

// Drives a file system and its volume from a test, as FSKit would: each call goes straight to the
// volume's entry on the calling thread and returns the host's side of the reply, so calls overlap
// freely; awaiting `value()` gives the reply. Items that replies hand out are counted in the core;
// `release` lets go of them as FSKit does and reclaims an item once nothing holds it.
class InProcessHost {
public:
    explicit InProcessHost(std::shared_ptr<FSUnaryFileSystem> fileSystem, HostOptions options = {});
    // A host for a volume that is loaded already.
    explicit InProcessHost(std::shared_ptr<FSVolume> volume, HostOptions options = {});

    HostCore& core() { return core_; }
    std::shared_ptr<FSVolume> volume() const;

    // File system.
    HostReply<FSProbeResult> probe(std::shared_ptr<FSResource> resource);
    // A successful load makes the volume the one the volume calls below go to.
    HostReply<std::shared_ptr<FSVolume>> load(std::shared_ptr<FSResource> resource, FSTaskOptions options = {});
    HostReply<void> unload(std::shared_ptr<FSResource> resource, FSTaskOptions options = {});
    void didFinishLoading();

    // Volume.
    FSVolumeSupportedCapabilities capabilities();
    std::shared_ptr<const FSStatFSResult> statistics();
    HostReply<void> mount(FSTaskOptions options = {});
    HostReply<void> unmount();
    HostReply<std::shared_ptr<FSItem>> activate(FSTaskOptions options = {});
    HostReply<void> deactivate(FSDeactivateOptions options = {});
    HostReply<void> synchronize(FSSyncFlags flags = FSSyncFlags::wait);

    // Items.
    HostReply<std::shared_ptr<FSItemAttributes>> getAttributes(std::shared_ptr<FSItem> item,
                                                               FSItemGetAttributesRequest desired = {});
    HostReply<std::shared_ptr<FSItemAttributes>> setAttributes(std::shared_ptr<FSItem> item,
                                                               std::shared_ptr<FSItemSetAttributesRequest> newAttributes);
    HostReply<FSItemAndName> lookup(std::shared_ptr<FSItem> directory, FSFileName name);
    HostReply<FSFileName> readSymbolicLink(std::shared_ptr<FSItem> item);
    HostReply<FSItemAndName> createItem(std::shared_ptr<FSItem> directory, FSFileName name, FSItemType type,
                                        std::shared_ptr<FSItemSetAttributesRequest> newAttributes);
    HostReply<FSItemAndName> createSymbolicLink(std::shared_ptr<FSItem> directory, FSFileName name,
                                                std::shared_ptr<FSItemSetAttributesRequest> newAttributes,
                                                FSFileName contents);
    HostReply<FSFileName> createLink(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> directory, FSFileName name);
    HostReply<void> removeItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> directory, FSFileName name);
    HostReply<FSFileName> renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> sourceDirectory,
                                     FSFileName sourceName, std::shared_ptr<FSItem> destinationDirectory,
                                     FSFileName destinationName, std::shared_ptr<FSItem> overItem = nullptr);
    HostReply<FSDirectoryVerifier> enumerateDirectory(std::shared_ptr<FSItem> directory, FSDirectoryCookie cookie,
                                                      std::shared_ptr<FSDirectoryEntryPacker> packer,
                                                      std::optional<FSItemGetAttributesRequest> attributes = {},
                                                      FSDirectoryVerifier verifier = FSDirectoryVerifierInitial);
    HostReply<void> openItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes);
    HostReply<void> closeItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes keepingModes = {});
    HostReply<std::size_t> read(std::shared_ptr<FSItem> item, off_t offset, std::size_t length,
                                std::shared_ptr<FSMutableFileDataBuffer> buffer);
    HostReply<std::size_t> write(std::shared_ptr<FSItem> item, off_t offset, std::vector<std::byte> contents);
    HostReply<bool> checkAccess(std::shared_ptr<FSItem> item, FSAccessMask access);
    HostReply<FSFileName> setVolumeName(FSFileName name);
    HostReply<std::vector<FSFileName>> xattrs(std::shared_ptr<FSItem> item);
    HostReply<std::vector<std::byte>> xattr(std::shared_ptr<FSItem> item, FSFileName name);
    HostReply<void> setXattr(std::shared_ptr<FSItem> item, FSFileName name, std::optional<std::vector<std::byte>> value,
                             FSSetXattrPolicy policy);

    // FSKit lets go of `count` references to the item (a violation if it holds fewer). When none is
    // left, waits for the item's closes in flight, reclaims it and gives the reclaim's reply;
    // otherwise gives nothing.
    Concurrency::Task<std::optional<FSResult<void>>> release(std::shared_ptr<FSItem> item, std::int64_t count);
    // Lets go of every reference the host holds to the item, as above.
    Concurrency::Task<std::optional<FSResult<void>>> reclaim(std::shared_ptr<FSItem> item);

private:
    template <class Interface>
    Interface* operations(const char* operation);
    template <class T, class Interface, class Call>
    HostReply<T> call(const char* operation, Call&& entry, HostReplyHook<T> hook = {});
    HostReplyHook<std::shared_ptr<FSItem>> retainingItem();
    HostReplyHook<FSItemAndName> retainingNamedItem();

    HostCore core_;
    const std::shared_ptr<FSUnaryFileSystem> fileSystem_;
    mutable std::mutex volumeLock_; // set by a load reply on the volume's thread
    std::shared_ptr<FSVolume> volume_;
};

} // namespace FSKit
