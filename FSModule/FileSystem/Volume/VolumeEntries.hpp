#pragma once

// What the volume's item operations share: the argument and address of an item, the storing
// of the entries that LOOKUP, CREATE, MKDIR, MKNOD, SYMLINK and LINK hand out, each of which the
// file-system process counted as one lookup, the applying of attribute replies, and the FSKit
// error for a failed request.

#include "FSModule/FileSystem/Item/ItemStore.hpp"

#include "Channel/Channel/Channel.hpp"
#include "Channel/Messages/OperationRecords.hpp"
#include "Platform/FSKit/FSError.hpp"
#include "Platform/FSKit/FSFileName.hpp"
#include "Platform/Tasks/Task.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace CVFSModule {

/// Requests carry no timeout; the channel ignores it.
inline constexpr std::chrono::nanoseconds noTimeout{0};

/// The volume's own item behind an FSKit item argument; `error` (a POSIX code) for any other.
std::shared_ptr<Item> itemArgument(const std::shared_ptr<FSKit::FSItem>& item, int error);

/// The FUSE node an item is addressed by, read now.
std::uint64_t nodeOf(const Item& item);

/// One exclusive constraint per item, in the order given.
std::vector<Item::LockStateConstraint> writing(std::initializer_list<std::shared_ptr<Item>> items);

/// Fills in an item new to the store from the entry that named it in `parent`.
Item::Store::Initializer entryInitializer(FSKit::FSFileName name, FSKit::FSItemID parent, CVChannel::fuse_attr attr);

/// Whether an item can stand for an entry: its node id has an identifier, and its attributes carry
/// that node as their inode number (an item is addressed by the number its attributes give).
bool isAddressable(const CVChannel::fuse_entry_out& entry);

/// The stored item for an entry, one lookup counted. An entry no item can stand for fails with
/// EIO: nothing is stored and the process is told to forget the lookup it counted.
Concurrency::Task<std::shared_ptr<Item>> storeEntry(Item::Store& store, CVChannel::Channel& channel,
                                                    CVChannel::fuse_entry_out entry, Item::Store::Initializer initializer);

/// Applies the attributes a reply gave about `item`. A record that would renumber the item (an
/// inode number other than its node) or change its type fails with EIO and changes nothing.
void applyReply(Item& item, const CVChannel::fuse_attr& attr);

/// The FSKit error for a POSIX code the process answered: ENOSYS, the process has no such
/// operation, is what FSKit knows as ENOTSUP; any other code stays as it is.
FSKit::FSError processError(int code);

/// What a failed request fails with at the FSKit boundary: a POSIX error as `processError` maps
/// it; anything that is no POSIX error (a channel or reading error) is the device gone, ENXIO.
std::exception_ptr requestFailure(const std::exception_ptr& failure);

/// RELEASE (RELEASEDIR for a directory) of the handle `fh` on `node`, opened with `flags`.
CVChannel::Request releaseRequest(std::uint64_t node, std::uint64_t fh, std::uint32_t flags, bool directory = false);

/// RELEASE (RELEASEDIR for a directory) of an item's handle.
CVChannel::Request releaseRequest(const Item& item, const Item::FileHandle& handle);

/// Sends FORGET of `count` lookups on `node`; it has no reply.
Concurrency::Task<void> forget(CVChannel::Channel& channel, std::uint64_t node, std::uint64_t count);

} // namespace CVFSModule
