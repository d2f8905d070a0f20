/*
 * A fake file system and volume that the host tests drive through the FSKit operation interfaces.
 * FileSystem accepts only block device resources on probe, and every load hands out its one shared
 * Volume. Most volume operations either reply at once or fail with ENOSYS. getAttributes,
 * closeItem and synchronize store their callbacks in Held queues, which the test completes later
 * from any thread. The volume logs open, close, reclaim, deactivate and unload into an event list
 * under a mutex, so tests can check the order in which these reached it.
 */
#pragma once

#include "Platform/FSKit/FSKit.hpp"

#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A file system and volume of the host tests' own: each operation does what a test needs of it
// (reply at once, hold the callback for the test, reply twice, drop the callback) and records
// what reached it.
namespace FakeFS {

using namespace FSKit;

// Items carry only their numeric id. The volume prints that id through a static_cast from FSItem,
// which assumes every item handed back to it was created as an Item.
class Item : public FSItem {
public:
    explicit Item(FSItemID id) : id(id) {}
    const FSItemID id;
};

// Callbacks a test completes by hand, in any order.
template <class T>
class Held {
public:
    // Callbacks are kept in arrival order, so index 0 is always the oldest one still held.
    void hold(FSReply<T> reply)
    {
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(reply));
    }
    std::size_t count() const
    {
        std::lock_guard lock(mutex_);
        return replies_.size();
    }
    // Takes the callback at `index` out; the others keep their places.
    FSReply<T> take(std::size_t index)
    {
        std::lock_guard lock(mutex_);
        // at() throws std::out_of_range for a bad index before anything is erased.
        auto reply = std::move(replies_.at(index));
        replies_.erase(replies_.begin() + static_cast<std::ptrdiff_t>(index));
        return reply;
    }

private:
    // The lock lets host or pool threads hold callbacks while the test thread counts or takes
    // them.
    mutable std::mutex mutex_;
    std::deque<FSReply<T>> replies_;
};

class Volume : public FSVolume, public FSVolumeOperations, public FSVolumeOpenCloseOperations {
public:
    Volume() : FSVolume(FSVolumeIdentifier::initWithUUID({1, 2, 3}), FSFileName::initWithString("Fake")) {}

    // activate hands out this same root object on every call, so host reference counts on the root
    // accumulate across activations.
    std::shared_ptr<Item> root = std::make_shared<Item>(FSItemIdentifier::rootDirectory);
    // Looked up by name in lookupItem. A test fills this map before calling lookup, and an unknown
    // name fails with ENOENT.
    std::map<std::string, std::shared_ptr<Item>> children;
    // Hold the callbacks of the operations that never reply by themselves, in call order per
    // queue.
    Held<std::shared_ptr<FSItemAttributes>> heldAttributes;
    Held<void> heldCloses;
    Held<void> heldSynchronize;

    std::vector<std::string> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::int64_t maximumLinkCount() const override { return 1; }
    std::int64_t maximumNameLength() const override { return 255; }
    bool restrictsOwnershipChanges() const override { return false; }
    bool truncatesLongNames() const override { return false; }
    std::int64_t maximumXattrSizeInBits() const override { return 25; }
    std::int64_t maximumFileSizeInBits() const override { return 65; }
    FSVolumeSupportedCapabilities supportedVolumeCapabilities() const override
    {
        FSVolumeSupportedCapabilities capabilities;
        capabilities.supportsHardLinks = true;
        return capabilities;
    }
    std::shared_ptr<const FSStatFSResult> volumeStatistics() override { return statistics; }
    // volumeStatistics returns this very pointer, so a test can compare the host's answer by
    // identity.
    std::shared_ptr<const FSStatFSResult> statistics = std::make_shared<FSStatFSResult>("fakefs");

    void mount(FSTaskOptions, FSReply<> reply) override { reply({}); }
    void unmount(FSReply<> reply) override { reply({}); }
    void activate(FSTaskOptions, FSReply<std::shared_ptr<FSItem>> reply) override { reply(root); }
    void deactivate(FSDeactivateOptions, FSReply<> reply) override
    {
        record("deactivate");
        reply({});
    }
    // Holds the callback for as long as the volume lives.
    void synchronize(FSSyncFlags, FSReply<> reply) override { heldSynchronize.hold(std::move(reply)); }

    void getAttributes(FSItemGetAttributesRequest, std::shared_ptr<FSItem>,
                       FSReply<std::shared_ptr<FSItemAttributes>> reply) override
    {
        // Never replies by itself. The test takes the callback out of heldAttributes and calls it,
        // in whatever order it likes.
        heldAttributes.hold(std::move(reply));
    }
    // Replies twice.
    void setAttributes(std::shared_ptr<FSItemSetAttributesRequest>, std::shared_ptr<FSItem>,
                       FSReply<std::shared_ptr<FSItemAttributes>> reply) override
    {
        reply(std::make_shared<FSItemAttributes>());
        reply(std::unexpected(fs_errorForPOSIXError(EIO)));
    }
    void lookupItem(FSFileName name, std::shared_ptr<FSItem>, FSReply<FSItemAndName> reply) override
    {
        const auto child = children.find(name.string().value_or(""));
        if (child == children.end()) return reply(std::unexpected(fs_errorForPOSIXError(ENOENT)));
        reply(FSItemAndName{child->second, name});
    }
    void reclaimItem(std::shared_ptr<FSItem> item, FSReply<> reply) override
    {
        record("reclaim " + std::to_string(static_cast<const Item&>(*item).id));
        reply({});
    }
    void readSymbolicLink(std::shared_ptr<FSItem>, FSReply<FSFileName> reply) override { unsupported(std::move(reply)); }
    void createItem(FSFileName, FSItemType, std::shared_ptr<FSItem>, std::shared_ptr<FSItemSetAttributesRequest>,
                    FSReply<FSItemAndName> reply) override
    {
        unsupported(std::move(reply));
    }
    void createSymbolicLink(FSFileName, std::shared_ptr<FSItem>, std::shared_ptr<FSItemSetAttributesRequest>, FSFileName,
                            FSReply<FSItemAndName> reply) override
    {
        unsupported(std::move(reply));
    }
    void createLink(std::shared_ptr<FSItem>, FSFileName, std::shared_ptr<FSItem>, FSReply<FSFileName> reply) override
    {
        unsupported(std::move(reply));
    }
    // Drops the callback uncalled.
    void removeItem(std::shared_ptr<FSItem>, FSFileName, std::shared_ptr<FSItem>, FSReply<> reply) override
    {
        // Moving the callback into a local destroys it when the function returns, and it is never
        // invoked.
        auto dropped = std::move(reply);
    }
    void renameItem(std::shared_ptr<FSItem>, std::shared_ptr<FSItem>, FSFileName, FSFileName, std::shared_ptr<FSItem>,
                    std::shared_ptr<FSItem>, FSReply<FSFileName> reply) override
    {
        unsupported(std::move(reply));
    }
    // Packs the three children "a", "b", "c" from the cookie on, until the packer is full.
    void enumerateDirectory(std::shared_ptr<FSItem>, FSDirectoryCookie cookie, FSDirectoryVerifier,
                            std::optional<FSItemGetAttributesRequest>, std::shared_ptr<FSDirectoryEntryPacker> packer,
                            FSReply<FSDirectoryVerifier> reply) override
    {
        // The cookie is the index of the next name, and entry i gets cookie i + 1. For example,
        // after "b" (index 1) the next cookie is 2, so passing it resumes at "c". Item ids run 10,
        // 11, 12. A cookie of 3 or more packs nothing.
        static const char* const names[] = {"a", "b", "c"};
        for (auto index = cookie; index < 3; ++index) {
            if (!packer->packEntry(FSFileName::initWithString(names[index]), FSItemType::file, 10 + index, index + 1,
                                   nullptr)) {
                break;
            }
        }
        // The reply comes whether or not the packer filled up, so a full packer is not an error.
        // The verifier is always the initial one.
        reply(FSDirectoryVerifierInitial);
    }

    void openItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes, FSReply<> reply) override
    {
        record("open " + std::to_string(static_cast<const Item&>(*item).id));
        reply({});
    }
    void closeItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes, FSReply<> reply) override
    {
        record("close " + std::to_string(static_cast<const Item&>(*item).id));
        // The close is logged before its callback is held, so the log shows the close started even
        // while its reply is still outstanding.
        heldCloses.hold(std::move(reply));
    }

    // Called by the test when it completes a held close, so the order of events shows.
    void record(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

private:
    template <class T>
    static void unsupported(FSReply<T> reply)
    {
        reply(std::unexpected(fs_errorForPOSIXError(ENOSYS)));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class FileSystem : public FSUnaryFileSystem, public FSUnaryFileSystemOperations {
public:
    void probeResource(std::shared_ptr<FSResource> resource, FSReply<FSProbeResult> reply) override
    {
        // Anything that is not a block device resource is refused with ENODEV.
        if (!dynamic_cast<FSBlockDeviceResource*>(resource.get())) return reply(std::unexpected(fs_errorForPOSIXError(ENODEV)));
        reply(FSProbeResult::usableProbeResultWithName("Fake", FSContainerIdentifier::initWithUUID({9})));
    }
    void loadResource(std::shared_ptr<FSResource>, FSTaskOptions, FSReply<std::shared_ptr<FSVolume>> reply) override
    {
        // The container is set ready before replying, so the status is already ready when the load
        // reply arrives.
        setContainerStatus(FSContainerStatus::ready);
        reply(volume);
    }
    void unloadResource(std::shared_ptr<FSResource>, FSTaskOptions, FSReply<> reply) override
    {
        volume->record("unload");
        reply({});
    }
    // Counts calls, so a test can check that the host forwarded didFinishLoading once.
    void didFinishLoading() override { ++finishedLoading; }

    std::shared_ptr<Volume> volume = std::make_shared<Volume>();
    int finishedLoading = 0;
};

} // namespace FakeFS
