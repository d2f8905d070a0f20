/*
 * Serves FUSE requests from a peer by passing each one to overridable file-system operations, and
 * builds the reply formats that several of those operations share. `serve` installs one handler
 * per listed opcode on the peer. Every request then flows through `answer`, then `guarded` (which
 * a subclass may override to wrap the call, for example with a lock), then `dispatch`, and finally
 * the pure virtual operation for its opcode. A `Refusal` thrown anywhere on that path comes back
 * as an error reply with its code. `appendDirent` and `createdReply` frame the READDIR and CREATE
 * payloads.
 */
#include "tests/support/FUSE/FileSystemDouble.hpp"

#include <cerrno>

namespace CVTestSupport {

using namespace CVChannel;

void FileSystemDouble::serve(FUSEPeer& peer)
{
    // Only these opcodes get a handler, so any other opcode never reaches `dispatch`. Each lambda
    // captures `this`, so it stays valid only while the double is alive.
    for (const std::uint32_t opcode :
         {FUSE_INIT, FUSE_STATFS, FUSE_DESTROY, FUSE_LOOKUP, FUSE_FORGET, FUSE_GETATTR, FUSE_SETATTR, FUSE_READLINK,
          FUSE_SYMLINK, FUSE_MKNOD, FUSE_MKDIR, FUSE_UNLINK, FUSE_RMDIR, FUSE_RENAME, FUSE_LINK, FUSE_OPEN, FUSE_READ,
          FUSE_WRITE, FUSE_RELEASE, FUSE_FSYNC, FUSE_SETXATTR, FUSE_GETXATTR, FUSE_LISTXATTR, FUSE_OPENDIR,
          FUSE_READDIR, FUSE_RELEASEDIR, FUSE_FSYNCDIR, FUSE_ACCESS, FUSE_CREATE, FUSE_SETVOLUMENAME}) {
        peer.setHandler(opcode, [this](const Request& request) { return answer(request); });
    }
}

FUSEPeer::Response FileSystemDouble::answer(const Request& request)
{
    // `required`, `refuse` and the lookup helpers throw from deep inside an operation. Catching
    // here turns that into a reply, and the code is already a negative errno.
    try {
        return guarded(request);
    } catch (const Refusal& refusal) {
        return Response::error(refusal.code);
    }
}

FUSEPeer::Response FileSystemDouble::dispatch(const Request& request)
{
    switch (request.header.opcode) {
    case FUSE_INIT: {
        const InitReply version = init();
        fuse_init_out reply{};
        reply.major = version.major;
        reply.minor = version.minor;
        reply.flags = version.flags;
        // This caps each WRITE at 1 MiB (1048576 bytes).
        reply.max_write = 1u << 20;
        return Response::record(reply);
    }
    case FUSE_STATFS: return statfs(request);
    case FUSE_DESTROY: return destroy(request);
    case FUSE_LOOKUP: return lookup(request);
    case FUSE_FORGET: return forget(request);
    case FUSE_GETATTR: return getattr(request);
    case FUSE_SETATTR: return setattr(request);
    case FUSE_READLINK: return readlink(request);
    case FUSE_CREATE:
    case FUSE_MKDIR:
    case FUSE_MKNOD:
    case FUSE_SYMLINK: return make(request);
    case FUSE_LINK: return link(request);
    case FUSE_UNLINK:
    case FUSE_RMDIR: return remove(request);
    case FUSE_RENAME: return rename(request);
    case FUSE_OPEN:
    case FUSE_OPENDIR: return open(request);
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR: return release(request);
    case FUSE_READ: return read(request);
    case FUSE_WRITE: return write(request);
    case FUSE_READDIR: return readdir(request);
    case FUSE_LISTXATTR: return listxattr(request);
    case FUSE_GETXATTR: return getxattr(request);
    case FUSE_SETXATTR: return setxattr(request);
    case FUSE_ACCESS: return access(request);
    case FUSE_FSYNC:
    case FUSE_FSYNCDIR: return fsync(request);
    case FUSE_SETVOLUMENAME: return setVolumeName(request);
    // Reached by any opcode not matched above, including one `dispatch` gets directly rather than
    // through `serve`.
    default: return Response::error(-ENOSYS);
    }
}

bool FileSystemDouble::appendDirent(Bytes& payload, std::size_t room, std::uint64_t node, std::uint64_t cookie,
                                    std::uint32_t type, const std::string& name)
{
    // Each entry is padded to a multiple of eight bytes.
    const std::size_t length = (sizeof(fuse_dirent) + name.size() + 7) & ~std::size_t{7};
    // `room` is the size the request asked for. The whole padded entry must fit, so with a 24-byte
    // header a 3-byte name needs (24 + 3 + 7) & ~7 = 32 bytes.
    if (payload.size() + length > room) {
        return false;
    }
    // Only the fixed header is serialised here; the name follows it as separate bytes.
    const fuse_dirent record{node, cookie, static_cast<std::uint32_t>(name.size()), type};
    const Bytes header = bytesOf(record);
    payload.insert(payload.end(), header.begin(), header.end());
    const Bytes text = bytesOfText(name);
    payload.insert(payload.end(), text.begin(), text.end());
    // This adds the padding as zero bytes, 32 - 24 - 3 = 5 in the example above.
    payload.resize(payload.size() + length - sizeof(fuse_dirent) - name.size());
    return true;
}

FUSEPeer::Response FileSystemDouble::createdReply(const Response& entry, std::uint64_t fh)
{
    // `entry` must carry a payload, such as the entry record a LOOKUP-style reply holds.
    Bytes payload = *entry.payload;
    // The open flags and the padding are zero, and the handle is appended right after the entry.
    const Bytes open = bytesOf(fuse_open_out{fh, 0, 0});
    payload.insert(payload.end(), open.begin(), open.end());
    return Response::reply(std::move(payload));
}

} // namespace CVTestSupport
