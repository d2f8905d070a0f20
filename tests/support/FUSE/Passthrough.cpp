/*
 * Serves a real host directory through the file-system process double by turning each request into
 * system calls on descriptors the passthrough keeps. A LOOKUP-like reply opens the entry with
 * O_PATH and stores it in `nodes` with a lookup count that FORGET pays back. The node id is the
 * inode number, with the served directory's inode swapped for 1. OPEN, OPENDIR and CREATE add to
 * `handles`, keyed by the opened descriptor's own number, and directory handles hold a DIR stream.
 * `guarded` runs requests that only read the tables under a shared lock and all others under an
 * exclusive one. READDIR records each name it lists in `listed`, so GETATTR can answer for entries
 * that were never looked up.
 */
#include "tests/support/FUSE/Passthrough.hpp"

#include "tests/support/FUSE/BodyReader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <cstdio>
#include <system_error>

namespace CVTestSupport {

using namespace CVChannel;

namespace {

// Darwin values of the flags that travel in the requests.
constexpr std::uint32_t darwinNonBlocking = 0x4;
constexpr std::uint32_t darwinAppend = 0x8;
constexpr std::uint32_t darwinSynchronous = 0x80;
// Only with this flag does OPEN accept a symbolic link, which it then opens as the link itself.
constexpr std::uint32_t darwinSymbolicLink = 0x200000;

// Nothing the system asks for in one READ or xattr reply is larger: a bigger size from the peer
// is answered in part instead of being allocated.
constexpr std::uint32_t largestReply = 32u << 20;

// The result of a system call, or the refusal with its errno.
template <class T>
T checked(T result)
{
    // Fits only calls that fail with a negative result and set errno; for example, a pread giving
    // -1 with EBADF refuses the request with EBADF.
    if (result < 0) {
        refuse(errno);
    }
    return result;
}

// Closes a descriptor when the handler is done with it.
class Descriptor {
public:
    // Owns the descriptor from construction; each handler leaves through the destructor, so a
    // refusal partway never leaks what was opened.
    explicit Descriptor(int descriptor) : descriptor(descriptor) {}
    ~Descriptor()
    {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return descriptor; }
    // Hands ownership out, for a descriptor that moves into `nodes` or `handles`; the destructor
    // then closes nothing.
    int release() { return std::exchange(descriptor, -1); }

private:
    int descriptor;
};

// The name under which an O_PATH descriptor can be opened again or changed by path-only calls;
// made from our own descriptor, never from the request.
std::string procPath(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

// The access-mode bits are copied unchanged, as both systems number read-only, write-only and
// read-write 0, 1 and 2. Each other flag is translated one by one, and any bit not listed is
// dropped. For example, Darwin 0x8 | 0x1 becomes O_WRONLY | O_APPEND | O_CLOEXEC.
int linuxOpenFlags(std::uint32_t darwin)
{
    int flags = static_cast<int>(darwin & darwinAccessModes);
    if (darwin & darwinNonBlocking) {
        flags |= O_NONBLOCK;
    }
    if (darwin & darwinAppend) {
        flags |= O_APPEND;
    }
    if (darwin & darwinSynchronous) {
        flags |= O_SYNC;
    }
    if (darwin & darwinTruncate) {
        flags |= O_TRUNC;
    }
    if (darwin & darwinExclusive) {
        flags |= O_EXCL;
    }
    return flags | O_CLOEXEC;
}

// The node an entry reply names.
std::uint64_t created(const Bytes& entry)
{
    fuse_entry_out record{};
    // A payload shorter than the record fills only its front and leaves the rest zeroed, instead
    // of reading past the payload's end.
    std::memcpy(&record, entry.data(), std::min(entry.size(), sizeof(record)));
    return record.nodeid;
}

// Device numbers travel in Darwin's layout: 8 bits of major, 24 of minor.
std::uint32_t darwinDevice(dev_t device) { return (major(device) << 24) | (minor(device) & 0xFFFFFF); }

// Fills `size` bytes (at most `largestReply`) by `call`, which gives a count or -1 with errno.
template <class Call>
std::string filled(std::uint32_t size, Call call)
{
    // A request for 64 MiB gets a 32 MiB buffer. The buffer is then cut to the count the call
    // returns.
    std::string buffer(std::min(size, largestReply), '\0');
    const auto count = checked(call(buffer.data(), buffer.size()));
    buffer.resize(static_cast<std::size_t>(count));
    return buffer;
}

} // namespace

Passthrough::Passthrough(const std::filesystem::path& directory, std::uint32_t initFlags)
    : initFlags(initFlags)
{
    // O_PATH gives a descriptor for path-relative and path-only calls without needing read rights
    // on the directory; if it cannot be opened, construction throws.
    root = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot serve " + directory.string());
    }
    struct stat status {};
    ::fstat(root, &status);
    // Kept for `nodeOf`, which numbers the root 1, and for the device check in `entry`.
    rootInode = status.st_ino;
    rootDevice = status.st_dev;
}

Passthrough::~Passthrough()
{
    // A handle's key is its descriptor number. For a directory, closedir closes the descriptor
    // under the stream, so closing the key as well would close it twice.
    for (const auto& [fh, handle] : handles) {
        if (handle.stream) {
            ::closedir(handle.stream);
        } else {
            ::close(static_cast<int>(fh));
        }
    }
    for (const auto& [node, entry] : nodes) {
        ::close(entry.descriptor);
    }
    ::close(root);
}

// Requests listed in `changesNothing` can run side by side. All others, which add to or drop from
// the tables, run alone.
FUSEPeer::Response Passthrough::guarded(const Request& request)
{
    if (changesNothing(request.header.opcode)) {
        std::shared_lock lock(mutex);
        return dispatch(request);
    }
    std::unique_lock lock(mutex);
    return dispatch(request);
}

bool Passthrough::changesNothing(std::uint32_t opcode)
{
    // These only read the tables; a handle or node they use stays open until a RELEASE or FORGET,
    // which waits for them. The data they move is the kernel's to order, as on any file system.
    switch (opcode) {
    case FUSE_READ:
    case FUSE_WRITE:
    case FUSE_GETATTR:
    case FUSE_STATFS:
    case FUSE_ACCESS:
    case FUSE_FSYNC:
    case FUSE_FSYNCDIR:
    case FUSE_GETXATTR:
    case FUSE_LISTXATTR: return true;
    default: return false;
    }
}

// The public queries take the shared lock themselves; the private `nodeOf` and `descriptorOf`
// expect the caller to hold it.
std::uint64_t Passthrough::nodeOfInode(std::uint64_t inode) const
{
    std::shared_lock lock(mutex);
    return nodeOf(inode);
}

std::size_t Passthrough::knownNodes() const
{
    std::shared_lock lock(mutex);
    return nodes.size();
}

std::size_t Passthrough::openHandles() const
{
    std::shared_lock lock(mutex);
    return handles.size();
}

bool Passthrough::destroyed() const
{
    std::shared_lock lock(mutex);
    return destroyReceived;
}

std::optional<std::string> Passthrough::volumeName() const
{
    std::shared_lock lock(mutex);
    return volume;
}

std::uint64_t Passthrough::nodeOf(std::uint64_t inode) const
{
    // Swaps the root's inode with 1 so ids stay one-to-one, and the map is its own inverse. If the
    // root's inode is 4242, then 4242 maps to 1, 1 maps to 4242, and 77 stays 77.
    return inode == rootInode ? 1 : inode == 1 ? rootInode : inode;
}

Passthrough::InitReply Passthrough::init() { return {7, 19, initFlags}; }

FUSEPeer::Response Passthrough::destroy(const Request&)
{
    // Only noted for `destroyed`; descriptors and handles stay open until the destructor.
    destroyReceived = true;
    return Response::reply();
}

FUSEPeer::Response Passthrough::setVolumeName(const Request& request)
{
    BodyReader body(request.body());
    // Kept only for `volumeName` to report; nothing on disk changes.
    volume = required(body.name());
    return Response::reply();
}

void Passthrough::checkName(const std::string& name, std::uint64_t directory, bool lookingUp) const
{
    // An empty name, a name holding '/', or one longer than NAME_MAX is refused: ENAMETOOLONG for
    // length, EINVAL otherwise.
    if (name.empty() || name.find('/') != std::string::npos || name.size() > NAME_MAX) {
        refuse(name.size() > NAME_MAX ? ENAMETOOLONG : EINVAL);
    }
    // "." is always refused with EINVAL. ".." is let through only for a lookup outside the root,
    // so no lookup climbs above the served directory. Elsewhere it is refused with EACCES: MKDIR
    // of ".." or a LOOKUP of ".." in node 1 both get EACCES.
    if (name == "." || (name == ".." && (!lookingUp || directory == 1))) {
        refuse(name == "." ? EINVAL : EACCES);
    }
}

int Passthrough::descriptorOf(std::uint64_t node) const
{
    // The root is never in `nodes`. Any other node has a descriptor only between its first lookup
    // and the FORGET that pays its count back; a node known only from a listing gets ENOENT.
    if (node == 1) {
        return root;
    }
    const auto entry = nodes.find(node);
    if (entry == nodes.end()) {
        refuse(ENOENT);
    }
    return entry->second.descriptor;
}

int Passthrough::handleOf(std::uint64_t fh, std::uint64_t node, bool directory) const
{
    const auto handle = handles.find(fh);
    // The handle must exist and belong to this very node. The key is returned as is, because it is
    // the descriptor.
    if (handle == handles.end() || handle->second.node != node) {
        refuse(EBADF);
    }
    if ((handle->second.stream != nullptr) != directory) {
        // READ on a directory handle gets EISDIR, and READDIR on a file handle gets ENOTDIR.
        refuse(directory ? ENOTDIR : EISDIR);
    }
    return static_cast<int>(fh);
}

fuse_attr Passthrough::attributesOf(int descriptor) const
{
    struct statx status {};
    // An empty path with AT_EMPTY_PATH describes the descriptor itself, even an O_PATH one naming
    // a symbolic link, which is not followed.
    checked(::statx(descriptor, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &status));
    fuse_attr attr{};
    // Passed through `nodeOf` so the inode in the reply matches the node id the volume uses.
    attr.ino = nodeOf(status.stx_ino);
    attr.size = status.stx_size;
    attr.blocks = status.stx_blocks;
    attr.atime = status.stx_atime.tv_sec;
    attr.atimensec = static_cast<std::int32_t>(status.stx_atime.tv_nsec);
    attr.mtime = status.stx_mtime.tv_sec;
    attr.mtimensec = static_cast<std::int32_t>(status.stx_mtime.tv_nsec);
    attr.ctime = status.stx_ctime.tv_sec;
    attr.ctimensec = static_cast<std::int32_t>(status.stx_ctime.tv_nsec);
    // Where the file system keeps no birth time, the change time is the nearest it knows.
    const auto& birth = (status.stx_mask & STATX_BTIME) ? status.stx_btime : status.stx_ctime;
    attr.crtime = birth.tv_sec;
    attr.crtimensec = static_cast<std::int32_t>(birth.tv_nsec);
    attr.mode = status.stx_mode;
    attr.nlink = status.stx_nlink;
    attr.uid = status.stx_uid;
    attr.gid = status.stx_gid;
    // Major 8, minor 1 becomes 0x08000001.
    attr.rdev = darwinDevice(makedev(status.stx_rdev_major, status.stx_rdev_minor));
    attr.blksize = status.stx_blksize;
    return attr;
}

FUSEPeer::Response Passthrough::entry(std::uint64_t directory, const std::string& name)
{
    // A name that does not exist is the commonest answer of all: given without a throw, which costs
    // more than the look itself.
    const int opened = ::openat(descriptorOf(directory), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) {
        return Response::error(-errno);
    }
    Descriptor found(opened);
    struct stat status {};
    checked(::fstat(found.get(), &status));
    // Ids are inode numbers, which are unique only within one device, so an entry on another mount
    // is refused.
    if (status.st_dev != rootDevice) {
        refuse(EXDEV);
    }
    fuse_entry_out reply{};
    reply.attr = attributesOf(found.get());
    reply.nodeid = reply.attr.ino;
    if (reply.nodeid != 1) {
        // The first lookup keeps the new descriptor. A later one keeps the stored descriptor, and
        // `found` closes the duplicate. Two lookups of "a" leave one descriptor with a count of 2.
        // The root is never stored or counted.
        auto [known, added] = nodes.try_emplace(reply.nodeid, Node{found.get(), 0});
        if (added) {
            found.release();
        }
        known->second.lookups += 1;
    }
    return Response::record(reply);
}

FUSEPeer::Response Passthrough::lookup(const Request& request)
{
    BodyReader body(request.body());
    const auto name = required(body.name());
    checkName(name, request.header.nodeid, true);
    return entry(request.header.nodeid, name);
}

FUSEPeer::Response Passthrough::forget(const Request& request)
{
    BodyReader body(request.body());
    const auto in = body.record<fuse_forget_in>();
    const auto node = nodes.find(request.header.nodeid);
    // The root stays for the life of the passthrough; an unknown node has nothing to give back.
    if (in && node != nodes.end()) {
        // With a count of 3, a FORGET of 2 leaves 1. A further FORGET of 5 closes the descriptor
        // and drops the node. Open handles hold descriptors of their own and stay usable. FORGET
        // gets no reply.
        if (node->second.lookups <= in->nlookup) {
            ::close(node->second.descriptor);
            nodes.erase(node);
        } else {
            node->second.lookups -= in->nlookup;
        }
    }
    return Response::none();
}

FUSEPeer::Response Passthrough::getattr(const Request& request)
{
    const std::uint64_t node = request.header.nodeid;
    fuse_attr_out reply{};
    if (node == 1 || nodes.contains(node)) {
        reply.attr = attributesOf(descriptorOf(node));
        return Response::record(reply);
    }
    // Enumeration asks for the attributes of entries by their number, without a lookup.
    const auto entry = listed.find(node);
    if (entry == listed.end()) {
        refuse(ENOENT);
    }
    // Opened by the recorded name in the recorded directory, which itself must still be known, or
    // this refuses ENOENT.
    Descriptor found(checked(::openat(descriptorOf(entry->second.directory), entry->second.name.c_str(),
                                      O_PATH | O_NOFOLLOW | O_CLOEXEC)));
    reply.attr = attributesOf(found.get());
    if (reply.attr.ino != node) {
        refuse(ENOENT); // the name has been given to another file since
    }
    return Response::record(reply);
}

FUSEPeer::Response Passthrough::setattr(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_setattr_in>());
    const int descriptor = descriptorOf(request.header.nodeid);
    struct stat status {};
    checked(::fstat(descriptor, &status));
    const bool symlink = S_ISLNK(status.st_mode);
    // Only nonzero flags are refused; a request that sets them to zero passes.
    if ((in.valid & validFlags) && in.flags != 0) {
        refuse(ENOTSUP); // this system's files have no such flags
    }
    if (in.valid & validMode) {
        if (symlink) {
            refuse(EOPNOTSUPP);
        }
        // Goes through the descriptor's /proc name because an O_PATH descriptor cannot be changed
        // directly. The mask keeps the permission, set-id and sticky bits and drops the type.
        checked(::chmod(procPath(descriptor).c_str(), in.mode & 07777));
    }
    if (in.valid & (validUid | validGid)) {
        // -1 leaves that owner unchanged, so a request for only the group changes only the group.
        checked(::fchownat(descriptor, "", (in.valid & validUid) ? in.uid : static_cast<uid_t>(-1),
                           (in.valid & validGid) ? in.gid : static_cast<gid_t>(-1), AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW));
    }
    if (in.valid & validSize) {
        if (!S_ISREG(status.st_mode)) {
            refuse(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
        }
        // Truncates through the caller's handle when it is one this passthrough knows. Otherwise
        // it reopens the file for writing, which needs write permission.
        if ((in.valid & validHandle) && handles.contains(in.fh)) {
            checked(::ftruncate(handleOf(in.fh, request.header.nodeid, false), static_cast<off_t>(in.size)));
        } else {
            Descriptor writable(checked(::open(procPath(descriptor).c_str(), O_WRONLY | O_CLOEXEC)));
            checked(::ftruncate(writable.get(), static_cast<off_t>(in.size)));
        }
    }
    if (in.valid & (validAtime | validMtime)) {
        // UTIME_OMIT leaves a time unchanged, so a request with only mtime keeps atime.
        timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        if (in.valid & validAtime) {
            times[0] = {in.atime, in.atimensec};
        }
        if (in.valid & validMtime) {
            times[1] = {in.mtime, in.mtimensec};
        }
        // A link's own times are set through its descriptor without following. Any other node is
        // set through its /proc name.
        if (symlink) {
            checked(::utimensat(descriptor, "", times, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW));
        } else {
            checked(::utimensat(AT_FDCWD, procPath(descriptor).c_str(), times, 0));
        }
    }
    // Birth, change and backup times cannot be set here; they keep what the file system says.
    fuse_attr_out reply{};
    // The reply describes the node after every change above.
    reply.attr = attributesOf(descriptor);
    return Response::record(reply);
}

FUSEPeer::Response Passthrough::readlink(const Request& request)
{
    const int descriptor = descriptorOf(request.header.nodeid);
    // The empty path reads the link the descriptor itself names; the result is cut to the count
    // readlinkat returns.
    std::string target(PATH_MAX, '\0');
    const auto count = checked(::readlinkat(descriptor, "", target.data(), target.size()));
    target.resize(static_cast<std::size_t>(count));
    return Response::reply(bytesOfText(target));
}

// One handler serves MKDIR, MKNOD, SYMLINK and CREATE; every other opcode takes the CREATE branch,
// and only that branch sets `create`. Each created entry is looked up through `entry`, which
// counts one lookup.
FUSEPeer::Response Passthrough::make(const Request& request)
{
    BodyReader body(request.body());
    const std::uint32_t opcode = request.header.opcode;
    const std::uint64_t directory = request.header.nodeid;
    std::optional<fuse_create_in> create;
    std::string name;
    if (opcode == FUSE_MKDIR) {
        const auto in = required(body.record<fuse_mkdir_in>());
        name = required(body.name());
        checkName(name, directory);
        // The umask is removed from the requested bits, so mode 0777 with umask 022 makes 0755.
        checked(::mkdirat(descriptorOf(directory), name.c_str(), in.mode & 07777 & ~in.umask));
    } else if (opcode == FUSE_MKNOD) {
        const auto in = required(body.record<fuse_mknod_in>());
        name = required(body.name());
        checkName(name, directory);
        const std::uint32_t type = in.mode & S_IFMT;
        // A device node would reach whatever device it names, far outside the directory.
        if (type == S_IFCHR || type == S_IFBLK) {
            refuse(EPERM);
        }
        // Only FIFOs, sockets and regular files get here, so the device number is always 0.
        checked(::mknodat(descriptorOf(directory), name.c_str(), type | (in.mode & 07777 & ~in.umask), 0));
    } else if (opcode == FUSE_SYMLINK) {
        name = required(body.name());
        // The body carries the new name first and the link's target second.
        const auto target = required(body.name());
        checkName(name, directory);
        checked(::symlinkat(target.c_str(), descriptorOf(directory), name.c_str()));
    } else {
        create = required(body.record<fuse_create_in>());
        name = required(body.name());
        checkName(name, directory);
        // Opening a device that is there already would act on it: refused as MKNOD refuses one.
        struct stat existing {};
        if (::fstatat(descriptorOf(directory), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
            (S_ISCHR(existing.st_mode) || S_ISBLK(existing.st_mode))) {
            refuse(EPERM);
        }
    }
    if (!create) {
        return entry(directory, name);
    }
    // O_NOFOLLOW makes CREATE fail, rather than follow, when the name is an existing symbolic
    // link.
    Descriptor opened(checked(::openat(descriptorOf(directory), name.c_str(), linuxOpenFlags(create->flags) | O_CREAT | O_NOFOLLOW,
                                       create->mode & 07777 & ~create->umask)));
    const Response found = entry(directory, name);
    const auto fh = static_cast<std::uint64_t>(opened.release());
    // The handle's node is taken from the entry reply, so it matches the id the volume is given.
    handles.emplace(fh, Handle{created(*found.payload), nullptr});
    return createdReply(found, fh);
}

FUSEPeer::Response Passthrough::link(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_link_in>());
    const auto name = required(body.name());
    checkName(name, request.header.nodeid);
    const int target = descriptorOf(in.oldnodeid);
    // The /proc name with AT_SYMLINK_FOLLOW links the file the descriptor names, wherever it now
    // lives, instead of the /proc link itself.
    checked(::linkat(AT_FDCWD, procPath(target).c_str(), descriptorOf(request.header.nodeid), name.c_str(), AT_SYMLINK_FOLLOW));
    return entry(request.header.nodeid, name);
}

FUSEPeer::Response Passthrough::remove(const Request& request)
{
    BodyReader body(request.body());
    const auto name = required(body.name());
    checkName(name, request.header.nodeid);
    // UNLINK and RMDIR share this handler. The node's descriptor stays open until its FORGET.
    checked(::unlinkat(descriptorOf(request.header.nodeid), name.c_str(), request.header.opcode == FUSE_RMDIR ? AT_REMOVEDIR : 0));
    return Response::reply();
}

FUSEPeer::Response Passthrough::rename(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_rename_in>());
    const auto from = required(body.name());
    const auto to = required(body.name());
    checkName(from, request.header.nodeid);
    checkName(to, in.newdir);
    unsigned int flags = 0;
    // Only exact values are taken; any other nonzero value, both bits together included, is
    // refused with EINVAL.
    if (in.flags == darwinRenameSwap) {
        flags = RENAME_EXCHANGE;
    } else if (in.flags == darwinRenameExclusive) {
        flags = RENAME_NOREPLACE;
    } else if (in.flags != 0) {
        refuse(EINVAL);
    }
    checked(::renameat2(descriptorOf(request.header.nodeid), from.c_str(), descriptorOf(in.newdir), to.c_str(), flags));
    return Response::reply();
}

FUSEPeer::Response Passthrough::open(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_open_in>());
    const std::uint64_t node = request.header.nodeid;
    const int descriptor = descriptorOf(node);
    struct stat status {};
    checked(::fstat(descriptor, &status));
    int opened = -1;
    DIR* stream = nullptr;
    // OPENDIR of a non-directory is refused here; OPEN of a directory is served below.
    if (request.header.opcode == FUSE_OPENDIR && !S_ISDIR(status.st_mode)) {
        refuse(ENOTDIR);
    }
    if (S_ISDIR(status.st_mode)) {
        // The root comes as OPEN as well: a directory's handle is a stream whatever opened it.
        if (in.flags & darwinAccessModes) {
            refuse(EISDIR);
        }
        // Opening "." relative to the O_PATH descriptor gives a readable descriptor of the same
        // directory. From then on the stream owns it, except when fdopendir fails and it is closed
        // here.
        opened = checked(::openat(descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        stream = ::fdopendir(opened);
        if (stream == nullptr) {
            const int error = errno;
            ::close(opened);
            refuse(error);
        }
    } else if (S_ISLNK(status.st_mode)) {
        // A link is opened as itself, never followed.
        if (!(in.flags & darwinSymbolicLink)) {
            refuse(ELOOP);
        }
        // The duplicate is a second O_PATH descriptor of the link, with a number of its own to
        // serve as the handle.
        opened = checked(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    } else if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
        refuse(EPERM);
    } else {
        // The node's descriptor is what is opened again: its name may have changed meanwhile.
        opened = checked(::open(procPath(descriptor).c_str(), linuxOpenFlags(in.flags & ~darwinExclusive)));
    }
    // The system never gives the same number to two open descriptors, so each key is unique while
    // its handle lives.
    handles.emplace(static_cast<std::uint64_t>(opened), Handle{node, stream});
    return Response::record(fuse_open_out{static_cast<std::uint64_t>(opened), 0, 0});
}

FUSEPeer::Response Passthrough::release(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_release_in>());
    const auto found = handles.find(in.fh);
    if (found == handles.end() || found->second.node != request.header.nodeid) {
        refuse(EBADF);
    }
    // Taken out of the table first; the number can be given to a new descriptor once it is closed.
    const auto handle = handles.extract(found);
    if (handle.mapped().stream) {
        ::closedir(handle.mapped().stream);
    } else {
        ::close(static_cast<int>(in.fh));
    }
    return Response::reply();
}

FUSEPeer::Response Passthrough::read(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_read_in>());
    const int descriptor = handleOf(in.fh, request.header.nodeid, false);
    // off_t is signed, so an offset of 2^63 or more would turn negative and is refused with
    // EINVAL.
    if (in.offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        refuse(EINVAL);
    }
    // Read straight into the reply's payload: a large read is neither copied nor allocated twice.
    Bytes data(std::min(in.size, largestReply));
    const auto count = checked(::pread(descriptor, data.data(), data.size(), static_cast<off_t>(in.offset)));
    // At end of file the count is short or zero, and the reply is as short.
    data.resize(static_cast<std::size_t>(count));
    return Response::reply(std::move(data));
}

FUSEPeer::Response Passthrough::write(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_write_in>());
    const auto data = required(body.view(in.size));
    const int descriptor = handleOf(in.fh, request.header.nodeid, false);
    if (in.offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        refuse(EINVAL);
    }
    std::size_t written = 0;
    // pwrite may write only part, so the loop goes on from where it stopped until all bytes are
    // written or one call fails. A zero-size write answers 0.
    while (written < data.size()) {
        written += static_cast<std::size_t>(
            checked(::pwrite(descriptor, data.data() + written, data.size() - written, static_cast<off_t>(in.offset + written))));
    }
    return Response::record(fuse_write_out{static_cast<std::uint32_t>(written), 0});
}

FUSEPeer::Response Passthrough::readdir(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_read_in>());
    const std::uint64_t directory = request.header.nodeid;
    // Called only to check the handle; the stream is then taken from the table.
    handleOf(in.fh, directory, true);
    DIR* stream = handles.at(in.fh).stream;
    // Cookies are the stream's own positions: each entry carries where the next one starts.
    if (in.offset == 0) {
        ::rewinddir(stream);
    } else {
        ::seekdir(stream, static_cast<long>(in.offset));
    }
    Bytes payload;
    const std::size_t room = std::min(in.size, largestReply);
    for (;;) {
        errno = 0;
        const dirent* found = ::readdir(stream);
        if (found == nullptr) {
            if (errno != 0) {
                refuse(errno);
            }
            break;
        }
        const std::string name = found->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::uint64_t node = nodeOf(found->d_ino);
        // Each entry carries its own d_off, the position of the next entry. A reply whose last
        // entry carries X brings a later request with offset X, which seekdir resumes at.
        if (!appendDirent(payload, room, node, static_cast<std::uint64_t>(found->d_off), found->d_type, name)) {
            break; // the next call starts again at this entry's offset
        }
        // Recorded so GETATTR can answer for this number without a lookup; the root is always
        // answered directly.
        if (node != 1) {
            listed.insert_or_assign(node, Listed{directory, name});
        }
    }
    return Response::reply(std::move(payload));
}

bool Passthrough::keepsXattrs(std::uint64_t node) const
{
    struct stat status {};
    checked(::fstat(descriptorOf(node), &status));
    // Only regular files and directories keep extended attributes here.
    return S_ISREG(status.st_mode) || S_ISDIR(status.st_mode);
}

std::string Passthrough::xattrPath(std::uint64_t node) const
{
    // Only files and directories: the calls reach the file itself through its descriptor's path,
    // without opening it (which could block or act on anything else, and asks for read rights).
    if (!keepsXattrs(node)) {
        refuse(EPERM);
    }
    return procPath(descriptorOf(node));
}

FUSEPeer::Response Passthrough::listxattr(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_getxattr_in>());
    // Links and special files keep no attributes here: they have none to show, as on a local
    // file system, which `ls -l` asks of every entry.
    if (!keepsXattrs(request.header.nodeid)) {
        // A size of 0 asks only for the length, here 0; any other size gets an empty list.
        return in.size == 0 ? Response::record(fuse_getxattr_out{}) : Response::reply();
    }
    const auto path = xattrPath(request.header.nodeid);
    if (in.size == 0) {
        // listxattr with no buffer returns the length the list needs.
        const auto size = checked(::listxattr(path.c_str(), nullptr, 0));
        return Response::record(fuse_getxattr_out{static_cast<std::uint32_t>(size), 0});
    }
    // A list longer than the buffer makes listxattr fail, and that errno is the refusal.
    return Response::reply(bytesOfText(filled(in.size, [&](char* into, std::size_t count) {
        return ::listxattr(path.c_str(), into, count);
    })));
}

FUSEPeer::Response Passthrough::getxattr(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_getxattr_in>());
    const auto name = required(body.name());
    // Most attributes asked for do not exist (one is asked for before every write): that answer
    // goes without a throw.
    if (!keepsXattrs(request.header.nodeid)) {
        return Response::error(-ENODATA);
    }
    const auto path = xattrPath(request.header.nodeid);
    if (in.size == 0) {
        // A missing attribute comes back as an error reply, not as a refusal.
        const auto size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (size < 0) {
            return Response::error(-errno);
        }
        return Response::record(fuse_getxattr_out{static_cast<std::uint32_t>(size), 0});
    }
    return Response::reply(bytesOfText(filled(in.size, [&](char* into, std::size_t count) {
        return ::getxattr(path.c_str(), name.c_str(), into, count);
    })));
}

FUSEPeer::Response Passthrough::setxattr(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_setxattr_in>());
    const auto name = required(body.name());
    const auto value = required(body.bytes(in.size));
    // An empty name is refused before the attribute path is looked up.
    if (name.empty()) {
        refuse(EINVAL);
    }
    const auto path = xattrPath(request.header.nodeid);
    // The volume deletes an attribute with an all-zero header and no value.
    if (value.empty() && in.flags == 0) {
        checked(::removexattr(path.c_str(), name.c_str()));
        return Response::reply();
    }
    // Each Darwin bit is translated on its own. A nonzero flag with an empty value sets an empty
    // value instead of deleting the attribute.
    int flags = 0;
    if (in.flags & darwinXattrCreate) {
        flags |= XATTR_CREATE;
    }
    if (in.flags & darwinXattrReplace) {
        flags |= XATTR_REPLACE;
    }
    checked(::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), flags));
    return Response::reply();
}

FUSEPeer::Response Passthrough::access(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_access_in>());
    const int descriptor = descriptorOf(request.header.nodeid);
    // Only the read, write and execute bits (4, 2, 1) are kept; a mask of 0 checks only that the
    // node exists.
    checked(::faccessat(descriptor, "", static_cast<int>(in.mask & 07), AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW));
    return Response::reply();
}

FUSEPeer::Response Passthrough::fsync(const Request& request)
{
    BodyReader body(request.body());
    const auto in = required(body.record<fuse_fsync_in>());
    const auto handle = handles.find(in.fh);
    // Directories are flushed through FUSE_FSYNC as well: any handle of this node will do.
    if (handle == handles.end() || handle->second.node != request.header.nodeid) {
        refuse(EBADF);
    }
    // Bit 1 of fsync_flags asks for data only, which fdatasync gives. The handle key is the
    // descriptor, even under a directory stream.
    checked((in.fsync_flags & 1) ? ::fdatasync(static_cast<int>(in.fh)) : ::fsync(static_cast<int>(in.fh)));
    return Response::reply();
}

FUSEPeer::Response Passthrough::statfs(const Request&)
{
    struct statvfs status {};
    // Statistics of the file system holding the served directory. The sizes are narrowed to the 32
    // bits the record holds.
    checked(::fstatvfs(root, &status));
    fuse_kstatfs statistics{};
    statistics.blocks = status.f_blocks;
    statistics.bfree = status.f_bfree;
    statistics.bavail = status.f_bavail;
    statistics.files = status.f_files;
    statistics.ffree = status.f_ffree;
    statistics.bsize = static_cast<std::uint32_t>(status.f_bsize);
    statistics.frsize = static_cast<std::uint32_t>(status.f_frsize);
    statistics.namelen = static_cast<std::uint32_t>(status.f_namemax);
    return Response::record(fuse_statfs_out{statistics});
}

} // namespace CVTestSupport
