#pragma once

// The framing records of the FUSE wire protocol (7.19 with the macOS layouts): host byte order
// (little-endian on every machine the system runs on), fixed C layouts, records laid end to end
// without padding between them.

#include <cstddef>
#include <cstdint>

namespace CVChannel {

// The operation code of a request. Only the codes this system sends are named.
enum fuse_opcode : std::uint32_t {
    FUSE_LOOKUP = 1,
    FUSE_FORGET = 2,
    FUSE_GETATTR = 3,
    FUSE_SETATTR = 4,
    FUSE_READLINK = 5,
    FUSE_SYMLINK = 6,
    FUSE_MKNOD = 8,
    FUSE_MKDIR = 9,
    FUSE_UNLINK = 10,
    FUSE_RMDIR = 11,
    FUSE_RENAME = 12,
    FUSE_LINK = 13,
    FUSE_OPEN = 14,
    FUSE_READ = 15,
    FUSE_WRITE = 16,
    FUSE_STATFS = 17,
    FUSE_RELEASE = 18,
    FUSE_FSYNC = 20,
    FUSE_SETXATTR = 21,
    FUSE_GETXATTR = 22,
    FUSE_LISTXATTR = 23,
    FUSE_INIT = 26,
    FUSE_OPENDIR = 27,
    FUSE_READDIR = 28,
    FUSE_RELEASEDIR = 29,
    FUSE_FSYNCDIR = 30,
    FUSE_ACCESS = 34,
    FUSE_CREATE = 35,
    FUSE_DESTROY = 38,
    FUSE_SETVOLUMENAME = 61,
};

// The code of an unsolicited notification (carried in the reply header's error field when the
// unique is 0). None is interpreted here.
using fuse_notify_code = std::uint32_t;

// At the start of every request.
struct fuse_in_header {
    std::uint32_t len;     // the whole message: 40 + body bytes
    std::uint32_t opcode;  // fuse_opcode
    std::uint64_t unique;  // never 0
    std::uint64_t nodeid;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t pid;
    std::uint32_t padding;
};

// At the start of every message from the file-system process.
struct fuse_out_header {
    std::uint32_t len;    // the whole message: 16 + payload bytes
    std::int32_t error;   // reply: 0 or a negated POSIX code; notification: the code
    std::uint64_t unique; // the request answered; 0 for a notification
};

static_assert(sizeof(fuse_in_header) == 40);
static_assert(offsetof(fuse_in_header, len) == 0);
static_assert(offsetof(fuse_in_header, opcode) == 4);
static_assert(offsetof(fuse_in_header, unique) == 8);
static_assert(offsetof(fuse_in_header, nodeid) == 16);
static_assert(offsetof(fuse_in_header, uid) == 24);
static_assert(offsetof(fuse_in_header, gid) == 28);
static_assert(offsetof(fuse_in_header, pid) == 32);
static_assert(offsetof(fuse_in_header, padding) == 36);

static_assert(sizeof(fuse_out_header) == 16);
static_assert(offsetof(fuse_out_header, len) == 0);
static_assert(offsetof(fuse_out_header, error) == 4);
static_assert(offsetof(fuse_out_header, unique) == 8);

} // namespace CVChannel
