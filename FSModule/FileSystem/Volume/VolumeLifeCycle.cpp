/*
 * Handles the volume's life cycle: statistics, mount and unmount, activation, deactivation and
 * sync. Activation takes the root item from the store. Deactivation sends DESTROY, then closes the
 * channel, and drops the channel only when both steps succeed; the daemon is told the device is
 * gone either way. Synchronize visits every stored item, sends FSYNC or FSYNCDIR through each
 * usable open handle, and then refreshes the statistics. volumeStatistics answers at once from a
 * cache and refreshes that cache in the background, so an answer reflects an earlier update.
 */
#include "FSModule/FileSystem/Volume/Volume.hpp"
#include "FSModule/FileSystem/Volume/VolumeEntries.hpp"
#include "FSModule/FileSystem/Volume/VolumeTask.hpp"

#include "FSModule/Extensions/FUSEAttributeConversions.hpp"
#include "FSModule/Service.hpp"

#include "Common/Logger.hpp"
#include "Platform/Tasks/Cancellation.hpp"

#include <cerrno>
#include <chrono>

namespace CVFSModule {

using CVChannel::Channel;
using CVChannel::Request;

namespace {

void logFailure(const char* format, const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        // The format receives the exception itself when there is one, and the text "unknown error"
        // for anything that is not a std::exception.
        CVCommon::Log::fsmodule.error(format, error);
    } catch (...) {
        CVCommon::Log::fsmodule.error(format, std::string("unknown error"));
    }
}

} // namespace

std::shared_ptr<const FSKit::FSStatFSResult> Volume::volumeStatistics()
{
    // The update is spawned and not awaited, so the cached value below is returned before this
    // refresh finishes.
    Concurrency::spawn([self = shared_from_this()]() -> Concurrency::Task<void> {
        std::exception_ptr failure;
        try {
            co_await self->updateVolumeStatistics();
        } catch (...) {
            failure = std::current_exception();
        }
        // A failed update is only logged. The caller still gets the previous cached statistics.
        if (failure) {
            logFailure("Failed to update volume statistics: %@", failure);
        }
    });
    return cachedVolumeStatistics.withLock([](const std::shared_ptr<const FSKit::FSStatFSResult>& cached) { return cached; });
}

void Volume::mount(FSKit::FSTaskOptions, FSKit::FSReply<> reply)
{
    // Mount and unmount succeed at once, without touching the channel or the store.
    reply({});
}

void Volume::unmount(FSKit::FSReply<> reply)
{
    reply({});
}

void Volume::activate(FSKit::FSTaskOptions, FSKit::FSReply<std::shared_ptr<FSKit::FSItem>> reply)
{
    this->reply(std::move(reply), [self = shared_from_this()]() -> Concurrency::Task<std::shared_ptr<FSKit::FSItem>> {
        co_return co_await self->activate();
    });
}

void Volume::deactivate(FSKit::FSDeactivateOptions, FSKit::FSReply<> reply)
{
    this->reply(std::move(reply), [self = shared_from_this()] { return self->deactivate(); });
}

void Volume::synchronize(FSKit::FSSyncFlags, FSKit::FSReply<> reply)
{
    this->reply(std::move(reply), [self = shared_from_this()] { return self->synchronize(); });
}

Concurrency::Task<std::shared_ptr<Item>> Volume::activate()
{
    // The initializer names the root's parent as parentOfRoot, so the root item is reachable
    // without any lookup reply.
    co_return store.get(FSKit::FSItemIdentifier::rootDirectory, [](Item& root) {
        root.attributes->setParentID(FSKit::FSItemIdentifier::parentOfRoot);
        // The root is a directory from the start: no attribute reply may make it anything else.
        root.attributes->setType(FSKit::FSItemType::directory);
    });
}

Concurrency::Task<void> Volume::deactivate()
{
    // Without a channel, DESTROY and close are skipped, but the daemon is still notified below.
    if (auto current = channel()) {
        std::exception_ptr failure;
        try {
            // DESTROY goes first, and close is tried only after DESTROY has succeeded.
            co_await current->process(Request::destroy(), std::chrono::nanoseconds(0));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            try {
                co_await current->close();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) {
            // The channel stays: the volume still serves what it can, and the daemon is told anyway.
            logFailure("Failed to close channel: %@", failure);
        } else {
            channel_.withLock([&](std::shared_ptr<Channel>& channel) {
                // The channel is cleared only if it is still the one that was closed, so a channel
                // set in the meantime is kept.
                if (channel == current) {
                    channel.reset();
                }
            });
        }
    }
    const std::string bsdName = resource_->BSDName();
    // The notification carries the resource's BSD name and is sent on every path, after failures
    // too.
    Service::daemon.send("device-deactivate", [&](XPCDictionary& message) { message.set<std::string>("BSDName", bsdName); });
}

Concurrency::Task<void> Volume::synchronize()
{
    auto current = requireChannel();
    // Tasks that take a lambda are named before they are awaited: GCC 12 destroys a lambda made
    // inside a co_await expression twice.
    auto flushing = store.forEach([current](std::shared_ptr<Item> item) -> Concurrency::Task<void> {
        // Cancellation is checked before the lock is taken and again just before the request goes
        // out, so a cancelled sync sends no further flushes.
        if (Concurrency::isCurrentTaskCancelled()) {
            co_return;
        }
        std::vector<Item::LockStateConstraint> constraints{Item::LockStateConstraint::writing(item)};
        auto locked = Item::withLocks(std::move(constraints), [&]() -> Concurrency::Task<void> {
            const auto type = item->attributes->type();
            // Only files, directories and block devices are flushed. For example, a symbolic link
            // with an open handle is skipped.
            const bool flushable = type == FSKit::FSItemType::file || type == FSKit::FSItemType::directory ||
                                   type == FSKit::FSItemType::blockDevice;
            // An item of identifier 0 has no node to flush.
            if (item->state == Item::State::reclaimed || !flushable || !item->fh ||
                item->fileID() == FSKit::FSItemIdentifier::invalid) {
                co_return;
            }
            const std::uint64_t handle = item->fh->fileDescriptor;
            Request request(type == FSKit::FSItemType::directory ? CVChannel::FUSE_FSYNCDIR : CVChannel::FUSE_FSYNC,
                            nodeID(item->fileID()), 0, 0, 0,
                            Request::Part::managed<CVChannel::fuse_fsync_in>([handle](CVChannel::fuse_fsync_in& in) {
                                in.fh = handle;
                                in.fsync_flags = 1;
                            }));
            if (Concurrency::isCurrentTaskCancelled()) {
                co_return;
            }
            std::exception_ptr failure;
            try {
                co_await current->process(std::move(request), std::chrono::nanoseconds(0));
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                // The item's failure is rethrown in its FSKit form, with ENOSYS becoming ENOTSUP
                // and non-POSIX failures becoming ENXIO.
                std::rethrow_exception(requestFailure(failure));
            }
        });
        co_await locked;
    });
    co_await flushing;
    // The statistics are refreshed only after the flushing finishes without throwing.
    co_await updateVolumeStatistics();
}

} // namespace CVFSModule
