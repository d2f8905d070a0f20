#pragma once

#include "tests/support/FUSE/FileSystemDouble.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace CVTestSupport {

// The in-memory file system that the file-system process double serves: directories, regular
// files, symbolic links and special nodes, inode number = node id, root = node 1. It answers
// every request the volume sends as a well-behaved process would: entries counted as lookups in
// a ledger that FORGET pays back, a handle per open, directory offsets as cookies, extended
// attributes, rename with and without an item to replace, and the usual POSIX errors.
//
// Tests that need a malformed or failing answer override one opcode on the peer after `serve`,
// and may call `answer` from their handler to start from what the tree would have said.
class MemoryTree : public FileSystemDouble {
public:
    enum class Kind { directory, file, symlink, special };

    // Lookups handed out on a node (by LOOKUP, CREATE, MKDIR, MKNOD, SYMLINK, LINK) and the
    // lookups FORGET gave back.
    struct Ledger {
        std::int64_t counted = 0;
        std::int64_t forgotten = 0;
        std::int64_t outstanding() const { return counted - forgotten; }
        bool operator==(const Ledger&) const = default;
    };

    // One handle given out by OPEN, OPENDIR or CREATE and not yet released.
    struct Handle {
        std::uint64_t node;
        std::uint32_t flags;
        bool directory;
    };

    MemoryTree();

    // Adds a node under `parent` and returns its node id. `content` is a file's bytes or a link's
    // target. A special node takes its file-type bits from `mode`.
    std::uint64_t add(std::uint64_t parent, const std::string& name, Kind kind, const std::string& content = {},
                      std::uint32_t mode = 0);

    // What INIT answers; the defaults are the oldest protocol the system takes, no flags.
    void setInitReply(InitReply reply);
    void setStatistics(const CVChannel::fuse_kstatfs& statistics);

    // Counts one lookup of `node` handed out by a scripted reply, as the tree counts its own.
    void counted(std::uint64_t node);

    // Lookups handed out on `node` and not yet forgotten.
    std::int64_t lookups(std::uint64_t node) const;
    // Every node ever counted, with its ledger.
    std::map<std::uint64_t, Ledger> ledger() const;
    // Waits until the outstanding lookups of every node equal `expected` (nodes missing from it:
    // none outstanding), at most FUSEPeer's failure timeout; returns the outstanding counts seen
    // last, without the nodes that have none. FORGET has no reply, so a test learns that it
    // arrived only this way.
    std::map<std::uint64_t, std::int64_t> waitForOutstanding(const std::map<std::uint64_t, std::int64_t>& expected) const;
    // FORGETs that gave back more than was counted, or named a node never counted, in words.
    std::vector<std::string> ledgerFaults() const;

    // Whether DESTROY has arrived.
    bool destroyed() const;
    // The name the last FUSE_SETVOLUMENAME gave, if any.
    std::optional<std::string> volumeName() const;

    std::map<std::uint64_t, Handle> openHandles() const;

    CVChannel::fuse_attr attributes(std::uint64_t node) const;
    // The node named `name` in `directory`, if any.
    std::optional<std::uint64_t> child(std::uint64_t directory, const std::string& name) const;
    // The names in `directory`, in order.
    std::vector<std::string> names(std::uint64_t directory) const;
    std::string content(std::uint64_t node) const;
    std::map<std::string, std::string> xattrs(std::uint64_t node) const;
    void setXattr(std::uint64_t node, const std::string& name, const std::string& value);
    void setMode(std::uint64_t node, std::uint32_t mode);

private:
    struct Node {
        Kind kind = Kind::file;
        std::uint32_t mode = 0; // type and permission bits
        std::string content;
        std::map<std::string, std::uint64_t> children;
        std::uint64_t parent = 0; // of a directory
        std::uint32_t links = 1;
        std::map<std::string, std::string> xattrs;
        CVChannel::fuse_attr times{}; // only the time fields are used
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;
        std::uint32_t flags = 0;
    };

    InitReply init() override;
    Response statfs(const Request& request) override;
    Response destroy(const Request& request) override;
    Response lookup(const Request& request) override;
    Response getattr(const Request& request) override;
    Response setattr(const Request& request) override;
    Response readlink(const Request& request) override;
    Response forget(const Request& request) override;
    Response make(const Request& request) override;
    Response link(const Request& request) override;
    Response remove(const Request& request) override;
    Response rename(const Request& request) override;
    Response open(const Request& request) override;
    Response release(const Request& request) override;
    Response read(const Request& request) override;
    Response write(const Request& request) override;
    Response readdir(const Request& request) override;
    Response listxattr(const Request& request) override;
    Response getxattr(const Request& request) override;
    Response setxattr(const Request& request) override;
    Response access(const Request& request) override;
    Response fsync(const Request& request) override;
    Response setVolumeName(const Request& request) override;

    std::uint64_t addLocked(std::uint64_t parent, const std::string& name, Kind kind, std::uint32_t mode,
                            const std::string& content);
    void detachLocked(std::uint64_t directory, const std::string& name);
    bool insideLocked(std::uint64_t node, std::uint64_t directory) const;
    Response entryLocked(std::uint64_t node);
    CVChannel::fuse_attr attributesLocked(std::uint64_t node, const Node& entry) const;
    // The node `node` names; the request is refused with ENOENT when there is none.
    Node& nodeLocked(std::uint64_t node);
    // The same, refused with ENOTDIR when the node is no directory.
    Node& directoryLocked(std::uint64_t node);
    const Handle* handleLocked(std::uint64_t fh, std::uint64_t node, bool directory) const;

    mutable std::mutex mutex;
    mutable std::condition_variable forgotten;
    std::map<std::uint64_t, Node> nodes; // removed nodes stay while lookups or handles name them
    std::map<std::uint64_t, Ledger> ledgers;
    std::vector<std::string> faults;
    std::map<std::uint64_t, Handle> handles;
    std::uint64_t nextNode = 2;
    std::uint64_t nextHandle = 1;
    InitReply initReply;
    CVChannel::fuse_kstatfs statistics{};
    bool destroyReceived = false;
    std::optional<std::string> volume;
};

} // namespace CVTestSupport
