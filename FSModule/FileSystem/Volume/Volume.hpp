#pragma once

#include "FSModule/FileSystem/Item/ItemStore.hpp"

#include "Channel/Channel/Channel.hpp"
#include "Channel/Channel/FileHandle.hpp"
#include "Foundation/Concurrency/Protected.hpp"
#include "Foundation/Extensions/XPCDictionaryUUID.hpp"
#include "Platform/FSKit/FSKit.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/XPC/xpc.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace CVFSModule {

/// The FSKit volume served for one block device: built by the rendezvous with the file-system
/// process and the start of its FUSE session, then driven by FSKit through its life and its item
/// operations. Every FSKit call runs in a task of its own and replies exactly once.
class Volume final : public FSKit::FSVolume,
                     public FSKit::FSVolumeOperations,
                     public FSKit::FSVolumeAccessCheckOperations,
                     public FSKit::FSVolumeRenameOperations,
                     public FSKit::FSVolumeOpenCloseOperations,
                     public FSKit::FSVolumeReadWriteOperations,
                     public FSKit::FSVolumeXattrOperations,
                     public std::enable_shared_from_this<Volume> {
public:
    /// The volume's own errors.
    class VError : public std::exception {
    public:
        enum class Code { unsupportedBinaryInterface, unexpectedMessage, advertiseFailed, peerCodeSigningRequirement };

        explicit VError(Code code);
        static VError unsupportedBinaryInterface(std::uint32_t major, std::uint32_t minor);
        /// No file-system process was paired with the volume: the broker's time ran out (or a
        /// later advertisement of the volume took this one's place).
        static VError advertiseFailed(const CVFoundation::UUID& volume);
        /// What failed, in words.
        const char* what() const noexcept override { return description->c_str(); }

        Code code;
        std::pair<std::uint32_t, std::uint32_t> version{0, 0}; // (major, minor) of an INIT reply
        std::shared_ptr<const std::string> description;

        friend bool operator==(const VError& a, const VError& b) { return a.code == b.code && a.version == b.version; }
    };

    /// The longest name the volume takes when the file-system process sets no smaller limit.
    static constexpr std::int64_t longestName = 256;

    /// The INIT flags that change the volume.
    static constexpr std::uint32_t caseInsensitiveFlag = 0x20000000;
    static constexpr std::uint32_t volumeRenameFlag = 0x40000000;
    static constexpr std::uint32_t extendedAccessFlag = 0x00800000;

    /// What gives the volume its channel, given the volume UUID: `connect` outside tests.
    using Connector = std::function<Concurrency::Task<std::shared_ptr<CVChannel::Channel>>(CVFoundation::UUID)>;

    /// Builds the volume: block 0, the rendezvous, the channel's opening, INIT and STATFS.
    static Concurrency::Task<std::shared_ptr<Volume>> init(std::shared_ptr<FSKit::FSBlockDeviceResource> resource);
    static Concurrency::Task<std::shared_ptr<Volume>> init(std::shared_ptr<FSKit::FSBlockDeviceResource> resource,
                                                           Connector connector);

    /// The volume UUID in the first 16 bytes of the device. Throws the resource's error, and EIO
    /// when the device ends before 16 bytes.
    static CVFoundation::UUID readVolumeUUID(FSKit::FSBlockDeviceResource& resource);

    /// Advertises a fresh endpoint for the volume through the broker and waits, without a limit,
    /// for the file-system process's channel setup request on it; gives the channel (not opened).
    static Concurrency::Task<std::shared_ptr<CVChannel::Channel>> connect(CVFoundation::UUID volume);
    static Concurrency::Task<void> advertise(CVFoundation::UUID volume, xpc_object_t endpoint);
    /// An AF_UNIX stream socket pair; throws the POSIX error.
    static std::pair<CVChannel::FileHandle, CVChannel::FileHandle> makeSocketPair();

    /// Replaces the cached statistics from a STATFS reply.
    Concurrency::Task<void> updateVolumeStatistics();

    // Properties.
    std::int64_t maximumLinkCount() const override { return 256; }
    /// 256, or the file-system process's own limit when its last STATFS gave a smaller one.
    std::int64_t maximumNameLength() const override { return nameLength.load(); }
    bool restrictsOwnershipChanges() const override { return false; }
    bool truncatesLongNames() const override { return false; }
    std::int64_t maximumXattrSizeInBits() const override { return 25; }
    std::int64_t maximumFileSizeInBits() const override { return 65; }
    bool isVolumeRenameInhibited() const override { return volumeRenameInhibited.load(); }
    void setVolumeRenameInhibited(bool inhibited) override { volumeRenameInhibited.store(inhibited); }
    bool isExtendedAccessInhibited() const { return extendedAccessInhibited.load(); }
    FSKit::FSVolumeSupportedCapabilities supportedVolumeCapabilities() const override;
    std::int64_t ioSize() const { return 0x100000; }

    /// The statistics of the last refresh; starts a new refresh each call.
    std::shared_ptr<const FSKit::FSStatFSResult> volumeStatistics() override;

    void mount(FSKit::FSTaskOptions options, FSKit::FSReply<> reply) override;
    void unmount(FSKit::FSReply<> reply) override;
    void activate(FSKit::FSTaskOptions options, FSKit::FSReply<std::shared_ptr<FSKit::FSItem>> reply) override;
    void deactivate(FSKit::FSDeactivateOptions options, FSKit::FSReply<> reply) override;
    void synchronize(FSKit::FSSyncFlags flags, FSKit::FSReply<> reply) override;

    void getAttributes(FSKit::FSItemGetAttributesRequest desired, std::shared_ptr<FSKit::FSItem> item,
                       FSKit::FSReply<std::shared_ptr<FSKit::FSItemAttributes>> reply) override;
    void setAttributes(std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes, std::shared_ptr<FSKit::FSItem> item,
                       FSKit::FSReply<std::shared_ptr<FSKit::FSItemAttributes>> reply) override;
    void lookupItem(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory,
                    FSKit::FSReply<FSKit::FSItemAndName> reply) override;
    void reclaimItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSReply<> reply) override;
    void readSymbolicLink(std::shared_ptr<FSKit::FSItem> item, FSKit::FSReply<FSKit::FSFileName> reply) override;

    // Creating, removing, renaming and enumerating; the access check and the volume's name.
    void createItem(FSKit::FSFileName name, FSKit::FSItemType type, std::shared_ptr<FSKit::FSItem> directory,
                    std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes,
                    FSKit::FSReply<FSKit::FSItemAndName> reply) override;
    void createSymbolicLink(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory,
                            std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes, FSKit::FSFileName contents,
                            FSKit::FSReply<FSKit::FSItemAndName> reply) override;
    void createLink(std::shared_ptr<FSKit::FSItem> item, FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory,
                    FSKit::FSReply<FSKit::FSFileName> reply) override;
    void removeItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory,
                    FSKit::FSReply<> reply) override;
    void renameItem(std::shared_ptr<FSKit::FSItem> item, std::shared_ptr<FSKit::FSItem> sourceDirectory,
                    FSKit::FSFileName sourceName, FSKit::FSFileName destinationName,
                    std::shared_ptr<FSKit::FSItem> destinationDirectory, std::shared_ptr<FSKit::FSItem> overItem,
                    FSKit::FSReply<FSKit::FSFileName> reply) override;
    void enumerateDirectory(std::shared_ptr<FSKit::FSItem> directory, FSKit::FSDirectoryCookie startingAt,
                            FSKit::FSDirectoryVerifier verifier, std::optional<FSKit::FSItemGetAttributesRequest> attributes,
                            std::shared_ptr<FSKit::FSDirectoryEntryPacker> packer,
                            FSKit::FSReply<FSKit::FSDirectoryVerifier> reply) override;
    void checkAccess(std::shared_ptr<FSKit::FSItem> item, FSKit::FSAccessMask access, FSKit::FSReply<bool> reply) override;
    void setVolumeName(FSKit::FSFileName name, FSKit::FSReply<FSKit::FSFileName> reply) override;

    // The operations behind the FSKit entries; they throw what the entries reply with.
    Concurrency::Task<std::shared_ptr<Item>> activate();
    Concurrency::Task<void> deactivate();
    Concurrency::Task<void> synchronize();
    Concurrency::Task<std::shared_ptr<FSKit::FSItemAttributes>> attributes(std::shared_ptr<FSKit::FSItem> item);
    Concurrency::Task<std::shared_ptr<FSKit::FSItemAttributes>> setAttributes(
        std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes, std::shared_ptr<FSKit::FSItem> item);
    Concurrency::Task<FSKit::FSItemAndName> lookupItem(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory);
    Concurrency::Task<void> reclaimItem(std::shared_ptr<FSKit::FSItem> item);
    Concurrency::Task<FSKit::FSFileName> readSymbolicLink(std::shared_ptr<FSKit::FSItem> item);
    Concurrency::Task<FSKit::FSItemAndName> createItem(FSKit::FSFileName name, FSKit::FSItemType type,
                                                       std::shared_ptr<FSKit::FSItem> directory,
                                                       std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes);
    Concurrency::Task<FSKit::FSItemAndName> createSymbolicLink(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory,
                                                               std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes,
                                                               FSKit::FSFileName contents);
    Concurrency::Task<FSKit::FSFileName> createLink(std::shared_ptr<FSKit::FSItem> item, FSKit::FSFileName name,
                                                    std::shared_ptr<FSKit::FSItem> directory);
    Concurrency::Task<void> removeItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSFileName name,
                                       std::shared_ptr<FSKit::FSItem> directory);
    Concurrency::Task<FSKit::FSFileName> renameItem(std::shared_ptr<FSKit::FSItem> item, std::shared_ptr<FSKit::FSItem> sourceDirectory,
                                                    FSKit::FSFileName sourceName, FSKit::FSFileName destinationName,
                                                    std::shared_ptr<FSKit::FSItem> destinationDirectory,
                                                    std::shared_ptr<FSKit::FSItem> overItem);
    Concurrency::Task<FSKit::FSDirectoryVerifier> enumerateDirectory(std::shared_ptr<FSKit::FSItem> directory,
                                                                     FSKit::FSDirectoryCookie startingAt,
                                                                     FSKit::FSDirectoryVerifier verifier,
                                                                     std::optional<FSKit::FSItemGetAttributesRequest> attributes,
                                                                     std::shared_ptr<FSKit::FSDirectoryEntryPacker> packer);
    Concurrency::Task<bool> checkAccess(std::shared_ptr<FSKit::FSItem> item, FSKit::FSAccessMask access);
    Concurrency::Task<FSKit::FSFileName> setVolumeName(FSKit::FSFileName name);

    // Open and close, read and write, extended attributes: the FSKit entries, then the operations
    // behind them. Contents and values are byte sequences shared with the caller, never copied.
    void openItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSVolumeOpenModes modes, FSKit::FSReply<> reply) override;
    void closeItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSVolumeOpenModes modes, FSKit::FSReply<> reply) override;
    void read(std::shared_ptr<FSKit::FSItem> item, off_t offset, std::size_t length,
              std::shared_ptr<FSKit::FSMutableFileDataBuffer> buffer, FSKit::FSReply<std::size_t> reply) override;
    void write(std::vector<std::byte> contents, std::shared_ptr<FSKit::FSItem> item, off_t offset,
               FSKit::FSReply<std::size_t> reply) override;
    void xattrs(std::shared_ptr<FSKit::FSItem> item, FSKit::FSReply<std::vector<FSKit::FSFileName>> reply) override;
    void xattr(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> item, FSKit::FSReply<std::vector<std::byte>> reply) override;
    void setXattr(FSKit::FSFileName name, std::optional<std::vector<std::byte>> value, std::shared_ptr<FSKit::FSItem> item,
                  FSKit::FSSetXattrPolicy policy, FSKit::FSReply<> reply) override;
    Concurrency::Task<void> openItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSVolumeOpenModes modes);
    Concurrency::Task<void> closeItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSVolumeOpenModes modes);
    Concurrency::Task<std::size_t> read(std::shared_ptr<FSKit::FSItem> item, off_t offset, std::size_t length,
                                        std::shared_ptr<FSKit::FSMutableFileDataBuffer> buffer);
    Concurrency::Task<std::size_t> write(CVChannel::DiscontiguousData contents, std::shared_ptr<FSKit::FSItem> item, off_t offset);
    Concurrency::Task<std::vector<FSKit::FSFileName>> xattrs(std::shared_ptr<FSKit::FSItem> item);
    Concurrency::Task<std::vector<std::byte>> xattr(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> item);
    Concurrency::Task<void> setXattr(FSKit::FSFileName name, std::optional<CVChannel::DiscontiguousData> value,
                                     std::shared_ptr<FSKit::FSItem> item, FSKit::FSSetXattrPolicy policy);

    /// The channel, while the volume has one.
    std::shared_ptr<CVChannel::Channel> channel() const;

    Item::Store& itemStore() { return store; }
    FSKit::FSBlockDeviceResource& resource() const { return *resource_; }

    Volume(std::shared_ptr<FSKit::FSBlockDeviceResource> resource, const CVFoundation::UUID& uuid);

private:
    // Starts `operation` in a task of its own and hands its outcome to `reply`.
    template <class T, class Operation>
    void reply(FSKit::FSReply<T> reply, Operation operation);

    std::shared_ptr<CVChannel::Channel> requireChannel() const;
    // The FUSE_ACCESS mask for FSKit's requested rights; `extended` adds the rights themselves.
    static std::uint32_t accessMask(FSKit::FSAccessMask requested, bool extended);
    Concurrency::Task<void> start(std::shared_ptr<CVChannel::Channel> connected);
    Concurrency::Task<void> initialize(CVChannel::Channel& channel);

    std::atomic<bool> volumeRenameInhibited{true};
    std::atomic<std::int64_t> nameLength{longestName};
    std::atomic<bool> extendedAccessInhibited{true};
    const std::shared_ptr<FSKit::FSBlockDeviceResource> resource_;
    Item::Store store;
    CVFoundation::Protected<FSKit::FSVolumeSupportedCapabilities> capabilities;
    CVFoundation::Protected<std::shared_ptr<const FSKit::FSStatFSResult>> cachedVolumeStatistics;
    CVFoundation::Protected<std::shared_ptr<CVChannel::Channel>> channel_;
};

} // namespace CVFSModule
