/*
 * Defines the fixed records that follow the request header and the reply header, one layout for
 * each operation. They are plain trivially copyable structs, so managed parts can write them and
 * consume calls can copy them out of message bytes with memcpy. Explicit padding, dummy and unused
 * fields fill every gap, so the compiler adds no padding of its own. The static_asserts at the end
 * fix every size and offset, so a changed layout fails to compile instead of shifting bytes on the
 * wire. Every record's size is a multiple of 8.
 */
#pragma once

// The per-operation records of the FUSE wire protocol (7.19 with the macOS layouts: creation
// time and BSD flags in the attribute record, backup/change/creation times in SETATTR, a
// position in the extended-attribute requests, flags in RENAME). Host byte order, fixed C
// layouts; every size and offset is checked below.

#include <cstddef>
#include <cstdint>

namespace CVChannel {

// 104 bytes: three uint64 fields at 0–23, four int64 times at 24–55, four int32 fields at 56–71
// and eight uint32 fields at 72–103.
struct fuse_attr {
    std::uint64_t ino;
    std::uint64_t size;
    std::uint64_t blocks;
    std::int64_t atime;
    std::int64_t mtime;
    std::int64_t ctime;
    std::int64_t crtime;
    std::int32_t atimensec;
    std::int32_t mtimensec;
    std::int32_t ctimensec;
    std::int32_t crtimensec;
    std::uint32_t mode;
    std::uint32_t nlink;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t rdev;
    std::uint32_t flags;
    std::uint32_t blksize;
    // Brings the count of 32-bit fields to eight, so the size stays at 104 and the record can be
    // embedded after 8-byte fields.
    std::uint32_t padding;
};

struct fuse_init_in {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t max_readahead;
    std::uint32_t flags;
};

// The two 16-bit fields share one 4-byte slot at offsets 16 and 18, which puts max_write at 20 and
// gives a size of 24.
struct fuse_init_out {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t max_readahead;
    std::uint32_t flags;
    std::uint16_t max_background;
    std::uint16_t congestion_threshold;
    std::uint32_t max_write;
};

// Five uint64 fields take 40 bytes, four uint32 fields take 40–55, and spare adds 6 × 4 = 24 bytes
// at 56, for 80 in all.
struct fuse_kstatfs {
    std::uint64_t blocks;
    std::uint64_t bfree;
    std::uint64_t bavail;
    std::uint64_t files;
    std::uint64_t ffree;
    std::uint32_t bsize;
    std::uint32_t namelen;
    std::uint32_t frsize;
    std::uint32_t padding;
    std::uint32_t spare[6];
};

// A wrapper with st at offset 0, so its size equals fuse_kstatfs's 80 bytes.
struct fuse_statfs_out {
    fuse_kstatfs st;
};

struct fuse_fsync_in {
    std::uint64_t fh;
    std::uint32_t fsync_flags;
    std::uint32_t padding;
};

struct fuse_getattr_in {
    std::uint32_t getattr_flags;
    // Fills bytes 4–7 so that fh falls at offset 8.
    std::uint32_t dummy;
    std::uint64_t fh;
};

// 8 + 4 + 4 = 16 bytes come before attr, and 16 + 104 = 120.
struct fuse_attr_out {
    std::uint64_t attr_valid;
    std::uint32_t attr_valid_nsec;
    std::uint32_t dummy;
    fuse_attr attr;
};

// 128 bytes: four uint64 fields at 0–31, two int64 times at 32 and 40, unused2 at 48, two int32
// fields at 56 and 60, six uint32 fields at 64–87, three int64 times at 88–111 and four 32-bit
// fields at 112–127.
struct fuse_setattr_in {
    std::uint32_t valid;
    std::uint32_t padding;
    std::uint64_t fh;
    std::uint64_t size;
    std::uint64_t lock_owner;
    std::int64_t atime;
    std::int64_t mtime;
    // The unused fields hold their slots so the later fields keep their offsets; built through a
    // managed part, they stay zero unless an initializer sets them.
    std::uint64_t unused2;
    std::int32_t atimensec;
    std::int32_t mtimensec;
    std::uint32_t unused3;
    std::uint32_t mode;
    std::uint32_t unused4;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t unused5;
    std::int64_t bkuptime;
    std::int64_t chgtime;
    std::int64_t crtime;
    std::int32_t bkuptimensec;
    std::int32_t chgtimensec;
    std::int32_t crtimensec;
    std::uint32_t flags;
};

// Four uint64 fields (32 bytes) and two uint32 fields (8 bytes) put attr at 40, and 40 + 104 =
// 144.
struct fuse_entry_out {
    std::uint64_t nodeid;
    std::uint64_t generation;
    std::uint64_t entry_valid;
    std::uint64_t attr_valid;
    std::uint32_t entry_valid_nsec;
    std::uint32_t attr_valid_nsec;
    fuse_attr attr;
};

struct fuse_forget_in {
    std::uint64_t nlookup;
};

struct fuse_mkdir_in {
    std::uint32_t mode;
    std::uint32_t umask;
};

struct fuse_create_in {
    std::uint32_t flags;
    std::uint32_t mode;
    std::uint32_t umask;
    std::uint32_t padding;
};

struct fuse_mknod_in {
    std::uint32_t mode;
    std::uint32_t rdev;
    std::uint32_t umask;
    std::uint32_t padding;
};

struct fuse_link_in {
    std::uint64_t oldnodeid;
};

struct fuse_rename_in {
    std::uint64_t newdir;
    std::uint32_t flags;
    // Pads the record from 12 to 16 bytes.
    std::uint32_t padding;
};

struct fuse_open_in {
    std::uint32_t flags;
    std::uint32_t unused;
};

struct fuse_open_out {
    std::uint64_t fh;
    std::uint32_t open_flags;
    std::uint32_t padding;
};

// Two 32-bit fields between the 64-bit ones put lock_owner at 16, for 24 bytes in all.
struct fuse_release_in {
    std::uint64_t fh;
    std::uint32_t flags;
    std::uint32_t release_flags;
    std::uint64_t lock_owner;
};

// 40 bytes: fh at 0, offset at 8, size and read_flags at 16 and 20, lock_owner at 24, flags and
// padding at 32 and 36.
struct fuse_read_in {
    std::uint64_t fh;
    std::uint64_t offset;
    std::uint32_t size;
    std::uint32_t read_flags;
    std::uint64_t lock_owner;
    std::uint32_t flags;
    std::uint32_t padding;
};

// Laid out field for field like fuse_read_in; the asserts check write_flags at 20, flags at 32 and
// the size of 40.
struct fuse_write_in {
    std::uint64_t fh;
    std::uint64_t offset;
    std::uint32_t size;
    std::uint32_t write_flags;
    std::uint64_t lock_owner;
    std::uint32_t flags;
    std::uint32_t padding;
};

struct fuse_write_out {
    std::uint32_t size;
    std::uint32_t padding;
};

// One READDIR record: this header, then `namelen` name bytes (no terminator), then zero bytes up
// to the next multiple of 8.
struct fuse_dirent {
    std::uint64_t ino;
    std::uint64_t off;
    // Example: namelen 5 gives 24 + 5 = 29 bytes, which are padded to 32, so the next record
    // starts 32 bytes after this one.
    std::uint32_t namelen;
    std::uint32_t type;
};

// Four uint32 fields with position at 8, between the two padding fields.
struct fuse_getxattr_in {
    std::uint32_t size;
    std::uint32_t padding;
    std::uint32_t position;
    std::uint32_t padding2;
};

struct fuse_getxattr_out {
    std::uint32_t size;
    std::uint32_t padding;
};

// Like fuse_getxattr_in, position is at 8, but flags takes bytes 4–7.
struct fuse_setxattr_in {
    std::uint32_t size;
    std::uint32_t flags;
    std::uint32_t position;
    std::uint32_t padding;
};

struct fuse_access_in {
    std::uint32_t mask;
    std::uint32_t padding;
};

// Each assert stops compilation when a size or offset changes, for example when a field's type is
// widened or the fields are reordered.
static_assert(sizeof(fuse_attr) == 104);
static_assert(offsetof(fuse_attr, size) == 8);
static_assert(offsetof(fuse_attr, blocks) == 16);
static_assert(offsetof(fuse_attr, atime) == 24);
static_assert(offsetof(fuse_attr, mtime) == 32);
static_assert(offsetof(fuse_attr, ctime) == 40);
static_assert(offsetof(fuse_attr, crtime) == 48);
static_assert(offsetof(fuse_attr, atimensec) == 56);
static_assert(offsetof(fuse_attr, mtimensec) == 60);
static_assert(offsetof(fuse_attr, ctimensec) == 64);
static_assert(offsetof(fuse_attr, crtimensec) == 68);
static_assert(offsetof(fuse_attr, mode) == 72);
static_assert(offsetof(fuse_attr, nlink) == 76);
static_assert(offsetof(fuse_attr, uid) == 80);
static_assert(offsetof(fuse_attr, gid) == 84);
static_assert(offsetof(fuse_attr, rdev) == 88);
static_assert(offsetof(fuse_attr, flags) == 92);
static_assert(offsetof(fuse_attr, blksize) == 96);
static_assert(offsetof(fuse_attr, padding) == 100);

static_assert(sizeof(fuse_init_in) == 16);
static_assert(offsetof(fuse_init_in, flags) == 12);
static_assert(sizeof(fuse_init_out) == 24);
static_assert(offsetof(fuse_init_out, max_background) == 16);
static_assert(offsetof(fuse_init_out, congestion_threshold) == 18);
static_assert(offsetof(fuse_init_out, max_write) == 20);

static_assert(sizeof(fuse_kstatfs) == 80);
static_assert(offsetof(fuse_kstatfs, bsize) == 40);
static_assert(offsetof(fuse_kstatfs, namelen) == 44);
static_assert(offsetof(fuse_kstatfs, frsize) == 48);
static_assert(offsetof(fuse_kstatfs, padding) == 52);
static_assert(offsetof(fuse_kstatfs, spare) == 56);
static_assert(sizeof(fuse_statfs_out) == 80);

static_assert(sizeof(fuse_fsync_in) == 16);
static_assert(offsetof(fuse_fsync_in, fsync_flags) == 8);

static_assert(sizeof(fuse_getattr_in) == 16);
static_assert(offsetof(fuse_getattr_in, fh) == 8);
static_assert(sizeof(fuse_attr_out) == 120);
static_assert(offsetof(fuse_attr_out, attr_valid_nsec) == 8);
static_assert(offsetof(fuse_attr_out, attr) == 16);

// Fixes every field of the largest request record, since each of its unused fields is there to
// keep a later offset in place.
static_assert(sizeof(fuse_setattr_in) == 128);
static_assert(offsetof(fuse_setattr_in, padding) == 4);
static_assert(offsetof(fuse_setattr_in, fh) == 8);
static_assert(offsetof(fuse_setattr_in, size) == 16);
static_assert(offsetof(fuse_setattr_in, lock_owner) == 24);
static_assert(offsetof(fuse_setattr_in, atime) == 32);
static_assert(offsetof(fuse_setattr_in, mtime) == 40);
static_assert(offsetof(fuse_setattr_in, unused2) == 48);
static_assert(offsetof(fuse_setattr_in, atimensec) == 56);
static_assert(offsetof(fuse_setattr_in, mtimensec) == 60);
static_assert(offsetof(fuse_setattr_in, unused3) == 64);
static_assert(offsetof(fuse_setattr_in, mode) == 68);
static_assert(offsetof(fuse_setattr_in, unused4) == 72);
static_assert(offsetof(fuse_setattr_in, uid) == 76);
static_assert(offsetof(fuse_setattr_in, gid) == 80);
static_assert(offsetof(fuse_setattr_in, unused5) == 84);
static_assert(offsetof(fuse_setattr_in, bkuptime) == 88);
static_assert(offsetof(fuse_setattr_in, chgtime) == 96);
static_assert(offsetof(fuse_setattr_in, crtime) == 104);
static_assert(offsetof(fuse_setattr_in, bkuptimensec) == 112);
static_assert(offsetof(fuse_setattr_in, chgtimensec) == 116);
static_assert(offsetof(fuse_setattr_in, crtimensec) == 120);
static_assert(offsetof(fuse_setattr_in, flags) == 124);

// Pins attr at 40 in the reply record, 24 bytes further in than in fuse_attr_out.
static_assert(sizeof(fuse_entry_out) == 144);
static_assert(offsetof(fuse_entry_out, generation) == 8);
static_assert(offsetof(fuse_entry_out, entry_valid) == 16);
static_assert(offsetof(fuse_entry_out, attr_valid) == 24);
static_assert(offsetof(fuse_entry_out, entry_valid_nsec) == 32);
static_assert(offsetof(fuse_entry_out, attr_valid_nsec) == 36);
static_assert(offsetof(fuse_entry_out, attr) == 40);

static_assert(sizeof(fuse_forget_in) == 8);
static_assert(sizeof(fuse_mkdir_in) == 8);
static_assert(offsetof(fuse_mkdir_in, umask) == 4);
static_assert(sizeof(fuse_create_in) == 16);
static_assert(offsetof(fuse_create_in, mode) == 4);
static_assert(offsetof(fuse_create_in, umask) == 8);
static_assert(sizeof(fuse_mknod_in) == 16);
static_assert(offsetof(fuse_mknod_in, rdev) == 4);
static_assert(offsetof(fuse_mknod_in, umask) == 8);
static_assert(sizeof(fuse_link_in) == 8);
static_assert(sizeof(fuse_rename_in) == 16);
static_assert(offsetof(fuse_rename_in, flags) == 8);
static_assert(offsetof(fuse_rename_in, padding) == 12);

static_assert(sizeof(fuse_open_in) == 8);
static_assert(sizeof(fuse_open_out) == 16);
static_assert(offsetof(fuse_open_out, open_flags) == 8);
static_assert(sizeof(fuse_release_in) == 24);
static_assert(offsetof(fuse_release_in, flags) == 8);
static_assert(offsetof(fuse_release_in, release_flags) == 12);
static_assert(offsetof(fuse_release_in, lock_owner) == 16);

static_assert(sizeof(fuse_read_in) == 40);
static_assert(offsetof(fuse_read_in, offset) == 8);
static_assert(offsetof(fuse_read_in, size) == 16);
static_assert(offsetof(fuse_read_in, read_flags) == 20);
static_assert(offsetof(fuse_read_in, lock_owner) == 24);
static_assert(offsetof(fuse_read_in, flags) == 32);
static_assert(offsetof(fuse_read_in, padding) == 36);
static_assert(sizeof(fuse_write_in) == 40);
static_assert(offsetof(fuse_write_in, write_flags) == 20);
static_assert(offsetof(fuse_write_in, flags) == 32);
static_assert(sizeof(fuse_write_out) == 8);

// Only the 24-byte header is fixed here; the name and its padding follow it in the reply bytes.
static_assert(sizeof(fuse_dirent) == 24);
static_assert(offsetof(fuse_dirent, off) == 8);
static_assert(offsetof(fuse_dirent, namelen) == 16);
static_assert(offsetof(fuse_dirent, type) == 20);

static_assert(sizeof(fuse_getxattr_in) == 16);
static_assert(offsetof(fuse_getxattr_in, position) == 8);
static_assert(sizeof(fuse_getxattr_out) == 8);
static_assert(sizeof(fuse_setxattr_in) == 16);
static_assert(offsetof(fuse_setxattr_in, flags) == 4);
static_assert(offsetof(fuse_setxattr_in, position) == 8);
static_assert(sizeof(fuse_access_in) == 8);

} // namespace CVChannel
