#pragma once

#include "tests/support/FUSE/FUSEPeer.hpp"

#include <cerrno>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace CVTestSupport {

// Darwin values of the flags that travel in the requests.
inline constexpr std::uint32_t darwinAccessModes = 0x3;
inline constexpr std::uint32_t darwinTruncate = 0x400;
inline constexpr std::uint32_t darwinExclusive = 0x800;
inline constexpr std::uint32_t darwinRenameSwap = 2;
inline constexpr std::uint32_t darwinRenameExclusive = 4;
inline constexpr std::uint32_t darwinXattrCreate = 2;
inline constexpr std::uint32_t darwinXattrReplace = 4;

// File-type bits of a mode.
inline constexpr std::uint32_t typeMask = 0170000;
inline constexpr std::uint32_t directoryType = 0040000;
inline constexpr std::uint32_t fileType = 0100000;
inline constexpr std::uint32_t symlinkType = 0120000;

// SETATTR valid bits.
inline constexpr std::uint32_t validMode = 1u << 0;
inline constexpr std::uint32_t validUid = 1u << 1;
inline constexpr std::uint32_t validGid = 1u << 2;
inline constexpr std::uint32_t validSize = 1u << 3;
inline constexpr std::uint32_t validAtime = 1u << 4;
inline constexpr std::uint32_t validMtime = 1u << 5;
inline constexpr std::uint32_t validHandle = 1u << 6;
inline constexpr std::uint32_t validCrtime = 1u << 28;
inline constexpr std::uint32_t validChgtime = 1u << 29;
inline constexpr std::uint32_t validFlags = 1u << 31;

// Thrown by a handler that refuses a request; `answer` turns it into the error reply.
struct Refusal {
    int code; // a negative errno
};

[[noreturn]] inline void refuse(int errnoValue) { throw Refusal{-errnoValue}; }

// What a request cannot do without: a request that lacks it is malformed.
template <class T>
T required(std::optional<T> value)
{
    if (!value) {
        refuse(EINVAL);
    }
    return std::move(*value);
}

// What the file-system doubles share: the opcodes they serve, the switch that hands each request
// to its operation, and the framing of the replies that several operations build alike. A
// double supplies the operations; a refusal thrown by one becomes its error reply.
class FileSystemDouble {
public:
    using Request = FUSEPeer::ReceivedRequest;
    using Response = FUSEPeer::Response;

    // What INIT answers.
    struct InitReply {
        std::uint32_t major = 7;
        std::uint32_t minor = 19;
        std::uint32_t flags = 0;
    };

    FileSystemDouble() = default;
    virtual ~FileSystemDouble() = default;
    FileSystemDouble(const FileSystemDouble&) = delete;
    FileSystemDouble& operator=(const FileSystemDouble&) = delete;

    // Installs the handlers on `peer`; the double must outlive the peer's serving.
    void serve(FUSEPeer& peer);
    // What the double answers to `request`, with its effects; what `serve` installs per opcode.
    Response answer(const Request& request);

protected:
    // Runs `dispatch` as the double's locking asks.
    virtual Response guarded(const Request& request) { return dispatch(request); }
    // Hands `request` to the operation for its opcode; ENOSYS for any other.
    Response dispatch(const Request& request);

    // Appends one READDIR entry to `payload` unless it would grow past `room`; false then.
    static bool appendDirent(Bytes& payload, std::size_t room, std::uint64_t node, std::uint64_t cookie,
                             std::uint32_t type, const std::string& name);
    // CREATE's reply: the entry `entry` answered, then the open of handle `fh`.
    static Response createdReply(const Response& entry, std::uint64_t fh);

    virtual InitReply init() = 0;
    virtual Response statfs(const Request& request) = 0;
    virtual Response destroy(const Request& request) = 0;
    virtual Response lookup(const Request& request) = 0;
    virtual Response forget(const Request& request) = 0;
    virtual Response getattr(const Request& request) = 0;
    virtual Response setattr(const Request& request) = 0;
    virtual Response readlink(const Request& request) = 0;
    // CREATE, MKDIR, MKNOD and SYMLINK.
    virtual Response make(const Request& request) = 0;
    virtual Response link(const Request& request) = 0;
    // UNLINK and RMDIR.
    virtual Response remove(const Request& request) = 0;
    virtual Response rename(const Request& request) = 0;
    // OPEN and OPENDIR.
    virtual Response open(const Request& request) = 0;
    // RELEASE and RELEASEDIR.
    virtual Response release(const Request& request) = 0;
    virtual Response read(const Request& request) = 0;
    virtual Response write(const Request& request) = 0;
    virtual Response readdir(const Request& request) = 0;
    virtual Response listxattr(const Request& request) = 0;
    virtual Response getxattr(const Request& request) = 0;
    virtual Response setxattr(const Request& request) = 0;
    virtual Response access(const Request& request) = 0;
    // FSYNC and FSYNCDIR.
    virtual Response fsync(const Request& request) = 0;
    virtual Response setVolumeName(const Request& request) = 0;
};

} // namespace CVTestSupport
