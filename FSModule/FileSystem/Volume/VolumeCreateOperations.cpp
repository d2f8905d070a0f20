/*
 * Creates files, directories, special nodes, symbolic links and hard links in the file-system
 * process. Each FSKit entry starts the matching task through `reply`. The task resolves its item
 * arguments, locks the directory (and, for a link, the item as well), sends one FUSE request and
 * stores the returned entry in the volume's item store. When the store makes a new item, the
 * requested attributes follow in a SETATTR; an item the store already had is returned as it is. A
 * file made through FUSE_CREATE comes back opened, so that handle is released before the task
 * ends, even when SETATTR fails.
 */
#include "FSModule/FileSystem/Volume/Volume.hpp"
#include "FSModule/FileSystem/Volume/VolumeEntries.hpp"
#include "FSModule/FileSystem/Volume/VolumeTask.hpp"

#include "FSModule/Extensions/FUSEAttributeConversions.hpp"
#include "FSModule/Extensions/RequestNamePart.hpp"

#include <cerrno>
#include <exception>

namespace CVFSModule {

using CVChannel::Request;

namespace {

// This mode is used when the request carries no valid mode.
constexpr std::uint32_t defaultMode = 0755;
// Darwin open flags: what FUSE_CREATE asks for, and what its handle counts as opened with.
constexpr std::uint32_t createFlags = 0xA02;  // O_RDWR | O_CREAT | O_EXCL
constexpr std::uint32_t handleFlags = 0x202;  // O_RDWR | O_CREAT
const FSKit::FSVolumeOpenModes readWrite = FSKit::FSVolumeOpenModes::read | FSKit::FSVolumeOpenModes::write;

// The file-type bits FUSE_MKNOD makes an item of this type with; none for a type without them.
std::uint32_t fileTypeBits(FSKit::FSItemType type)
{
    switch (type) {
    case FSKit::FSItemType::fifo: return 0010000;
    case FSKit::FSItemType::charDevice: return 0020000;
    case FSKit::FSItemType::blockDevice: return 0060000;
    case FSKit::FSItemType::socket: return 0140000;
    case FSKit::FSItemType::symlink: return 0120000;
    // Types not listed, such as file and directory, get 0; makeRequest sends those two through
    // their own opcodes rather than MKNOD.
    default: return 0;
    }
}

// Picks the opcode by type: MKDIR for directories, CREATE for regular files, and MKNOD for every
// other type, whose mode gains the type bits. For example, a fifo asked for with 0644 is sent as
// 0644 | 0010000 = 0010644.
Request makeRequest(FSKit::FSItemType type, std::uint64_t directory, std::uint32_t mode, const FSKit::FSFileName& name)
{
    switch (type) {
    case FSKit::FSItemType::directory:
        return Request(CVChannel::FUSE_MKDIR, directory, 0, 0, 0,
                       Request::Part::managed<CVChannel::fuse_mkdir_in>([mode](CVChannel::fuse_mkdir_in& in) { in.mode = mode; }),
                       namePart(name));
    case FSKit::FSItemType::file:
        return Request(CVChannel::FUSE_CREATE, directory, 0, 0, 0,
                       Request::Part::managed<CVChannel::fuse_create_in>([mode](CVChannel::fuse_create_in& in) {
                           in.flags = createFlags;
                           in.mode = mode;
                       }),
                       namePart(name));
    default:
        return Request(CVChannel::FUSE_MKNOD, directory, 0, 0, 0,
                       Request::Part::managed<CVChannel::fuse_mknod_in>([mode, type](CVChannel::fuse_mknod_in& in) {
                           in.mode = mode | fileTypeBits(type);
                       }),
                       namePart(name));
    }
}

// The process opened what it created even when its entry is refused: the handle goes back, as far
// as the process takes it, before the entry's lookup is forgotten.
Concurrency::Task<void> releaseRefused(CVChannel::Channel& channel, std::uint64_t node, CVChannel::Reply& reply)
{
    try {
        // This reads the open part that follows the entry in a CREATE reply, so the caller must
        // already have consumed the entry part.
        const auto opened = reply.consumePart<CVChannel::fuse_open_out>();
        auto release = releaseRequest(node, opened.fh, handleFlags);
        co_await channel.process(std::move(release), noTimeout);
    } catch (const std::exception&) {
        // The entry fails either way.
    }
}

// Gives a new item the attributes asked for, with the handle its CREATE opened when it has one.
Concurrency::Task<void> setNewAttributes(CVChannel::Channel& channel, const std::shared_ptr<Item>& item,
                                         FSKit::FSItemSetAttributesRequest& attributes, const Item::FileHandle* handle)
{
    auto setting = Item::withLocks(writing({item}), [&]() -> Concurrency::Task<void> {
        Request request(CVChannel::FUSE_SETATTR, nodeOf(*item), 0, 0, 0,
                        Request::Part::managed<CVChannel::fuse_setattr_in>([&](CVChannel::fuse_setattr_in& in) {
                            // With a handle, the request names it and marks the handle field
                            // valid; toFUSE then fills in the requested attributes and their valid
                            // bits.
                            if (handle) {
                                in.fh = handle->fileDescriptor;
                                in.valid |= SetAttributesValid::fileHandle;
                            }
                            toFUSE(attributes, in);
                        }));
        auto answer = co_await channel.process(std::move(request), noTimeout);
        // The reply's attributes are applied to the item, so it reflects what the process actually
        // set rather than what was asked.
        applyReply(*item, std::move(answer).consume<CVChannel::fuse_attr_out>().attr);
    });
    co_await setting;
}

} // namespace

void Volume::createItem(FSKit::FSFileName name, FSKit::FSItemType type, std::shared_ptr<FSKit::FSItem> directory,
                        std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes, FSKit::FSReply<FSKit::FSItemAndName> reply)
{
    // The lambda holds a shared_ptr to the volume, which keeps it alive until the task started by
    // `reply` finishes.
    this->reply(std::move(reply), [self = shared_from_this(), name = std::move(name), type, directory = std::move(directory),
                                   newAttributes = std::move(newAttributes)] {
        return self->createItem(name, type, directory, newAttributes);
    });
}

void Volume::createSymbolicLink(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory,
                                std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes, FSKit::FSFileName contents,
                                FSKit::FSReply<FSKit::FSItemAndName> reply)
{
    this->reply(std::move(reply), [self = shared_from_this(), name = std::move(name), directory = std::move(directory),
                                   newAttributes = std::move(newAttributes), contents = std::move(contents)] {
        return self->createSymbolicLink(name, directory, newAttributes, contents);
    });
}

void Volume::createLink(std::shared_ptr<FSKit::FSItem> item, FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory,
                        FSKit::FSReply<FSKit::FSFileName> reply)
{
    this->reply(std::move(reply), [self = shared_from_this(), item = std::move(item), name = std::move(name),
                                   directory = std::move(directory)] { return self->createLink(item, name, directory); });
}

Concurrency::Task<FSKit::FSItemAndName> Volume::createItem(FSKit::FSFileName name, FSKit::FSItemType type,
                                                           std::shared_ptr<FSKit::FSItem> argument,
                                                           std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes)
{
    auto directory = itemArgument(argument, EIO);
    auto current = requireChannel();
    // A missing request is treated as an empty one, so the mode falls back to 0755, and a new
    // item's SETATTR carries only what toFUSE takes from an empty request.
    if (!newAttributes) {
        newAttributes = std::make_shared<FSKit::FSItemSetAttributesRequest>();
    }
    const std::uint32_t mode = newAttributes->isValid(FSKit::FSItemAttribute::mode) ? newAttributes->mode() : defaultMode;
    auto locked = Item::withLocks(writing({directory}), [&]() -> Concurrency::Task<FSKit::FSItemAndName> {
        auto reply = co_await current->process(makeRequest(type, nodeOf(*directory), mode, name), noTimeout);
        const auto entry = reply.consumePart<CVChannel::fuse_entry_out>();
        // For a file entry that is not addressable, the handle that CREATE opened is given back
        // here, before storeEntry deals with the entry.
        if (type == FSKit::FSItemType::file && !isAddressable(entry)) {
            auto releasing = releaseRefused(*current, entry.nodeid, reply);
            co_await releasing;
        }
        // The store's callback runs only for an item it creates, so isNew tells a fresh item from
        // one already known; only a fresh item gets SETATTR.
        bool isNew = false;
        auto initialize = entryInitializer(name, directory->fileID(), entry.attr);
        auto storing = storeEntry(store, *current, entry, [&isNew, initialize](Item& created) {
            isNew = true;
            initialize(created);
        });
        auto item = co_await storing;
        std::shared_ptr<Item::FileHandle> handle;
        if (type == FSKit::FSItemType::file) {
            // The open part comes after the entry part in a CREATE reply, so it can be read only
            // once the entry has been consumed, and only for files.
            const auto opened = reply.consumePart<CVChannel::fuse_open_out>();
            // The handle is recorded as open for reading and writing with handleFlags, which drop
            // the O_EXCL that the CREATE was sent with.
            handle = std::make_shared<Item::FileHandle>(readWrite, opened.fh, handleFlags, opened.open_flags);
        }
        // A SETATTR failure is held rather than thrown, so the release below still runs before the
        // error reaches FSKit.
        std::exception_ptr failure;
        if (isNew) {
            try {
                auto setting = setNewAttributes(*current, item, *newAttributes, handle.get());
                co_await setting;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (handle) {
            // The CREATE handle is given back whatever SETATTR did; when both fail, FSKit hears
            // of the first failure.
            auto release = releaseRequest(*item, *handle);
            try {
                co_await current->process(std::move(release), noTimeout);
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return FSKit::FSItemAndName{std::move(item), name};
    });
    co_return co_await locked;
}

Concurrency::Task<FSKit::FSItemAndName> Volume::createSymbolicLink(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> argument,
                                                                   std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes,
                                                                   FSKit::FSFileName contents)
{
    auto directory = itemArgument(argument, EIO);
    auto current = requireChannel();
    auto locked = Item::withLocks(writing({directory}), [&]() -> Concurrency::Task<FSKit::FSItemAndName> {
        auto reply = co_await current->process(
            Request(CVChannel::FUSE_SYMLINK, nodeOf(*directory), 0, 0, 0, namePart(name), namePart(contents)), noTimeout);
        // FUSE_SYMLINK carries two name parts: the link's name first, then its contents.
        const auto entry = std::move(reply).consume<CVChannel::fuse_entry_out>();
        bool isNew = false;
        auto initialize = entryInitializer(name, directory->fileID(), entry.attr);
        auto storing = storeEntry(store, *current, entry, [&isNew, initialize](Item& created) {
            isNew = true;
            initialize(created);
        });
        auto item = co_await storing;
        // A new link takes the owner and group asked for and nothing else: a link's own mode
        // cannot be set, and a change of mode through it would reach its target.
        FSKit::FSItemSetAttributesRequest ownership;
        if (newAttributes && newAttributes->isValid(FSKit::FSItemAttribute::uid)) {
            ownership.setUid(newAttributes->uid());
        }
        if (newAttributes && newAttributes->isValid(FSKit::FSItemAttribute::gid)) {
            ownership.setGid(newAttributes->gid());
        }
        // newAttributes is non-null here, because ownership stays empty without it. Only owner and
        // group are marked consumed, and only when they are actually sent to a new link.
        if (isNew && ownership.validAttributes() != FSKit::FSItemAttribute()) {
            newAttributes->consumedAttributes |= ownership.validAttributes();
            auto setting = setNewAttributes(*current, item, ownership, nullptr);
            co_await setting;
        }
        co_return FSKit::FSItemAndName{std::move(item), name};
    });
    co_return co_await locked;
}

Concurrency::Task<FSKit::FSFileName> Volume::createLink(std::shared_ptr<FSKit::FSItem> itemArgumentValue, FSKit::FSFileName name,
                                                        std::shared_ptr<FSKit::FSItem> directoryArgument)
{
    auto item = itemArgument(itemArgumentValue, EIO);
    auto directory = itemArgument(directoryArgument, EIO);
    auto current = requireChannel();
    auto locked = Item::withLocks(writing({item, directory}), [&]() -> Concurrency::Task<FSKit::FSFileName> {
        const std::uint64_t linked = nodeOf(*item);
        Request request(CVChannel::FUSE_LINK, nodeOf(*directory), 0, 0, 0,
                        Request::Part::managed<CVChannel::fuse_link_in>([linked](CVChannel::fuse_link_in& in) { in.oldnodeid = linked; }),
                        namePart(name));
        auto reply = co_await current->process(std::move(request), noTimeout);
        const auto entry = std::move(reply).consume<CVChannel::fuse_entry_out>();
        // No SETATTR follows, unlike creation: the entry goes to the store, and FSKit receives
        // only the name back.
        auto storing = storeEntry(store, *current, entry, entryInitializer(name, directory->fileID(), entry.attr));
        co_await storing;
        co_return name;
    });
    co_return co_await locked;
}

} // namespace CVFSModule
