/*
 * Keeps a file system in memory and answers FUSE requests from it, while also letting tests build
 * the tree and inspect its state. Nodes live in a map keyed by node id, with the root at 1. Each
 * directory maps names to child ids and records its parent for "..". A single mutex guards every
 * field. Handlers parse the request body before taking the lock and then use the `...Locked`
 * helpers, which assume the lock is held. Each entry reply adds one lookup to a per-node ledger;
 * FORGET subtracts from it, records any imbalance as a fault and wakes `waitForOutstanding`.
 * Handles created by OPEN or CREATE stay in `handles` until RELEASE, and READ, WRITE, READDIR and
 * FSYNC check them.
 */
#include "tests/support/FUSE/MemoryTree.hpp"

#include "tests/support/FUSE/BodyReader.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace CVTestSupport {

using namespace CVChannel;

namespace {

// Every node starts with its access, modify, change and creation times at this fixed value, in
// seconds, so attributes are the same on each run.
constexpr std::int64_t creationTime = 1700000000;

// No file grows past the tree's whole size: a write or truncation beyond it is refused (EFBIG)
// instead of being allocated, whatever offset or size the request carries.
constexpr std::uint64_t largestFile = std::uint64_t{1} << 32;

// Returned rather than thrown, for checks made after the body has been parsed.
FUSEPeer::Response malformed() { return FUSEPeer::Response::error(-EINVAL); }

// A name a request cannot do without, that cannot be empty either.
std::string requiredName(std::optional<std::string> name)
{
    // Unlike `required`, this also refuses an empty name.
    if (!name || name->empty()) {
        refuse(EINVAL);
    }
    return std::move(*name);
}

// What GETXATTR and LISTXATTR answer: a probe (`size` 0) learns the length of `text`, a fetch
// gets `text` if it fits in `size`.
FUSEPeer::Response sizedReply(std::uint32_t size, const std::string& text)
{
    // A probe of the list "a\0b\0" gets the length 4.
    if (size == 0) {
        return FUSEPeer::Response::record(fuse_getxattr_out{static_cast<std::uint32_t>(text.size()), 0});
    }
    // A `size` equal to the text's length fits, so 3 against "a\0b\0" gives ERANGE while 4 returns
    // the bytes.
    if (size < text.size()) {
        return FUSEPeer::Response::error(-ERANGE);
    }
    return FUSEPeer::Response::reply(bytesOfText(text));
}

std::uint32_t modeOf(MemoryTree::Kind kind, std::uint32_t mode)
{
    // Directories and files keep only their permission bits under a forced type, so a file given
    // 0644 becomes 0100644. Symlinks always get 0777. Special nodes keep `mode` as given, type
    // bits included.
    switch (kind) {
    case MemoryTree::Kind::directory: return directoryType | (mode & 07777);
    case MemoryTree::Kind::file: return fileType | (mode & 07777);
    case MemoryTree::Kind::symlink: return symlinkType | 0777;
    case MemoryTree::Kind::special: return mode;
    }
    return mode;
}

} // namespace

MemoryTree::MemoryTree()
{
    // The root is its own parent, so its ".." names itself and `insideLocked` stops there. Its 2
    // links count its "." and its entry in its parent.
    Node root;
    root.kind = Kind::directory;
    root.mode = directoryType | 0755;
    root.parent = 1;
    root.links = 2;
    root.times.atime = root.times.mtime = root.times.ctime = root.times.crtime = creationTime;
    nodes.emplace(1, std::move(root));
    // These are the default STATFS figures until `setStatistics` replaces them.
    statistics.blocks = 1u << 20;
    statistics.bfree = 1u << 19;
    statistics.bavail = 1u << 18;
    statistics.files = 1u << 16;
    statistics.ffree = 1u << 15;
    statistics.bsize = 65536;
    statistics.frsize = 4096;
    statistics.namelen = 255;
}

// This is test-facing, so a bad parent throws `std::invalid_argument` rather than a `Refusal`. A
// `mode` of 0 picks 0755 for directories and 0644 for others, except for special nodes, which take
// `mode` as it stands; `add(1, "a", Kind::file, "x", 0)` gives mode 0100644.
std::uint64_t MemoryTree::add(std::uint64_t parent, const std::string& name, Kind kind, const std::string& content,
                              std::uint32_t mode)
{
    std::lock_guard lock(mutex);
    auto directory = nodes.find(parent);
    if (directory == nodes.end() || directory->second.kind != Kind::directory) {
        throw std::invalid_argument("no directory " + std::to_string(parent));
    }
    const std::uint32_t defaultMode = kind == Kind::directory ? 0755 : 0644;
    return addLocked(parent, name, kind, modeOf(kind, kind == Kind::special ? mode : (mode ? mode : defaultMode)), content);
}

// The caller must hold the lock and name an existing directory as `parent`. Callers check
// beforehand that `name` is free.
std::uint64_t MemoryTree::addLocked(std::uint64_t parent, const std::string& name, Kind kind, std::uint32_t mode,
                                    const std::string& content)
{
    const std::uint64_t node = nextNode++;
    Node entry;
    entry.kind = kind;
    entry.mode = mode;
    entry.content = content;
    entry.times.atime = entry.times.mtime = entry.times.ctime = entry.times.crtime = creationTime;
    if (kind == Kind::directory) {
        entry.parent = parent;
        // A new directory starts with 2 links, and its ".." adds one link to its parent.
        entry.links = 2;
        nodes.at(parent).links += 1;
    }
    nodes.at(parent).children[name] = node;
    nodes.emplace(node, std::move(entry));
    return node;
}

// Sets what the next INIT answers.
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

MemoryTree::InitReply MemoryTree::init()
{
    std::lock_guard lock(mutex);
    return initReply;
}

FUSEPeer::Response MemoryTree::statfs(const Request&)
{
    std::lock_guard lock(mutex);
    return Response::record(fuse_statfs_out{statistics});
}

FUSEPeer::Response MemoryTree::destroy(const Request&)
{
    std::lock_guard lock(mutex);
    destroyReceived = true;
    return Response::reply();
}

// Adds one counted lookup to `node` without any reply being sent.
void MemoryTree::counted(std::uint64_t node)
{
    std::lock_guard lock(mutex);
    ledgers[node].counted += 1;
}

std::int64_t MemoryTree::lookups(std::uint64_t node) const
{
    std::lock_guard lock(mutex);
    auto entry = ledgers.find(node);
    // A node that was never counted has 0 outstanding.
    return entry == ledgers.end() ? 0 : entry->second.outstanding();
}

std::map<std::uint64_t, MemoryTree::Ledger> MemoryTree::ledger() const
{
    std::lock_guard lock(mutex);
    return ledgers;
}

std::map<std::uint64_t, std::int64_t> MemoryTree::waitForOutstanding(const std::map<std::uint64_t, std::int64_t>& expected) const
{
    // Zero counts are dropped so that they compare equal to nodes missing from `seen`: with
    // expected {2: 1, 3: 0}, the wait ends once node 2 alone has 1 outstanding.
    std::map<std::uint64_t, std::int64_t> wanted;
    for (const auto& [node, count] : expected) {
        if (count != 0) {
            wanted[node] = count;
        }
    }
    std::map<std::uint64_t, std::int64_t> seen;
    std::unique_lock lock(mutex);
    // The predicate is checked once at the start and again on each FORGET's notification. On
    // timeout the last `seen` is returned, so the caller can compare it with what it expected.
    forgotten.wait_for(lock, FUSEPeer::failureTimeout, [&] {
        seen.clear();
        for (const auto& [node, entry] : ledgers) {
            if (entry.outstanding() != 0) {
                seen[node] = entry.outstanding();
            }
        }
        return seen == wanted;
    });
    return seen;
}

std::vector<std::string> MemoryTree::ledgerFaults() const
{
    std::lock_guard lock(mutex);
    return faults;
}

bool MemoryTree::destroyed() const
{
    std::lock_guard lock(mutex);
    return destroyReceived;
}

std::optional<std::string> MemoryTree::volumeName() const
{
    std::lock_guard lock(mutex);
    return volume;
}

std::map<std::uint64_t, MemoryTree::Handle> MemoryTree::openHandles() const
{
    std::lock_guard lock(mutex);
    return handles;
}

// `nodes.at` throws `std::out_of_range` for an unknown node in this test-facing getter and in the
// ones below.
fuse_attr MemoryTree::attributes(std::uint64_t node) const
{
    std::lock_guard lock(mutex);
    return attributesLocked(node, nodes.at(node));
}

std::optional<std::uint64_t> MemoryTree::child(std::uint64_t directory, const std::string& name) const
{
    std::lock_guard lock(mutex);
    const auto& children = nodes.at(directory).children;
    const auto entry = children.find(name);
    return entry == children.end() ? std::nullopt : std::optional(entry->second);
}

std::vector<std::string> MemoryTree::names(std::uint64_t directory) const
{
    std::lock_guard lock(mutex);
    std::vector<std::string> found;
    for (const auto& [name, node] : nodes.at(directory).children) {
        found.push_back(name);
    }
    return found;
}

std::string MemoryTree::content(std::uint64_t node) const
{
    std::lock_guard lock(mutex);
    return nodes.at(node).content;
}

std::map<std::string, std::string> MemoryTree::xattrs(std::uint64_t node) const
{
    std::lock_guard lock(mutex);
    return nodes.at(node).xattrs;
}

void MemoryTree::setXattr(std::uint64_t node, const std::string& name, const std::string& value)
{
    std::lock_guard lock(mutex);
    nodes.at(node).xattrs[name] = value;
}

void MemoryTree::setMode(std::uint64_t node, std::uint32_t mode)
{
    std::lock_guard lock(mutex);
    Node& entry = nodes.at(node);
    // Only the permission bits change; the type bits stay.
    entry.mode = (entry.mode & typeMask) | (mode & 07777);
}

fuse_attr MemoryTree::attributesLocked(std::uint64_t node, const Node& entry) const
{
    // Attributes start from the stored times. A directory reports size 0, and blocks count
    // 512-byte units, so 1000 bytes give 2 blocks.
    fuse_attr attr = entry.times;
    attr.ino = node;
    attr.size = entry.kind == Kind::directory ? 0 : entry.content.size();
    attr.blocks = (attr.size + 511) / 512;
    attr.mode = entry.mode;
    attr.nlink = entry.links;
    attr.uid = entry.uid;
    attr.gid = entry.gid;
    attr.flags = entry.flags;
    attr.blksize = 4096;
    return attr;
}

FUSEPeer::Response MemoryTree::entryLocked(std::uint64_t node)
{
    // Every entry reply counts one lookup, and that count is what FORGET must later give back.
    // Entry and attribute validity stay zero.
    ledgers[node].counted += 1;
    fuse_entry_out entry{};
    entry.nodeid = node;
    entry.attr = attributesLocked(node, nodes.at(node));
    return Response::record(entry);
}

MemoryTree::Node& MemoryTree::nodeLocked(std::uint64_t node)
{
    auto entry = nodes.find(node);
    if (entry == nodes.end()) {
        // The refusal unwinds through the handler to `answer`, which replies ENOENT.
        refuse(ENOENT);
    }
    return entry->second;
}

MemoryTree::Node& MemoryTree::directoryLocked(std::uint64_t node)
{
    Node& entry = nodeLocked(node);
    if (entry.kind != Kind::directory) {
        refuse(ENOTDIR);
    }
    return entry;
}

const MemoryTree::Handle* MemoryTree::handleLocked(std::uint64_t fh, std::uint64_t node, bool directory) const
{
    const auto handle = handles.find(fh);
    // The handle must exist, belong to `node` and have been opened as the same kind (directory or
    // not). Otherwise the callers reply EBADF.
    if (handle == handles.end() || handle->second.node != node || handle->second.directory != directory) {
        return nullptr;
    }
    return &handle->second;
}

FUSEPeer::Response MemoryTree::lookup(const Request& request)
{
    BodyReader body(request.body());
    // The name is parsed before locking, and a missing one is refused with EINVAL.
    const auto name = required(body.name());
    std::lock_guard lock(mutex);
    auto directory = nodes.find(request.header.nodeid);
    if (directory == nodes.end() || directory->second.kind != Kind::directory) {
        return Response::error(-ENOTDIR);
    }
    auto child = directory->second.children.find(name);
    if (child == directory->second.children.end()) {
        return Response::error(-ENOENT);
    }
    return entryLocked(child->second);
}

FUSEPeer::Response MemoryTree::getattr(const Request& request)
{
    std::lock_guard lock(mutex);
    fuse_attr_out reply{};
    reply.attr = attributesLocked(request.header.nodeid, nodeLocked(request.header.nodeid));
    return Response::record(reply);
}

FUSEPeer::Response MemoryTree::setattr(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_setattr_in>());
    std::lock_guard lock(mutex);
    Node& entry = nodeLocked(request.header.nodeid);
    // Both size checks come before any field changes, so a refused request leaves the node
    // untouched.
    if ((in.valid & validSize) && entry.kind != Kind::file) {
        return Response::error(entry.kind == Kind::directory ? -EISDIR : -EINVAL);
    }
    if ((in.valid & validSize) && in.size > largestFile) {
        return Response::error(-EFBIG);
    }
    // Each valid bit is applied on its own. Bits not tested here, such as `validHandle`, are
    // accepted and have no effect.
    if (in.valid & validMode) {
        entry.mode = (entry.mode & typeMask) | (in.mode & 07777);
    }
    if (in.valid & validUid) {
        entry.uid = in.uid;
    }
    if (in.valid & validGid) {
        entry.gid = in.gid;
    }
    if (in.valid & validSize) {
        // Growing the size pads with zero bytes; shrinking it cuts the content.
        entry.content.resize(in.size);
    }
    if (in.valid & validAtime) {
        entry.times.atime = in.atime;
        entry.times.atimensec = in.atimensec;
    }
    if (in.valid & validMtime) {
        entry.times.mtime = in.mtime;
        entry.times.mtimensec = in.mtimensec;
    }
    if (in.valid & validCrtime) {
        entry.times.crtime = in.crtime;
        entry.times.crtimensec = in.crtimensec;
    }
    if (in.valid & validChgtime) {
        entry.times.ctime = in.chgtime;
        entry.times.ctimensec = in.chgtimensec;
    }
    if (in.valid & validFlags) {
        entry.flags = in.flags;
    }
    fuse_attr_out reply{};
    reply.attr = attributesLocked(request.header.nodeid, entry);
    return Response::record(reply);
}

FUSEPeer::Response MemoryTree::readlink(const Request& request)
{
    std::lock_guard lock(mutex);
    const Node& node = nodeLocked(request.header.nodeid);
    if (node.kind != Kind::symlink) {
        return Response::error(-EINVAL);
    }
    // A symlink's content is its target.
    return Response::reply(bytesOfText(node.content));
}

FUSEPeer::Response MemoryTree::forget(const Request& request)
{
    BodyReader body(request.body());
    // Without a reply to carry an error, problems are recorded in `faults` for the test to read
    // through `ledgerFaults`.
    const auto in = body.record<fuse_forget_in>();
    std::lock_guard lock(mutex);
    const std::string which = "FORGET of node " + std::to_string(request.header.nodeid);
    if (!in) {
        faults.push_back(which + " without its record");
    } else if (auto entry = ledgers.find(request.header.nodeid); entry == ledgers.end()) {
        faults.push_back(which + ": never counted");
    } else {
        entry->second.forgotten += static_cast<std::int64_t>(in->nlookup);
        // The fault reports how many were given back and how many were held before this FORGET.
        if (entry->second.outstanding() < 0) {
            faults.push_back(which + ": " + std::to_string(in->nlookup) + " given back, " +
                             std::to_string(entry->second.outstanding() + static_cast<std::int64_t>(in->nlookup)) + " held");
        }
    }
    // This wakes `waitForOutstanding` even when a fault was recorded.
    forgotten.notify_all();
    // FORGET has no reply.
    return Response::none();
}

FUSEPeer::Response MemoryTree::make(const Request& request)
{
    BodyReader body(request.body());
    const std::uint32_t opcode = request.header.opcode;
    Kind kind = Kind::file;
    std::uint32_t mode = 0;
    std::uint32_t openFlags = 0;
    std::string content;
    std::optional<std::string> name;
    // Each opcode parses its own record first; all the tree changes happen later under the lock.
    if (opcode == FUSE_MKDIR) {
        const auto in = required(body.record<fuse_mkdir_in>());
        kind = Kind::directory;
        mode = directoryType | (in.mode & 07777);
        name = body.name();
    } else if (opcode == FUSE_CREATE) {
        const auto in = required(body.record<fuse_create_in>());
        mode = fileType | (in.mode & 07777);
        openFlags = in.flags;
        name = body.name();
    } else if (opcode == FUSE_MKNOD) {
        const auto in = required(body.record<fuse_mknod_in>());
        const std::uint32_t type = in.mode & typeMask;
        // The kind comes from the type bits, and a mode with no type bits is refused.
        kind = type == directoryType ? Kind::directory : type == fileType ? Kind::file : type == symlinkType ? Kind::symlink : Kind::special;
        if (type == 0) {
            return Response::error(-EINVAL);
        }
        mode = in.mode;
        name = body.name();
    } else {
        kind = Kind::symlink;
        mode = symlinkType | 0777;
        name = body.name();
        // After the link's name comes its target, which becomes the symlink's content.
        content = required(body.name());
    }
    if (!name || name->empty()) {
        return malformed();
    }
    std::lock_guard lock(mutex);
    const Node& directory = directoryLocked(request.header.nodeid);
    std::uint64_t node = 0;
    if (auto existing = directory.children.find(*name); existing != directory.children.end()) {
        // Only a CREATE without O_EXCL opens what is already there.
        if (opcode != FUSE_CREATE || (openFlags & darwinExclusive)) {
            return Response::error(-EEXIST);
        }
        node = existing->second;
        if (nodes.at(node).kind == Kind::directory) {
            return Response::error(-EISDIR);
        }
        // CREATE with O_TRUNC empties an existing file it opens.
        if (openFlags & darwinTruncate) {
            nodes.at(node).content.clear();
        }
    } else {
        node = addLocked(request.header.nodeid, *name, kind, mode, content);
    }
    // An existing node that CREATE opens is counted like a new one.
    Response entry = entryLocked(node);
    if (opcode != FUSE_CREATE) {
        return entry;
    }
    // The open flags are kept so that WRITE can check the access mode.
    const std::uint64_t fh = nextHandle++;
    handles.emplace(fh, Handle{node, openFlags, false});
    return createdReply(entry, fh);
}

FUSEPeer::Response MemoryTree::link(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_link_in>());
    const auto name = requiredName(body.name());
    std::lock_guard lock(mutex);
    // Both nodes are looked up before the kind checks, so an unknown id gives ENOENT first.
    Node& directory = nodeLocked(request.header.nodeid);
    Node& target = nodeLocked(in.oldnodeid);
    if (directory.kind != Kind::directory) {
        return Response::error(-ENOTDIR);
    }
    if (target.kind == Kind::directory) {
        return Response::error(-EPERM);
    }
    if (directory.children.contains(name)) {
        return Response::error(-EEXIST);
    }
    // A hard link adds one more name for the same id and raises the target's link count.
    directory.children[name] = in.oldnodeid;
    target.links += 1;
    return entryLocked(in.oldnodeid);
}

// The node stays in `nodes`, so its id still answers GETATTR and FORGET after it loses its name. A
// detached directory takes back its ".." link from the parent and drops to 0 links.
void MemoryTree::detachLocked(std::uint64_t directory, const std::string& name)
{
    Node& parent = nodes.at(directory);
    const std::uint64_t node = parent.children.at(name);
    parent.children.erase(name);
    Node& entry = nodes.at(node);
    if (entry.kind == Kind::directory) {
        parent.links -= 1;
        entry.links = 0;
    } else {
        entry.links -= 1;
    }
}

FUSEPeer::Response MemoryTree::remove(const Request& request)
{
    BodyReader body(request.body());
    const auto name = required(body.name());
    std::lock_guard lock(mutex);
    const Node& directory = directoryLocked(request.header.nodeid);
    auto child = directory.children.find(name);
    if (child == directory.children.end()) {
        return Response::error(-ENOENT);
    }
    const Node& entry = nodes.at(child->second);
    if (request.header.opcode == FUSE_RMDIR) {
        if (entry.kind != Kind::directory) {
            return Response::error(-ENOTDIR);
        }
        if (!entry.children.empty()) {
            return Response::error(-ENOTEMPTY);
        }
    } else if (entry.kind == Kind::directory) {
        return Response::error(-EISDIR);
    }
    detachLocked(request.header.nodeid, name);
    return Response::reply();
}

// Returns true when `node` is `directory` or one of its ancestors. Every parent chain must reach
// the root, where the walk stops.
bool MemoryTree::insideLocked(std::uint64_t node, std::uint64_t directory) const
{
    // Walks up from `directory` to the root.
    for (std::uint64_t at = directory;; at = nodes.at(at).parent) {
        if (at == node) {
            return true;
        }
        if (at == 1) {
            return false;
        }
    }
}

FUSEPeer::Response MemoryTree::rename(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_rename_in>());
    const auto from = required(body.name());
    const auto to = requiredName(body.name());
    // Any bit other than swap and exclusive, or both of them together, makes the request invalid.
    if (in.flags & ~(darwinRenameSwap | darwinRenameExclusive) || in.flags == (darwinRenameSwap | darwinRenameExclusive)) {
        return Response::error(-EINVAL);
    }
    std::lock_guard lock(mutex);
    const std::uint64_t sourceNode = request.header.nodeid;
    Node& source = nodeLocked(sourceNode);
    Node& destination = nodeLocked(in.newdir);
    if (source.kind != Kind::directory || destination.kind != Kind::directory) {
        return Response::error(-ENOTDIR);
    }
    auto moving = source.children.find(from);
    if (moving == source.children.end()) {
        return Response::error(-ENOENT);
    }
    const std::uint64_t node = moving->second;
    Node& moved = nodes.at(node);
    // This stops a directory moving into itself or its own subtree, such as renaming "a" to "a/b".
    if (moved.kind == Kind::directory && insideLocked(node, in.newdir)) {
        return Response::error(-EINVAL);
    }
    auto replaced = destination.children.find(to);
    // A swap needs both names to exist. It exchanges the two ids in place and updates the parent
    // of each moved directory.
    if (in.flags == darwinRenameSwap) {
        if (replaced == destination.children.end()) {
            return Response::error(-ENOENT);
        }
        const std::uint64_t other = replaced->second;
        if (nodes.at(other).kind == Kind::directory && insideLocked(other, sourceNode)) {
            return Response::error(-EINVAL);
        }
        std::swap(source.children.at(from), destination.children.at(to));
        for (auto [item, parent] : {std::pair{node, in.newdir}, std::pair{other, sourceNode}}) {
            if (nodes.at(item).kind == Kind::directory) {
                nodes.at(item).parent = parent;
            }
        }
        return Response::reply();
    }
    if (replaced != destination.children.end()) {
        if (in.flags == darwinRenameExclusive) {
            return Response::error(-EEXIST);
        }
        // Renaming one name of a node onto another name of the same node changes nothing.
        if (replaced->second == node) {
            return Response::reply(); // two names of one node: nothing to do
        }
        const Node& victim = nodes.at(replaced->second);
        if (victim.kind == Kind::directory && moved.kind != Kind::directory) {
            return Response::error(-EISDIR);
        }
        if (victim.kind != Kind::directory && moved.kind == Kind::directory) {
            return Response::error(-ENOTDIR);
        }
        // Only a directory can have children here, so this applies to a directory being replaced.
        if (!victim.children.empty()) {
            return Response::error(-ENOTEMPTY);
        }
        // The replaced node loses its name before `to` is rebound.
        detachLocked(in.newdir, to);
    }
    source.children.erase(from);
    destination.children[to] = node;
    // Within one directory, source and destination are the same node, so its link count is
    // unchanged.
    if (moved.kind == Kind::directory) {
        source.links -= 1;
        destination.links += 1;
        moved.parent = in.newdir;
    }
    return Response::reply();
}

FUSEPeer::Response MemoryTree::open(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_open_in>());
    const bool directory = request.header.opcode == FUSE_OPENDIR;
    std::lock_guard lock(mutex);
    Node& node = nodeLocked(request.header.nodeid);
    const bool isDirectory = node.kind == Kind::directory;
    if (directory && !isDirectory) {
        return Response::error(-ENOTDIR);
    }
    // OPEN of a directory is allowed only read-only, which means access-mode bits of 0.
    if (!directory && isDirectory && (in.flags & darwinAccessModes) != 0) {
        return Response::error(-EISDIR);
    }
    // Only a plain file is truncated; truncation of other kinds is ignored.
    if (!directory && (in.flags & darwinTruncate) && node.kind == Kind::file) {
        node.content.clear();
    }
    const std::uint64_t fh = nextHandle++;
    handles.emplace(fh, Handle{request.header.nodeid, in.flags, directory});
    return Response::record(fuse_open_out{fh, 0, 0});
}

FUSEPeer::Response MemoryTree::release(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_release_in>());
    std::lock_guard lock(mutex);
    // The handle must match the node and the opcode's kind: RELEASEDIR for directory handles,
    // RELEASE for others.
    if (!handleLocked(in.fh, request.header.nodeid, request.header.opcode == FUSE_RELEASEDIR)) {
        return Response::error(-EBADF);
    }
    handles.erase(in.fh);
    return Response::reply();
}

FUSEPeer::Response MemoryTree::read(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_read_in>());
    std::lock_guard lock(mutex);
    const Handle* handle = handleLocked(in.fh, request.header.nodeid, false);
    if (!handle) {
        return Response::error(-EBADF);
    }
    const Node& node = nodes.at(handle->node);
    if (node.kind != Kind::file) {
        return Response::error(-EISDIR);
    }
    // Reading at or past the end returns an empty reply.
    if (in.offset >= node.content.size()) {
        return Response::reply();
    }
    // With 10 bytes of content, offset 8 and size 4, this returns 2 bytes.
    const std::size_t count = std::min<std::uint64_t>(in.size, node.content.size() - in.offset);
    return Response::reply(bytesOfText(std::string_view(node.content).substr(in.offset, count)));
}

FUSEPeer::Response MemoryTree::write(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_write_in>());
    const auto data = required(body.bytes(in.size));
    std::lock_guard lock(mutex);
    const Handle* handle = handleLocked(in.fh, request.header.nodeid, false);
    // A handle opened read-only (access mode 0) cannot write.
    if (!handle || (handle->flags & darwinAccessModes) == 0) {
        return Response::error(-EBADF);
    }
    Node& node = nodes.at(handle->node);
    if (node.kind != Kind::file) {
        return Response::error(-EISDIR);
    }
    // Comparing against `largestFile - in.offset` avoids computing `offset + size`, which could
    // wrap.
    if (in.offset > largestFile || data.size() > largestFile - in.offset) {
        return Response::error(-EFBIG);
    }
    if (node.content.size() < in.offset + data.size()) {
        // A gap before the offset is filled with zero bytes: writing "ab" at offset 5 into 3 bytes
        // gives 7 bytes, with bytes 3 and 4 zero.
        node.content.resize(in.offset + data.size());
    }
    node.content.replace(in.offset, data.size(), data);
    return Response::record(fuse_write_out{static_cast<std::uint32_t>(data.size()), 0});
}

FUSEPeer::Response MemoryTree::readdir(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_read_in>());
    std::lock_guard lock(mutex);
    if (!handleLocked(in.fh, request.header.nodeid, true)) {
        return Response::error(-EBADF);
    }
    const Node& directory = nodes.at(request.header.nodeid);
    // Entry i of ".", "..", then the children in name order has the cookie i + 1.
    std::vector<std::pair<std::string, std::uint64_t>> entries{{".", request.header.nodeid}, {"..", directory.parent}};
    entries.insert(entries.end(), directory.children.begin(), directory.children.end());
    Bytes payload;
    // `in.offset` is the cookie of the last entry already returned. A first call at 0 gives "."
    // and ".." cookies 1 and 2, and a later call at 2 resumes at the first child.
    for (std::uint64_t index = in.offset; index < entries.size(); ++index) {
        const auto& [name, node] = entries[index];
        // The entry type is the mode's type bits shifted down, so 0040000 >> 12 gives 4 for a
        // directory. The loop stops at the first entry that does not fit, leaving it for the next
        // call.
        if (!appendDirent(payload, in.size, node, index + 1, (nodes.at(node).mode & typeMask) >> 12, name)) {
            break;
        }
    }
    return Response::reply(std::move(payload));
}

FUSEPeer::Response MemoryTree::listxattr(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_getxattr_in>());
    std::lock_guard lock(mutex);
    std::string list;
    // Names appear in the map's order, each ending in a NUL.
    for (const auto& [name, value] : nodeLocked(request.header.nodeid).xattrs) {
        list += name;
        list.push_back('\0');
    }
    return sizedReply(in.size, list);
}

FUSEPeer::Response MemoryTree::getxattr(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_getxattr_in>());
    const auto name = required(body.name());
    std::lock_guard lock(mutex);
    const auto& xattrs = nodeLocked(request.header.nodeid).xattrs;
    const auto value = xattrs.find(name);
    if (value == xattrs.end()) {
        return Response::error(-ENODATA);
    }
    return sizedReply(in.size, value->second);
}

FUSEPeer::Response MemoryTree::setxattr(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_setxattr_in>());
    const auto name = requiredName(body.name());
    // The value is `in.size` bytes long and may be empty.
    const auto value = required(body.bytes(in.size));
    std::lock_guard lock(mutex);
    auto& xattrs = nodeLocked(request.header.nodeid).xattrs;
    const bool present = xattrs.contains(name);
    // The volume deletes an attribute with an all-zero header and no value.
    if (value.empty() && in.flags == 0) {
        if (!present) {
            return Response::error(-ENODATA);
        }
        xattrs.erase(name);
        return Response::reply();
    }
    // Create refuses an existing name and replace refuses a missing one; with neither flag, the
    // value is set either way.
    if ((in.flags & darwinXattrCreate) && present) {
        return Response::error(-EEXIST);
    }
    if ((in.flags & darwinXattrReplace) && !present) {
        return Response::error(-ENODATA);
    }
    xattrs[name] = value;
    return Response::reply();
}

FUSEPeer::Response MemoryTree::access(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_access_in>());
    std::lock_guard lock(mutex);
    // The caller is the owner: R_OK, W_OK and X_OK against the owner's bits.
    const std::uint32_t owner = (nodeLocked(request.header.nodeid).mode >> 6) & 07;
    if ((in.mask & 07) & ~owner) {
        return Response::error(-EACCES);
    }
    return Response::reply();
}

FUSEPeer::Response MemoryTree::fsync(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_fsync_in>());
    std::lock_guard lock(mutex);
    // Directories are flushed through FUSE_FSYNC as well: any handle of this node will do.
    const auto handle = handles.find(in.fh);
    // The kind of the handle is not checked, only that it belongs to this node.
    if (handle == handles.end() || handle->second.node != request.header.nodeid) {
        return Response::error(-EBADF);
    }
    return Response::reply();
}

FUSEPeer::Response MemoryTree::setVolumeName(const Request& request)
{
    BodyReader body(request.body());
    // The name is parsed before the node check, so a missing name and a nonzero node id both give
    // EINVAL.
    const auto name = requiredName(body.name());
    if (request.header.nodeid != 0) {
        return malformed();
    }
    std::lock_guard lock(mutex);
    volume = name;
    return Response::reply();
}

} // namespace CVTestSupport
