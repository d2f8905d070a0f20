#pragma once

#include "tests/support/FUSE/FileSystemDouble.hpp"

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <optional>
#include <string>

namespace CVTestSupport {

// A file-system process that serves a real directory: every request the volume sends is done on
// the files below it with *at() calls relative to descriptors, never with paths made from the
// request. Node id = inode number, except that the root is node 1: the root's real inode number
// and 1 trade places, so that both rules hold and no two files share a node. Entries on another
// file system than the root's are refused (EXDEV), since their inode numbers could collide.
// Handles are the open descriptors themselves; errors are the real errno.
//
// Names containing '/', and "." or ".." where they would name something else than an entry of
// the directory (".." of the root above all), are refused before any call is made, and so are
// device nodes: neither a name nor a device can reach outside the served directory.
class Passthrough : public FileSystemDouble {
public:
    // Opens `directory`; throws std::system_error when it cannot.
    explicit Passthrough(const std::filesystem::path& directory, std::uint32_t initFlags = 0);
    ~Passthrough() override;

    // The node id of a file below the directory, as requests name it.
    std::uint64_t nodeOfInode(std::uint64_t inode) const;
    // Nodes looked up and not yet forgotten (the root not counted), and handles not yet released.
    std::size_t knownNodes() const;
    std::size_t openHandles() const;
    // Whether DESTROY has arrived.
    bool destroyed() const;
    // The name the last FUSE_SETVOLUMENAME gave, if any; the directory keeps its own.
    std::optional<std::string> volumeName() const;

private:
    // A looked-up node: an O_PATH descriptor that pins the inode, and the lookups handed out.
    struct Node {
        int descriptor;
        std::uint64_t lookups;
    };
    // An open: the descriptor (also the handle), its node, and a directory's stream.
    struct Handle {
        std::uint64_t node;
        DIR* stream; // a directory's only; owns the descriptor then
    };
    // An entry that READDIR named, so that a GETATTR by its number can find it again.
    struct Listed {
        std::uint64_t directory;
        std::string name;
    };

    // Takes the lock a request of its opcode needs around the dispatch.
    Response guarded(const Request& request) override;
    // Whether a request of `opcode` leaves the tables as they are, so may run beside others.
    static bool changesNothing(std::uint32_t opcode);
    InitReply init() override;
    Response statfs(const Request& request) override;
    Response destroy(const Request& request) override;
    Response lookup(const Request& request) override;
    Response forget(const Request& request) override;
    Response getattr(const Request& request) override;
    Response setattr(const Request& request) override;
    Response readlink(const Request& request) override;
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

    // The O_PATH descriptor of a node looked up (or the root); ENOENT for any other node.
    int descriptorOf(std::uint64_t node) const;
    // The descriptor of a handle given out for `node` (EBADF for any other) that is a directory's
    // stream or not, as `directory` asks (ENOTDIR, EISDIR).
    int handleOf(std::uint64_t fh, std::uint64_t node, bool directory) const;
    // Looks `name` up in `directory` and counts one lookup of what it finds.
    Response entry(std::uint64_t directory, const std::string& name);
    // The attributes of what `descriptor` (O_PATH) names.
    CVChannel::fuse_attr attributesOf(int descriptor) const;
    // Whether a node has extended attributes of its own: files and directories do, others none.
    bool keepsXattrs(std::uint64_t node) const;
    // The path through which the extended attributes of a node are read and written.
    std::string xattrPath(std::uint64_t node) const;
    // Refuses a name that is not an entry of `directory`; `lookingUp` lets ".." below the root.
    void checkName(const std::string& name, std::uint64_t directory, bool lookingUp = false) const;
    std::uint64_t nodeOf(std::uint64_t inode) const;

    // Requests that change the tables run alone; those that only read them run side by side.
    mutable std::shared_mutex mutex;
    int root = -1;
    std::uint64_t rootInode = 0;
    std::uint64_t rootDevice = 0;
    std::uint32_t initFlags;
    std::map<std::uint64_t, Node> nodes;
    std::map<std::uint64_t, Handle> handles;
    std::map<std::uint64_t, Listed> listed;
    std::optional<std::string> volume;
    bool destroyReceived = false;
};

} // namespace CVTestSupport
