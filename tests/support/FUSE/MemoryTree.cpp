#include "tests/support/FUSE/MemoryTree.hpp"

#include <cerrno>
#include <stdexcept>

namespace CVTestSupport {

using namespace CVChannel;

namespace {

constexpr std::uint32_t directoryMode = 0040755;
constexpr std::uint32_t fileMode = 0100644;
constexpr std::uint32_t symlinkMode = 0120777;

} // namespace

MemoryTree::MemoryTree()
{
    nodes.emplace(1, Node{Kind::directory, {}, {}, 0});
    statistics.blocks = 1u << 20;
    statistics.bfree = 1u << 19;
    statistics.bavail = 1u << 18;
    statistics.files = 1u << 16;
    statistics.ffree = 1u << 15;
    statistics.bsize = 65536;
    statistics.frsize = 4096;
    statistics.namelen = 255;
}

std::uint64_t MemoryTree::add(std::uint64_t parent, const std::string& name, Kind kind, const std::string& content)
{
    std::lock_guard lock(mutex);
    auto directory = nodes.find(parent);
    if (directory == nodes.end() || directory->second.kind != Kind::directory) {
        throw std::invalid_argument("no directory " + std::to_string(parent));
    }
    const std::uint64_t node = nextNode++;
    directory->second.children[name] = node;
    nodes.emplace(node, Node{kind, content, {}, 0});
    return node;
}

void MemoryTree::setInitReply(InitReply reply)
{
    std::lock_guard lock(mutex);
    initReply = reply;
}

void MemoryTree::setStatistics(const fuse_kstatfs& value)
{
    std::lock_guard lock(mutex);
    statistics = value;
}

void MemoryTree::serve(FUSEPeer& peer)
{
    peer.setHandler(FUSE_INIT, [this](const FUSEPeer::ReceivedRequest&) {
        std::lock_guard lock(mutex);
        fuse_init_out reply{};
        reply.major = initReply.major;
        reply.minor = initReply.minor;
        reply.flags = initReply.flags;
        reply.max_write = 1u << 20;
        return FUSEPeer::Response::record(reply);
    });
    peer.setHandler(FUSE_STATFS, [this](const FUSEPeer::ReceivedRequest&) {
        std::lock_guard lock(mutex);
        return FUSEPeer::Response::record(fuse_statfs_out{statistics});
    });
    peer.setHandler(FUSE_DESTROY, [this](const FUSEPeer::ReceivedRequest&) {
        std::lock_guard lock(mutex);
        destroyReceived = true;
        return FUSEPeer::Response::reply();
    });
    peer.setHandler(FUSE_LOOKUP, [this](const FUSEPeer::ReceivedRequest& request) { return lookup(request); });
    peer.setHandler(FUSE_GETATTR, [this](const FUSEPeer::ReceivedRequest& request) { return getattr(request); });
    peer.setHandler(FUSE_READLINK, [this](const FUSEPeer::ReceivedRequest& request) { return readlink(request); });
    peer.setHandler(FUSE_FORGET, [this](const FUSEPeer::ReceivedRequest& request) { return forget(request); });
}

std::int64_t MemoryTree::lookups(std::uint64_t node) const
{
    std::lock_guard lock(mutex);
    auto entry = nodes.find(node);
    return entry == nodes.end() ? 0 : entry->second.lookups;
}

bool MemoryTree::destroyed() const
{
    std::lock_guard lock(mutex);
    return destroyReceived;
}

fuse_attr MemoryTree::attributes(std::uint64_t node) const
{
    std::lock_guard lock(mutex);
    return attributesLocked(node, nodes.at(node));
}

fuse_attr MemoryTree::attributesLocked(std::uint64_t node, const Node& entry) const
{
    fuse_attr attr{};
    attr.ino = node;
    attr.size = entry.kind == Kind::directory ? 0 : entry.content.size();
    attr.blocks = (attr.size + 511) / 512;
    attr.mode = entry.kind == Kind::directory ? directoryMode : entry.kind == Kind::file ? fileMode : symlinkMode;
    attr.nlink = entry.kind == Kind::directory ? 2 : 1;
    attr.blksize = 4096;
    attr.mtime = attr.ctime = attr.atime = attr.crtime = 1700000000;
    return attr;
}

FUSEPeer::Response MemoryTree::lookup(const FUSEPeer::ReceivedRequest& request)
{
    const auto body = request.body();
    // The name arrives with its terminating zero byte; anything else is a malformed request.
    if (body.empty() || body.back() != std::byte{0}) {
        return FUSEPeer::Response::error(-EINVAL);
    }
    const std::string name(reinterpret_cast<const char*>(body.data()), body.size() - 1);
    std::lock_guard lock(mutex);
    auto directory = nodes.find(request.header.nodeid);
    if (directory == nodes.end() || directory->second.kind != Kind::directory) {
        return FUSEPeer::Response::error(-ENOTDIR);
    }
    auto child = directory->second.children.find(name);
    if (child == directory->second.children.end()) {
        return FUSEPeer::Response::error(-ENOENT);
    }
    Node& node = nodes.at(child->second);
    node.lookups += 1;
    fuse_entry_out entry{};
    entry.nodeid = child->second;
    entry.attr = attributesLocked(child->second, node);
    return FUSEPeer::Response::record(entry);
}

FUSEPeer::Response MemoryTree::getattr(const FUSEPeer::ReceivedRequest& request)
{
    std::lock_guard lock(mutex);
    auto node = nodes.find(request.header.nodeid);
    if (node == nodes.end()) {
        return FUSEPeer::Response::error(-ENOENT);
    }
    fuse_attr_out reply{};
    reply.attr = attributesLocked(node->first, node->second);
    return FUSEPeer::Response::record(reply);
}

FUSEPeer::Response MemoryTree::readlink(const FUSEPeer::ReceivedRequest& request)
{
    std::lock_guard lock(mutex);
    auto node = nodes.find(request.header.nodeid);
    if (node == nodes.end()) {
        return FUSEPeer::Response::error(-ENOENT);
    }
    if (node->second.kind != Kind::symlink) {
        return FUSEPeer::Response::error(-EINVAL);
    }
    return FUSEPeer::Response::reply(bytesOfText(node->second.content));
}

FUSEPeer::Response MemoryTree::forget(const FUSEPeer::ReceivedRequest& request)
{
    if (request.body().size() >= sizeof(fuse_forget_in)) {
        const auto forget = request.bodyRecord<fuse_forget_in>();
        std::lock_guard lock(mutex);
        auto node = nodes.find(request.header.nodeid);
        if (node != nodes.end()) {
            node->second.lookups -= static_cast<std::int64_t>(forget.nlookup);
        }
    }
    // FORGET has no reply.
    return FUSEPeer::Response::none();
}

} // namespace CVTestSupport
