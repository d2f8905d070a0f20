// Open and close: one FUSE handle per item, shared by every FSKit open of it, asked for on the
// first open (and again, for reading and writing, by an open the handle does not serve) and given
// back on the last close.

#include "FSModule/FileSystem/Volume/Volume.hpp"
#include "FSModule/FileSystem/Volume/VolumeEntries.hpp"
#include "FSModule/FileSystem/Volume/VolumeTask.hpp"

#include "Common/Logger.hpp"

#include <cerrno>
#include <string>

namespace CVFSModule {

using CVChannel::Request;
using FSKit::fs_errorForPOSIXError;
using FSKit::FSItemType;

namespace {

using FileHandle = Item::FileHandle;

constexpr FSKit::FSVolumeOpenModes readAndWrite = FSKit::FSVolumeOpenModes::read | FSKit::FSVolumeOpenModes::write;
// Darwin's open flag for opening a symbolic link itself.
constexpr std::uint32_t openSymbolicLink = 0x200000;

// Modes are compared as whole values: read and write together is its own case.
std::uint32_t openFlags(FSItemType type, FSKit::FSVolumeOpenModes modes)
{
    if (type == FSItemType::directory) {
        return 0;
    }
    std::uint32_t flags = 0;
    if (modes == FSKit::FSVolumeOpenModes::write) {
        flags = FileHandle::writeOnly;
    } else if (modes == readAndWrite) {
        flags = FileHandle::readWrite;
    }
    return type == FSItemType::symlink ? flags | openSymbolicLink : flags;
}

const char* modesText(FSKit::FSVolumeOpenModes modes)
{
    switch (modes.rawValue) {
    case 0: return "-";
    case 1: return "r";
    case 2: return "w";
    case 3: return "rw";
    default: return "?";
    }
}

std::string nameText(const Item& item)
{
    const auto name = item.debugName();
    const auto text = name ? name->string() : std::nullopt;
    return text ? "\"" + *text + "\"" : "<n/a>";
}

void refuseFIFO(const Item& item)
{
    if (item.attributes->type() == FSItemType::fifo) {
        throw fs_errorForPOSIXError(EPERM);
    }
}

} // namespace

void Volume::openItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSVolumeOpenModes modes, FSKit::FSReply<> reply)
{
    this->reply(std::move(reply), [self = shared_from_this(), item = std::move(item), modes] { return self->openItem(item, modes); });
}

void Volume::closeItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSVolumeOpenModes modes, FSKit::FSReply<> reply)
{
    this->reply(std::move(reply), [self = shared_from_this(), item = std::move(item), modes] { return self->closeItem(item, modes); });
}

Concurrency::Task<void> Volume::openItem(std::shared_ptr<FSKit::FSItem> argument, FSKit::FSVolumeOpenModes modes)
{
    auto item = itemArgument(argument, EIO);
    refuseFIFO(*item);
    auto locked = Item::withLocks(writing({item}), [&]() -> Concurrency::Task<void> {
        CVCommon::Log::fsmodule.info("open name=%s modes=%s", nameText(*item), modesText(modes));
        const auto type = item->attributes->type();
        const auto previous = item->fh;
        if (previous && (type == FSItemType::directory || previous->serves(modes))) {
            // Later opens share the handle and keep its flags.
            ++previous->count;
            co_return;
        }
        // A handle that does not serve this open (say one opened for reading, and a write comes) is
        // replaced by one that serves every open, counting the opens it took over.
        const auto handleModes = previous ? readAndWrite : modes;
        auto current = requireChannel();
        const std::uint32_t flags = openFlags(type, handleModes);
        Request request(type == FSItemType::directory ? CVChannel::FUSE_OPENDIR : CVChannel::FUSE_OPEN, nodeOf(*item), 0, 0, 0,
                        Request::Part::managed<CVChannel::fuse_open_in>([flags](CVChannel::fuse_open_in& in) { in.flags = flags; }));
        auto reply = co_await current->process(std::move(request), noTimeout);
        const auto out = std::move(reply).consume<CVChannel::fuse_open_out>();
        auto handle = std::make_shared<FileHandle>(handleModes, out.fh, flags, out.open_flags);
        if (!previous) {
            item->fh = std::move(handle);
            co_return;
        }
        handle->count = previous->count + 1;
        item->fh = std::move(handle);
        // Nothing uses the replaced handle any more; a process that refuses it back keeps it.
        try {
            co_await current->process(releaseRequest(*item, *previous), noTimeout);
        } catch (...) {
        }
    });
    co_await locked;
}

Concurrency::Task<void> Volume::closeItem(std::shared_ptr<FSKit::FSItem> argument, FSKit::FSVolumeOpenModes keptModes)
{
    auto item = itemArgument(argument, EIO);
    refuseFIFO(*item);
    auto locked = Item::withLocks(writing({item}), [&]() -> Concurrency::Task<void> {
        CVCommon::Log::fsmodule.info("close name=%s modes=%s", nameText(*item), modesText(keptModes));
        const auto handle = item->fh;
        if (!handle) {
            co_return;
        }
        --handle->count;
        if (!keptModes.isEmpty()) {
            co_return;
        }
        if (handle->count != 0) {
            CVCommon::Log::fsmodule.error("Mismatch of open and close calls");
            throw fs_errorForPOSIXError(EIO);
        }
        // From here a failure keeps the handle at count 0: the next open reuses it and the close
        // after that tries the release again.
        auto current = requireChannel();
        co_await current->process(releaseRequest(*item, *handle), noTimeout);
        item->fh.reset();
    });
    co_await locked;
}

} // namespace CVFSModule
