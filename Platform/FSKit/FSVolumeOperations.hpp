/*
 * Declares what a volume offers FSKit, as abstract classes. The path-conf limits are answered at
 * once, by return value. The core operations every volume provides reply through an FSReply
 * callback. Access checks, open and close, read and write, volume rename and extended attributes
 * each form a separate abstract class that a volume may also derive from. Items travel as shared
 * pointers, and on the host side each reply that hands out an item counts as one reference the
 * host holds.
 */
#pragma once

#include "Platform/FSKit/FSDirectoryEntryPacker.hpp"
#include "Platform/FSKit/FSFileName.hpp"
#include "Platform/FSKit/FSItem.hpp"
#include "Platform/FSKit/FSItemAttributes.hpp"
#include "Platform/FSKit/FSMutableFileDataBuffer.hpp"
#include "Platform/FSKit/FSOptions.hpp"
#include "Platform/FSKit/FSReply.hpp"
#include "Platform/FSKit/FSStatFSResult.hpp"
#include "Platform/FSKit/FSVolumeSupportedCapabilities.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace FSKit {

// The volume's limits, as FSKit reads them (answered directly, without a reply callback).
class FSVolumePathConfOperations {
public:
    // The virtual destructor lets an implementation be destroyed through this base.
    virtual ~FSVolumePathConfOperations() = default;

    // These limits are plain synchronous queries and take no reply callback.
    virtual std::int64_t maximumLinkCount() const = 0;
    virtual std::int64_t maximumNameLength() const = 0;
    virtual bool restrictsOwnershipChanges() const = 0;
    virtual bool truncatesLongNames() const = 0;
    // The name gives this size in bits.
    virtual std::int64_t maximumXattrSizeInBits() const = 0;
    virtual std::int64_t maximumFileSizeInBits() const = 0;
};

// What every volume offers. Each call with a reply callback may return before replying; the
// callback runs exactly once. FSKit may make several calls at once, on any items.
class FSVolumeOperations : public FSVolumePathConfOperations {
public:
    // The capabilities are returned by value, and a volume may answer differently over time.
    virtual FSVolumeSupportedCapabilities supportedVolumeCapabilities() const = 0;
    // The statistics come back as a shared const object, which fits FSStatFSResult being built
    // whole first and then only read.
    virtual std::shared_ptr<const FSStatFSResult> volumeStatistics() = 0;

    // Mount, unmount, activate, deactivate and synchronize only manage the volume's state and
    // carry no item arguments, except the item that activate replies with.
    virtual void mount(FSTaskOptions options, FSReply<> reply) = 0;
    virtual void unmount(FSReply<> reply) = 0;
    // The item in the reply is handed out, so the host counts one reference to it.
    virtual void activate(FSTaskOptions options, FSReply<std::shared_ptr<FSItem>> reply) = 0;
    virtual void deactivate(FSDeactivateOptions options, FSReply<> reply) = 0;
    virtual void synchronize(FSSyncFlags flags, FSReply<> reply) = 0;

    // `desired` names the attributes FSKit wants, and the reply carries them for `item`.
    virtual void getAttributes(FSItemGetAttributesRequest desired, std::shared_ptr<FSItem> item,
                               FSReply<std::shared_ptr<FSItemAttributes>> reply) = 0;
    // The reply carries the item's attributes after the change.
    virtual void setAttributes(std::shared_ptr<FSItemSetAttributesRequest> newAttributes, std::shared_ptr<FSItem> item,
                               FSReply<std::shared_ptr<FSItemAttributes>> reply) = 0;
    // A found item is handed out with its name, and on the host side that counts as one more
    // reference to the item.
    virtual void lookupItem(FSFileName name, std::shared_ptr<FSItem> directory, FSReply<FSItemAndName> reply) = 0;
    // FSKit lets go of the item: after the reply it hands the item out no more.
    virtual void reclaimItem(std::shared_ptr<FSItem> item, FSReply<> reply) = 0;
    // The link's target comes back as a file name.
    virtual void readSymbolicLink(std::shared_ptr<FSItem> item, FSReply<FSFileName> reply) = 0;
    // `type` picks what kind of item is made in `directory`, and the new item is handed out with
    // its name, so it counts as a reference just as in a lookup.
    virtual void createItem(FSFileName name, FSItemType type, std::shared_ptr<FSItem> directory,
                            std::shared_ptr<FSItemSetAttributesRequest> newAttributes, FSReply<FSItemAndName> reply) = 0;
    // `contents` is the link's target, stored as given.
    virtual void createSymbolicLink(FSFileName name, std::shared_ptr<FSItem> directory,
                                    std::shared_ptr<FSItemSetAttributesRequest> newAttributes, FSFileName contents,
                                    FSReply<FSItemAndName> reply) = 0;
    // This adds another name in `directory` for an existing item, and the reply carries the name
    // that was used.
    virtual void createLink(std::shared_ptr<FSItem> item, FSFileName name, std::shared_ptr<FSItem> directory,
                            FSReply<FSFileName> reply) = 0;
    // Both the item and the name it is removed under are passed, so the volume does not need to
    // look the name up again.
    virtual void removeItem(std::shared_ptr<FSItem> item, FSFileName name, std::shared_ptr<FSItem> directory,
                            FSReply<> reply) = 0;
    // `overItem` is null when nothing is to be replaced.
    virtual void renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> sourceDirectory, FSFileName sourceName,
                            FSFileName destinationName, std::shared_ptr<FSItem> destinationDirectory,
                            std::shared_ptr<FSItem> overItem, FSReply<FSFileName> reply) = 0;
    // Entries are offered to `packer`, beginning after the `startingAt` cookie. Each entry carries
    // the cookie to resume from. A packer with no room answers false, as DirectoryEntryCollector
    // does, and the reply returns the verifier for the next call to pass back. With `attributes`
    // absent, entries go to the packer without attributes.
    virtual void enumerateDirectory(std::shared_ptr<FSItem> directory, FSDirectoryCookie startingAt,
                                    FSDirectoryVerifier verifier, std::optional<FSItemGetAttributesRequest> attributes,
                                    std::shared_ptr<FSDirectoryEntryPacker> packer, FSReply<FSDirectoryVerifier> reply) = 0;
};

class FSVolumeAccessCheckOperations {
public:
    virtual ~FSVolumeAccessCheckOperations() = default;
    // The reply is true when `access` is allowed on the item.
    virtual void checkAccess(std::shared_ptr<FSItem> item, FSAccessMask access, FSReply<bool> reply) = 0;
};

class FSVolumeOpenCloseOperations {
public:
    virtual ~FSVolumeOpenCloseOperations() = default;
    // `modes` lists the open modes being added.
    virtual void openItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes, FSReply<> reply) = 0;
    // `modes` are the modes that stay open; none closes the item completely.
    virtual void closeItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes, FSReply<> reply) = 0;
};

class FSVolumeReadWriteOperations {
public:
    virtual ~FSVolumeReadWriteOperations() = default;
    // Replies with the number of bytes placed at the start of `buffer`.
    virtual void read(std::shared_ptr<FSItem> item, off_t offset, std::size_t length,
                      std::shared_ptr<FSMutableFileDataBuffer> buffer, FSReply<std::size_t> reply) = 0;
    // The bytes come by value, and the reply gives the count of bytes written.
    virtual void write(std::vector<std::byte> contents, std::shared_ptr<FSItem> item, off_t offset,
                       FSReply<std::size_t> reply) = 0;
};

class FSVolumeRenameOperations {
public:
    virtual ~FSVolumeRenameOperations() = default;
    // This is a synchronous query, while setting the flag or the name goes through the other two
    // members.
    virtual bool isVolumeRenameInhibited() const = 0;
    virtual void setVolumeRenameInhibited(bool inhibited) = 0;
    // The reply carries the name the volume actually took.
    virtual void setVolumeName(FSFileName name, FSReply<FSFileName> reply) = 0;
};

class FSVolumeXattrOperations {
public:
    virtual ~FSVolumeXattrOperations() = default;
    // The reply lists the item's extended attribute names.
    virtual void xattrs(std::shared_ptr<FSItem> item, FSReply<std::vector<FSFileName>> reply) = 0;
    // The reply carries the raw bytes of the named attribute.
    virtual void xattr(FSFileName name, std::shared_ptr<FSItem> item, FSReply<std::vector<std::byte>> reply) = 0;
    // No value removes the attribute (with the delete policy).
    virtual void setXattr(FSFileName name, std::optional<std::vector<std::byte>> value, std::shared_ptr<FSItem> item,
                          FSSetXattrPolicy policy, FSReply<> reply) = 0;
};

} // namespace FSKit
