/*
 * Keeps a tree of Node items under Volume::root and serves each volume call from it: most
 * operations take mutex_, ask failing() whether the test wants a failure, change or read the
 * nodes, then release the lock before replying so a reply may call back into the volume. record()
 * appends an event and wakes changed_, which the waitFor methods sleep on. Reads and opens can be
 * parked in heldCalls_ once hold() names them, and run only when openGate() is called. A test
 * therefore calls hold() before starting the operation, waitForHeld() to see it arrive, then
 * openGate().
 */
#pragma once

#include "Platform/FSKit/FSKit.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// A small in-memory volume of the kernel-mount tests' own: a tree of items with data, link targets
// and extended attributes; it records what reached it, counts each item's opens as a volume does
// (a close keeping no modes must end the last open), fails the operations a test names with the
// code it names, and can hold the calls of an operation until the test lets them go.
namespace KernelMountFake {

using namespace FSKit;

// The one kind of item this volume makes; node() casts every item it receives to Node, so every
// item passed in must be one it made.
struct Node : FSItem {
    Node(FSItemID id, FSItemType type, std::string name) : id(id), type(type), name(std::move(name)) {}
    const FSItemID id;
    const FSItemType type;
    std::string name; // the last name it had, for the record
    // setAttributes stores modes masked to 07777; createItem stores the requested mode as given.
    std::uint32_t mode = 0644;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // Counts names: the root and directories start at 2, createLink raises it and removeItem
    // lowers it on the node under the removed name.
    std::uint32_t links = 1;
    std::vector<std::byte> data;
    // Only symbolic links set it; its length is the size their attributes report.
    std::string target;
    // Keyed by name, so the map's order is the listing order that enumerateDirectory's cookies
    // count through.
    std::map<std::string, std::shared_ptr<Node>> children;
    std::map<std::string, std::vector<std::byte>> xattrs;
    // Raised only when an open's reply is actually given, so an open still held at the gate does
    // not count.
    std::int64_t opens = 0; // opens granted less closes
};

// Keeps the name's raw bytes, embedded NULs included, with no encoding check; used for map keys
// and event text.
inline std::string text(const FSFileName& name)
{
    const auto bytes = name.data();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Gives "r", "w" or "rw", and "-" when neither mode is set, e.g. "close f keeping -" for a last
// close.
inline std::string modesText(FSVolumeOpenModes modes)
{
    std::string result;
    if (modes.contains(FSVolumeOpenModes::read)) result += "r";
    if (modes.contains(FSVolumeOpenModes::write)) result += "w";
    return result.empty() ? "-" : result;
}

class Volume : public FSVolume,
               public FSVolumeOperations,
               public FSVolumeOpenCloseOperations,
               public FSVolumeReadWriteOperations,
               public FSVolumeXattrOperations {
public:
    // The root gets 0755 and two links, as a directory has.
    Volume() : FSVolume(FSVolumeIdentifier::initWithUUID({7}), FSFileName::initWithString("KernelFake"))
    {
        root->mode = 0755;
        root->links = 2;
    }

    // activate replies with this node, so the mounted tree starts here.
    const std::shared_ptr<Node> root = std::make_shared<Node>(FSItemIdentifier::rootDirectory, FSItemType::directory, "/");

    // Adds a file under the root.
    std::shared_ptr<Node> addFile(const std::string& name, const std::string& contents)
    {
        // Locked because a test may add items while calls on other threads are running.
        std::lock_guard lock(mutex_);
        // Ids come from nextID_, which starts at 100, so the first added item is 100.
        auto node = std::make_shared<Node>(nextID_++, FSItemType::file, name);
        const auto* bytes = reinterpret_cast<const std::byte*>(contents.data());
        node->data.assign(bytes, bytes + contents.size());
        // An item already under this name is replaced in the map.
        root->children[name] = node;
        return node;
    }

    // Adds a directory of `mode` and group `gid` under the root.
    std::shared_ptr<Node> addDirectory(const std::string& name, std::uint32_t mode, std::uint32_t gid)
    {
        std::lock_guard lock(mutex_);
        auto node = std::make_shared<Node>(nextID_++, FSItemType::directory, name);
        node->mode = mode;
        node->gid = gid;
        node->links = 2;
        root->children[name] = node;
        return node;
    }

    // The next calls of `operation` reply with POSIX error `code`; with a `name`, only those on
    // the item of that name.
    void fail(const std::string& operation, int code, const std::string& name = {})
    {
        std::lock_guard lock(mutex_);
        // The key is "operation" or "operation name"; failing() looks up the plain key first, so
        // it wins over a named one. No entry is ever erased, so every later call fails.
        failures_[name.empty() ? operation : operation + " " + name] = code;
    }

    // The next calls of `operation` destroy their reply callback without calling it, as a broken
    // volume would.
    void drop(const std::string& operation)
    {
        std::lock_guard lock(mutex_);
        // Only a plain key is written, so a drop applies to every item.
        failures_[operation] = dropped;
    }

    // Calls of `operation` ("read" or "openItem") are held from now on until the test opens the gate.
    void hold(const std::string& operation)
    {
        std::lock_guard lock(mutex_);
        // Only read and openItem look at held_; other names have no effect.
        held_.insert(operation);
    }
    // Waits until `count` calls are held at once; false when they did not come within `limit`
    // (a failure bound, not a synchronisation).
    bool waitForHeld(std::size_t count, std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex_);
        // Woken by each held call's notify; returns the predicate's value, so false at the time
        // limit.
        return changed_.wait_for(lock, limit, [&] { return heldCalls_.size() >= count; });
    }
    // Replies every held call and lets later calls through.
    void openGate()
    {
        // Swapped out under the lock and run after releasing it: each call takes mutex_ again (to
        // count an open or copy read data), which a non-recursive mutex would deadlock on.
        std::vector<std::move_only_function<void()>> calls;
        {
            std::lock_guard lock(mutex_);
            // Cleared before the calls run, so calls arriving meanwhile go straight through.
            held_.clear();
            calls.swap(heldCalls_);
        }
        for (auto& call : calls) call();
    }

    // Waits until every open of `item` is closed; false when that did not come within `limit`.
    bool waitForNoOpens(const std::shared_ptr<Node>& item, std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex_);
        // closeItem records its event after lowering the count, and record() notifies, so the
        // waiter wakes on the last close.
        return changed_.wait_for(lock, limit, [&] { return item->opens == 0; });
    }

    // From now on, the attributes it gives carry access, modification and change times (all at
    // the start of the epoch), so that they describe an item in full.
    void giveTimes()
    {
        std::lock_guard lock(mutex_);
        givesTimes_ = true;
    }
    // How many times it has been asked for an item's attributes.
    std::size_t attributeReads() const
    {
        std::lock_guard lock(mutex_);
        // Counted before failing() is asked, so failed attribute calls count too.
        return attributeReads_;
    }

    // Closes that kept no modes while opens of the item were left, as "NAME with N left".
    std::vector<std::string> mismatches() const
    {
        std::lock_guard lock(mutex_);
        return mismatches_;
    }

    // A copy of the events in the order recorded, such as "lookup NAME" or "open NAME rw".
    std::vector<std::string> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits until an event is recorded; false when it did not come within `limit`.
    bool waitForEvent(const std::string& event, std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex_);
        // The event must match a recorded string exactly.
        return changed_.wait_for(lock, limit,
                                 [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
    }

    std::int64_t maximumLinkCount() const override { return 1000; }
    std::int64_t maximumNameLength() const override { return 255; }
    bool restrictsOwnershipChanges() const override { return false; }
    bool truncatesLongNames() const override { return false; }
    std::int64_t maximumXattrSizeInBits() const override { return 16; }
    std::int64_t maximumFileSizeInBits() const override { return 40; }
    FSVolumeSupportedCapabilities supportedVolumeCapabilities() const override { return {}; }
    std::shared_ptr<const FSStatFSResult> volumeStatistics() override
    {
        // Fixed figures that do not follow the tree's contents.
        auto statistics = std::make_shared<FSStatFSResult>("kernelfake");
        statistics->blockSize = 4096;
        statistics->totalBlocks = 1000;
        statistics->freeBlocks = 600;
        statistics->availableBlocks = 500;
        statistics->totalFiles = 300;
        statistics->freeFiles = 200;
        return statistics;
    }

    // Mount, unmount, activation and sync succeed at once and never fail.
    void mount(FSTaskOptions, FSReply<> reply) override { reply({}); }
    void unmount(FSReply<> reply) override { reply({}); }
    void activate(FSTaskOptions, FSReply<std::shared_ptr<FSItem>> reply) override { reply(root); }
    void deactivate(FSDeactivateOptions, FSReply<> reply) override { reply({}); }
    void synchronize(FSSyncFlags, FSReply<> reply) override { reply({}); }

    void getAttributes(FSItemGetAttributesRequest, std::shared_ptr<FSItem> item,
                       FSReply<std::shared_ptr<FSItemAttributes>> reply) override
    {
        // unique_lock because failing() and the reply path need to release it.
        std::unique_lock lock(mutex_);
        ++attributeReads_;
        // Passes the item so a failure named for it can apply.
        if (failing("getAttributes", reply, &node(item))) return;
        auto attributes = attributesOf(node(item));
        // Released before replying so a reply that calls back into the volume does not deadlock.
        lock.unlock();
        reply(attributes);
    }
    void setAttributes(std::shared_ptr<FSItemSetAttributesRequest> wanted, std::shared_ptr<FSItem> item,
                       FSReply<std::shared_ptr<FSItemAttributes>> reply) override
    {
        std::unique_lock lock(mutex_);
        if (failing("setAttributes", reply)) return;
        auto& target = node(item);
        // The mask keeps the permission, setuid, setgid and sticky bits and drops any type bits.
        if (wanted->isValid(FSItemAttribute::mode)) target.mode = wanted->mode() & 07777;
        if (wanted->isValid(FSItemAttribute::uid)) target.uid = wanted->uid();
        if (wanted->isValid(FSItemAttribute::gid)) target.gid = wanted->gid();
        // Growing fills with zero bytes; shrinking drops the tail.
        if (wanted->isValid(FSItemAttribute::size)) target.data.resize(wanted->size());
        // Every requested attribute is reported consumed, including ones not set above.
        wanted->consumedAttributes = wanted->validAttributes();
        auto attributes = attributesOf(target);
        lock.unlock();
        reply(attributes);
    }
    void lookupItem(FSFileName name, std::shared_ptr<FSItem> directory, FSReply<FSItemAndName> reply) override
    {
        // Recorded before taking the lock (record() locks itself), so a failed or missing lookup
        // still shows in the events.
        record("lookup " + text(name));
        std::unique_lock lock(mutex_);
        // No item is passed, so only a plain "lookupItem" failure applies here and below in the
        // same way.
        if (failing("lookupItem", reply)) return;
        auto& children = node(directory).children;
        const auto found = children.find(text(name));
        if (found == children.end()) {
            lock.unlock();
            reply(std::unexpected(fs_errorForPOSIXError(ENOENT)));
            return;
        }
        // Replies with the name as the caller gave it.
        FSItemAndName result{found->second, name};
        lock.unlock();
        reply(std::move(result));
    }
    void reclaimItem(std::shared_ptr<FSItem> item, FSReply<> reply) override
    {
        // Only recorded; the node stays in the tree.
        record("reclaim " + node(item).name);
        reply({});
    }
    void readSymbolicLink(std::shared_ptr<FSItem> item, FSReply<FSFileName> reply) override
    {
        std::unique_lock lock(mutex_);
        auto target = FSFileName::initWithString(node(item).target);
        lock.unlock();
        reply(std::move(target));
    }
    void createItem(FSFileName name, FSItemType type, std::shared_ptr<FSItem> directory,
                    std::shared_ptr<FSItemSetAttributesRequest> attributes, FSReply<FSItemAndName> reply) override
    {
        // Both creations go through add(), so both obey a failure set for "createItem".
        add(std::move(name), type, std::move(directory), std::move(attributes), {}, std::move(reply));
    }
    void createSymbolicLink(FSFileName name, std::shared_ptr<FSItem> directory,
                            std::shared_ptr<FSItemSetAttributesRequest> attributes, FSFileName contents,
                            FSReply<FSItemAndName> reply) override
    {
        add(std::move(name), FSItemType::symlink, std::move(directory), std::move(attributes), text(contents),
            std::move(reply));
    }
    void createLink(std::shared_ptr<FSItem> item, FSFileName name, std::shared_ptr<FSItem> directory,
                    FSReply<FSFileName> reply) override
    {
        std::unique_lock lock(mutex_);
        if (failing("createLink", reply)) return;
        auto& children = node(directory).children;
        // A taken name is refused with EEXIST and the link count is left alone.
        if (children.contains(text(name))) {
            lock.unlock();
            reply(std::unexpected(fs_errorForPOSIXError(EEXIST)));
            return;
        }
        // The same node now stands under two names and counts one more link.
        auto linked = std::static_pointer_cast<Node>(item);
        ++linked->links;
        children[text(name)] = linked;
        lock.unlock();
        record("link " + text(name));
        reply(std::move(name));
    }
    void removeItem(std::shared_ptr<FSItem> item, FSFileName name, std::shared_ptr<FSItem> directory,
                    FSReply<> reply) override
    {
        std::unique_lock lock(mutex_);
        if (failing("removeItem", reply)) return;
        // As a file system removes a name: by the kind of item the call is for (a directory's
        // removal or another's), whatever stands under the name now.
        const auto found = node(directory).children.find(text(name));
        // The kind of call is taken from the item passed, while the checks below look at whatever
        // is under the name now.
        const bool directoryCall = node(item).type == FSItemType::directory;
        int refusal = 0;
        if (found == node(directory).children.end()) {
            refusal = ENOENT;
        } else if ((found->second->type == FSItemType::directory) != directoryCall) {
            // E.g. a directory removal that finds a file under the name gets ENOTDIR; a file
            // removal that finds a directory gets EISDIR.
            refusal = directoryCall ? ENOTDIR : EISDIR;
        } else if (!found->second->children.empty()) {
            // Only a directory can have children, so this refuses just non-empty directories.
            refusal = ENOTEMPTY;
        }
        if (refusal != 0) {
            lock.unlock();
            reply(std::unexpected(fs_errorForPOSIXError(refusal)));
            return;
        }
        // Lowers the links of the node found under the name, which need not be the item passed.
        --found->second->links;
        node(directory).children.erase(found);
        lock.unlock();
        record("remove " + text(name));
        reply({});
    }
    void renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> sourceDirectory, FSFileName sourceName,
                    FSFileName destinationName, std::shared_ptr<FSItem> destinationDirectory,
                    std::shared_ptr<FSItem> overItem, FSReply<FSFileName> reply) override
    {
        std::unique_lock lock(mutex_);
        if (failing("renameItem", reply)) return;
        // The replaced item's last name, or "-" when nothing is replaced.
        const std::string over = overItem ? node(overItem).name : "-";
        // Erased before inserting, so renaming a name onto itself leaves the item in place.
        node(sourceDirectory).children.erase(text(sourceName));
        node(destinationDirectory).children[text(destinationName)] = std::static_pointer_cast<Node>(item);
        // Kept for event text such as reclaim and open.
        node(item).name = text(destinationName);
        lock.unlock();
        record("rename " + text(sourceName) + " " + text(destinationName) + " over " + over);
        reply(std::move(destinationName));
    }
    void enumerateDirectory(std::shared_ptr<FSItem> directory, FSDirectoryCookie cookie, FSDirectoryVerifier,
                            std::optional<FSItemGetAttributesRequest>, std::shared_ptr<FSDirectoryEntryPacker> packer,
                            FSReply<FSDirectoryVerifier> reply) override
    {
        std::unique_lock lock(mutex_);
        if (failing("enumerateDirectory", reply)) return;
        // Cookies are positions in the name order, one past the entry.
        FSDirectoryCookie position = 0;
        // With children a, b, c: cookie 0 packs a, b, c with cookies 1, 2, 3; cookie 2 skips a and
        // b and packs c with cookie 3.
        for (const auto& [name, child] : node(directory).children) {
            ++position;
            if (position <= cookie) continue;
            // Stops at the first refused entry, whose position is past the last packed cookie, so
            // the next call starting from that cookie offers it again.
            if (!packer->packEntry(FSFileName::initWithString(name), child->type, child->id, position, nullptr)) break;
        }
        // Built under the lock and recorded after releasing it, since record() locks.
        const std::string listed = "list " + node(directory).name + " from " + std::to_string(cookie);
        lock.unlock();
        record(listed);
        // The verifier is always 1 and the one passed in is not checked.
        reply(FSDirectoryVerifier{1});
    }

    void openItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes, FSReply<> reply) override
    {
        std::unique_lock lock(mutex_);
        // The item is passed so a failure named for it applies.
        if (failing("openItem", reply, &node(item))) return;
        lock.unlock();
        // Recorded before any hold, so the open shows in the events while still parked.
        record("open " + node(item).name + " " + modesText(modes));
        // Counting happens inside the grant, under the lock, only when the reply is given.
        auto granted = [this, item = std::static_pointer_cast<Node>(item), reply = std::move(reply)]() mutable {
            {
                std::lock_guard lock(mutex_);
                ++item->opens;
            }
            reply({});
        };
        lock.lock();
        if (held_.contains("openItem")) {
            // Parked and waiters woken, so waitForHeld sees the new count.
            heldCalls_.emplace_back(std::move(granted));
            changed_.notify_all();
            return;
        }
        lock.unlock();
        granted();
    }
    // Never fails: no failure or hold is checked.
    void closeItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes, FSReply<> reply) override
    {
        {
            std::lock_guard lock(mutex_);
            auto& closing = node(item);
            --closing.opens;
            // A close keeping no modes must be the last; e.g. two opens then one such close leaves
            // "f with 1 left".
            if (modes.isEmpty() && closing.opens != 0) {
                mismatches_.push_back(closing.name + " with " + std::to_string(closing.opens) + " left");
            }
        }
        // Recorded after the count changes, and record() notifies, so waitForNoOpens can wake.
        record("close " + node(item).name + " keeping " + modesText(modes));
        reply({});
    }

    void read(std::shared_ptr<FSItem> item, off_t offset, std::size_t length,
              std::shared_ptr<FSMutableFileDataBuffer> buffer, FSReply<std::size_t> reply) override
    {
        std::unique_lock lock(mutex_);
        if (failing("read", reply)) return;
        // The arguments are kept together so a held read can be answered after the gate opens.
        HeldRead read{offset, length, std::move(buffer), std::move(reply)};
        if (held_.contains("read")) {
            // Captures the node's shared_ptr so it stays alive until the gate opens.
            heldCalls_.emplace_back([this, item = std::static_pointer_cast<Node>(item), read = std::move(read)]() mutable {
                replyRead(*item, std::move(read));
            });
            changed_.notify_all();
            return;
        }
        lock.unlock();
        replyRead(node(item), std::move(read));
    }
    void write(std::vector<std::byte> contents, std::shared_ptr<FSItem> item, off_t offset,
               FSReply<std::size_t> reply) override
    {
        std::unique_lock lock(mutex_);
        if (failing("write", reply)) return;
        auto& data = node(item).data;
        // E.g. 4 bytes at offset 10 of a 6-byte file end at 14, so the file grows to 14 with zero
        // bytes in 6 to 9.
        const auto end = static_cast<std::size_t>(offset) + contents.size();
        if (data.size() < end) data.resize(end);
        std::copy(contents.begin(), contents.end(), data.begin() + offset);
        lock.unlock();
        // Always replies the full length; the data never shrinks here.
        reply(contents.size());
    }

    void xattrs(std::shared_ptr<FSItem> item, FSReply<std::vector<FSFileName>> reply) override
    {
        std::unique_lock lock(mutex_);
        std::vector<FSFileName> names;
        // Names come in sorted map order; this call has no failure check.
        for (const auto& [name, _] : node(item).xattrs) names.push_back(FSFileName::initWithString(name));
        lock.unlock();
        reply(std::move(names));
    }
    void xattr(FSFileName name, std::shared_ptr<FSItem> item, FSReply<std::vector<std::byte>> reply) override
    {
        std::unique_lock lock(mutex_);
        // A missing name replies ENODATA.
        if (failing("xattr", reply)) return;
        const auto& xattrs = node(item).xattrs;
        const auto found = xattrs.find(text(name));
        if (found == xattrs.end()) {
            lock.unlock();
            reply(std::unexpected(fs_errorForPOSIXError(ENODATA)));
            return;
        }
        auto value = found->second;
        lock.unlock();
        reply(std::move(value));
    }
    void setXattr(FSFileName name, std::optional<std::vector<std::byte>> value, std::shared_ptr<FSItem> item,
                  FSSetXattrPolicy policy, FSReply<> reply) override
    {
        std::unique_lock lock(mutex_);
        auto& xattrs = node(item).xattrs;
        const bool exists = xattrs.contains(text(name));
        int refusal = 0;
        // mustCreate refuses an existing name with EEXIST; mustReplace and delete_ refuse a
        // missing one with ENODATA.
        if (policy == FSSetXattrPolicy::mustCreate && exists) refusal = EEXIST;
        if ((policy == FSSetXattrPolicy::mustReplace || policy == FSSetXattrPolicy::delete_) && !exists) refusal = ENODATA;
        if (refusal == 0) {
            // A value sets the attribute; no value erases it.
            if (value) {
                xattrs[text(name)] = std::move(*value);
            } else {
                xattrs.erase(text(name));
            }
        }
        // Released before replying on either path.
        lock.unlock();
        if (refusal != 0) {
            reply(std::unexpected(fs_errorForPOSIXError(refusal)));
        } else {
            reply({});
        }
    }

private:
    struct HeldRead {
        off_t offset;
        std::size_t length;
        std::shared_ptr<FSMutableFileDataBuffer> buffer;
        FSReply<std::size_t> reply;
    };

    // An unchecked static_cast: the item must be a Node this volume made.
    static Node& node(const std::shared_ptr<FSItem>& item) { return static_cast<Node&>(*item); }

    // Takes mutex_ itself, so callers must not hold it; wakes every waiter so each waitFor
    // re-tests its condition.
    void record(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    // Replies the failure a test asked for, for every item or for `item` (the lock held by the
    // caller is released first).
    template <class T>
    bool failing(const std::string& operation, FSReply<T>& reply, const Node* item = nullptr)
    {
        auto found = failures_.find(operation);
        // A named key is tried only when no plain key exists and an item was given.
        if (found == failures_.end() && item) found = failures_.find(operation + " " + item->name);
        if (found == failures_.end()) return false;
        const int code = found->second;
        // Unlocked so the reply runs without the lock; relocked afterwards because the caller's
        // lock object still owns the mutex and will unlock it when it goes out of scope.
        mutex_.unlock();
        if (code == dropped) {
            // Moving the reply into a local destroys it at the end of this block without calling
            // it.
            [[maybe_unused]] const auto gone = std::move(reply);
        } else {
            reply(std::unexpected(fs_errorForPOSIXError(code)));
        }
        mutex_.lock();
        return true;
    }

    std::shared_ptr<FSItemAttributes> attributesOf(const Node& item) const
    {
        auto attributes = std::make_shared<FSItemAttributes>();
        attributes->setType(item.type);
        attributes->setMode(item.mode);
        attributes->setLinkCount(item.links);
        attributes->setUid(item.uid);
        attributes->setGid(item.gid);
        // A link's size is its target's length; other items give their byte count.
        attributes->setSize(item.type == FSItemType::symlink ? item.target.size() : item.data.size());
        attributes->setAllocSize(item.data.size());
        attributes->setFileID(item.id);
        if (givesTimes_) {
            // Default-made times, the start of the epoch.
            attributes->setAccessTime({});
            attributes->setModifyTime({});
            attributes->setChangeTime({});
        }
        return attributes;
    }

    void add(FSFileName name, FSItemType type, std::shared_ptr<FSItem> directory,
             std::shared_ptr<FSItemSetAttributesRequest> attributes, std::string target, FSReply<FSItemAndName> reply)
    {
        std::unique_lock lock(mutex_);
        if (failing("createItem", reply)) return;
        auto& children = node(directory).children;
        if (children.contains(text(name))) {
            lock.unlock();
            reply(std::unexpected(fs_errorForPOSIXError(EEXIST)));
            return;
        }
        auto created = std::make_shared<Node>(nextID_++, type, text(name));
        // Mode, uid and gid are taken only when the request marks them valid; otherwise the Node
        // defaults stay.
        if (attributes->isValid(FSItemAttribute::mode)) created->mode = attributes->mode();
        if (attributes->isValid(FSItemAttribute::uid)) created->uid = attributes->uid();
        if (attributes->isValid(FSItemAttribute::gid)) created->gid = attributes->gid();
        // A new directory starts with two links, like the root.
        if (type == FSItemType::directory) created->links = 2;
        created->target = std::move(target);
        children[text(name)] = created;
        lock.unlock();
        char asked[64];
        // Makes event text like "create f as 0:0 0644", so tests see the owner and mode asked for.
        std::snprintf(asked, sizeof asked, " as %u:%u 0%o", created->uid, created->gid, created->mode);
        record("create " + text(name) + asked);
        reply(FSItemAndName{created, std::move(name)});
    }

    void replyRead(const Node& item, HeldRead read)
    {
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex_);
            const auto offset = static_cast<std::size_t>(read.offset);
            // E.g. 10 bytes of data, offset 8, length 4: count is 2; an offset at or past the end
            // gives 0.
            if (offset < item.data.size()) count = std::min(read.length, item.data.size() - offset);
            // Copied under the lock, so concurrent writes cannot change the data mid-copy.
            read.buffer->withUnsafeMutableBytes([&](std::span<std::byte> bytes) {
                std::copy_n(item.data.begin() + static_cast<std::ptrdiff_t>(offset), count, bytes.begin());
            });
        }
        // Replied after the lock is released.
        read.reply(count);
    }

    static constexpr int dropped = -1; // in failures_: the reply is dropped, not given

    // Mutable so the const getters can lock it.
    mutable std::mutex mutex_;
    // Notified by record() and by each held call.
    std::condition_variable changed_;
    FSItemID nextID_ = 100;
    bool givesTimes_ = false;
    std::size_t attributeReads_ = 0;
    std::map<std::string, int> failures_;
    std::set<std::string> held_;
    // move_only_function so the captured replies need not be copyable.
    std::vector<std::move_only_function<void()>> heldCalls_;
    std::vector<std::string> mismatches_;
    std::vector<std::string> events_;
};

} // namespace KernelMountFake
