#include "FSModule/FileSystem/Volume/Volume.hpp"
#include "FSModule/FileSystem/Volume/VolumeEntries.hpp"
#include "FSModule/FileSystem/Volume/VolumeTask.hpp"

#include "FSModule/Extensions/FUSEAttributeConversions.hpp"
#include "FSModule/Extensions/RequestNamePart.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace CVFSModule {

using CVChannel::Request;
using FSKit::fs_errorForPOSIXError;

namespace {

// What one FUSE_READDIR asks for.
constexpr std::uint32_t readdirSize = 10240;
// A record is its header and at least one name byte.
constexpr std::int64_t smallestRecord = sizeof(CVChannel::fuse_dirent) + 1;
// The inode number that stands for "no identifier": the entry is looked up by name instead.
constexpr std::uint64_t unnumbered = 0xFFFFFFFF;

bool isDotOrDotDot(std::span<const std::byte> name)
{
    const auto dot = std::byte{'.'};
    return (name.size() == 1 && name[0] == dot) || (name.size() == 2 && name[0] == dot && name[1] == dot);
}

// The attributes of one entry, asked for on their own; none when the entry is to be left out.
Concurrency::Task<std::optional<FSKit::FSItemAttributes>> entryAttributes(CVChannel::Channel& channel, std::uint64_t directory,
                                                                         const CVChannel::fuse_dirent& record, FSKit::FSFileName name)
{
    FSKit::FSItemAttributes attributes;
    try {
        if (record.ino != unnumbered) {
            Request request(CVChannel::FUSE_GETATTR, record.ino, 0, 0, 0, Request::Part::managed<CVChannel::fuse_getattr_in>());
            auto reply = co_await channel.process(std::move(request), noTimeout);
            const auto attr = std::move(reply).consume<CVChannel::fuse_attr_out>().attr;
            if (attr.ino != record.ino) {
                co_return std::nullopt; // attributes of another node
            }
            apply(attributes, attr);
            co_return attributes;
        }
        auto reply = co_await channel.process(Request(CVChannel::FUSE_LOOKUP, directory, 0, 0, 0, namePart(name)), noTimeout);
        const auto entry = std::move(reply).consume<CVChannel::fuse_entry_out>();
        if (entry.nodeid == 0) {
            co_return std::nullopt; // a negative entry: nothing was counted
        }
        // The lookup is given back at once, on the node it counted. An entry no item could stand
        // for is left out.
        auto forgotten = forget(channel, entry.nodeid, 1);
        co_await forgotten;
        if (!isAddressable(entry)) {
            co_return std::nullopt;
        }
        apply(attributes, entry.attr);
        co_return attributes;
    } catch (const std::system_error&) {
    } catch (const CVChannel::ConsumableError&) {
    }
    // A failed or short answer about one entry leaves that entry out; the listing goes on.
    co_return std::nullopt;
}

} // namespace

void Volume::enumerateDirectory(std::shared_ptr<FSKit::FSItem> directory, FSKit::FSDirectoryCookie startingAt,
                                FSKit::FSDirectoryVerifier verifier, std::optional<FSKit::FSItemGetAttributesRequest> attributes,
                                std::shared_ptr<FSKit::FSDirectoryEntryPacker> packer, FSKit::FSReply<FSKit::FSDirectoryVerifier> reply)
{
    this->reply(std::move(reply), [self = shared_from_this(), directory = std::move(directory), startingAt, verifier,
                                   attributes = std::move(attributes), packer = std::move(packer)] {
        return self->enumerateDirectory(directory, startingAt, verifier, attributes, packer);
    });
}

Concurrency::Task<FSKit::FSDirectoryVerifier> Volume::enumerateDirectory(
    std::shared_ptr<FSKit::FSItem> argument, FSKit::FSDirectoryCookie startingAt, FSKit::FSDirectoryVerifier,
    std::optional<FSKit::FSItemGetAttributesRequest> attributes, std::shared_ptr<FSKit::FSDirectoryEntryPacker> packer)
{
    auto directory = itemArgument(argument, ENOENT);
    const auto handle = directory->fh;
    if (!handle) {
        throw fs_errorForPOSIXError(EBADF);
    }
    auto current = requireChannel();
    const bool attributesWanted = attributes && !attributes->wantedAttributes.isEmpty();
    auto locked = Item::withLocks(writing({directory}), [&]() -> Concurrency::Task<FSKit::FSDirectoryVerifier> {
        const std::uint64_t node = nodeOf(*directory);
        FSKit::FSDirectoryCookie cookie = startingAt;
        for (;;) {
            const FSKit::FSDirectoryCookie asked = cookie;
            Request request(CVChannel::FUSE_READDIR, node, 0, 0, 0,
                            Request::Part::managed<CVChannel::fuse_read_in>([&](CVChannel::fuse_read_in& in) {
                                in.fh = handle->fileDescriptor;
                                in.offset = asked;
                                in.size = readdirSize;
                            }));
            auto reply = co_await current->process(std::move(request), noTimeout);
            if (reply.count() == 0) {
                co_return FSKit::FSDirectoryVerifierInitial;
            }
            while (reply.unconsumedCount() >= smallestRecord) {
                const auto record = reply.consumePart<CVChannel::fuse_dirent>();
                const auto name = reply.consumePart(record.namelen, [](std::span<const std::byte> bytes) {
                    return FSKit::FSFileName::initWithData(bytes);
                });
                const std::size_t recordLength = sizeof(CVChannel::fuse_dirent) + record.namelen;
                reply.consumePart(static_cast<std::int64_t>(((recordLength + 7) & ~std::size_t{7}) - recordLength));
                cookie = record.off;
                // An empty name, or the largest inode number (its identifier does not exist), cannot
                // be an entry; "." and ".." are not listed.
                if (record.namelen == 0 || record.ino == std::numeric_limits<std::uint64_t>::max() || isDotOrDotDot(name.data())) {
                    continue;
                }
                const FSKit::FSItemID id = itemID(record.ino);
                const FSKit::FSItemType type = itemTypeFromFUSE(record.type);
                if (id != FSKit::FSItemIdentifier::invalid && type != FSKit::FSItemType::unknown && !attributesWanted) {
                    if (!packer->packEntry(name, type, id, record.off, nullptr)) {
                        co_return FSKit::FSDirectoryVerifierInitial;
                    }
                    continue;
                }
                auto fetching = entryAttributes(*current, node, record, name);
                const auto fetched = co_await fetching;
                if (!fetched) {
                    continue;
                }
                if (!packer->packEntry(name, fetched->type(), fetched->fileID(), record.off, &*fetched)) {
                    co_return FSKit::FSDirectoryVerifierInitial;
                }
            }
            // A reply that does not move the cookie would be asked for again and again.
            if (cookie == asked) {
                throw fs_errorForPOSIXError(EIO);
            }
        }
    });
    co_return co_await locked;
}

} // namespace CVFSModule
