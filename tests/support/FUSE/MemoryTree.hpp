#pragma once

#include "tests/support/FUSE/FUSEPeer.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace CVTestSupport {

// The in-memory file system that the file-system process double serves: directories, regular
// files and symbolic links, inode number = node id, root = node 1. It answers INIT, STATFS,
// GETATTR, LOOKUP, READLINK and DESTROY, and keeps the lookup ledger that FORGET pays back, so
// that a test can see how many lookups the system still holds on each node.
class MemoryTree {
public:
    enum class Kind { directory, file, symlink };

    // What INIT answers; the defaults are the oldest protocol the system takes, no flags.
    struct InitReply {
        std::uint32_t major = 7;
        std::uint32_t minor = 19;
        std::uint32_t flags = 0;
    };

    MemoryTree();

    // Adds a node under `parent` and returns its node id. `content` is a file's bytes or a link's
    // target.
    std::uint64_t add(std::uint64_t parent, const std::string& name, Kind kind, const std::string& content = {});

    void setInitReply(InitReply reply);
    void setStatistics(const CVChannel::fuse_kstatfs& statistics);

    // Installs the handlers on `peer`; the tree must outlive the peer's serving.
    void serve(FUSEPeer& peer);

    // Lookups handed out on `node` and not yet forgotten.
    std::int64_t lookups(std::uint64_t node) const;
    // Whether DESTROY has arrived.
    bool destroyed() const;

    CVChannel::fuse_attr attributes(std::uint64_t node) const;

private:
    struct Node {
        Kind kind;
        std::string content;
        std::map<std::string, std::uint64_t> children;
        std::int64_t lookups = 0;
    };

    FUSEPeer::Response lookup(const FUSEPeer::ReceivedRequest& request);
    FUSEPeer::Response getattr(const FUSEPeer::ReceivedRequest& request);
    FUSEPeer::Response readlink(const FUSEPeer::ReceivedRequest& request);
    FUSEPeer::Response forget(const FUSEPeer::ReceivedRequest& request);
    CVChannel::fuse_attr attributesLocked(std::uint64_t node, const Node& entry) const;

    mutable std::mutex mutex;
    std::map<std::uint64_t, Node> nodes;
    std::uint64_t nextNode = 2;
    InitReply initReply;
    CVChannel::fuse_kstatfs statistics{};
    bool destroyReceived = false;
};

} // namespace CVTestSupport
