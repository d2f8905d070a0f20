#pragma once

#include "Platform/FSKit/FSItem.hpp"
#include "Platform/FSKit/FSOptions.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace FSKit {

// The kernel's node ids of a mount and the items behind them. Node 1 is the root item; every other
// id stands for an item the host core handed out, for as long as the kernel holds lookups of it.
// Also counts the kernel's opens of each node per mode, so that a release closes the item keeping
// the modes other opens still use, keeps the mode, group and inode number the kernel was last given
// for each node, and the names it was given each node under: the kernel's requests to remove or
// rename a name do not say which node it stands for.
class KernelMountNodes {
public:
    using NodeID = std::uint64_t;
    static constexpr NodeID rootNode = 1;

    // A node's mode, group and inode number as the kernel was last given them.
    struct Shown {
        mode_t mode = 0;
        gid_t group = 0;
        ino_t inode = 0;
    };

    explicit KernelMountNodes(std::shared_ptr<FSItem> root);

    // The node of an item handed to the kernel, which holds one more lookup of it from now on.
    NodeID enter(const std::shared_ptr<FSItem>& item);
    // The item of a node the kernel knows; null for an id it was never given or has forgotten.
    std::shared_ptr<FSItem> item(NodeID node) const;
    // The kernel lets go of `count` lookups; gives the item whose lookups they were (null for an
    // unknown node or more than it holds). A node without lookups or opens is gone; the root stays.
    // (The kernel may forget a node before it releases the node's last open.)
    std::shared_ptr<FSItem> forget(NodeID node, std::uint64_t count);

    // An open of the node in `modes`.
    void opened(NodeID node, FSVolumeOpenModes modes);
    // The end of an open in `modes`: the modes that other opens of the node still hold.
    FSVolumeOpenModes closed(NodeID node, FSVolumeOpenModes modes);

    // The kernel is given these attributes of the node (an unknown node is left alone).
    void shown(NodeID node, Shown attributes);
    // What the kernel was last given of the node, which its permission checks go by; mode 0 for a
    // node never shown or unknown.
    Shown lastShown(NodeID node) const;

    // The kernel was given `node` under `name` in `parent`; the name no longer stands for the
    // node it stood for before.
    void named(NodeID parent, const std::string& name, NodeID node);
    // The name stands for nothing any more: removed, or looked up and not found.
    void unnamed(NodeID parent, const std::string& name);
    // The node under `name` in `parent` now stands under `newName` in `newParent`, in place of
    // what stood there.
    void renamed(NodeID parent, const std::string& name, NodeID newParent, const std::string& newName);
    // The node last given under `name` in `parent`, while it lives.
    std::optional<NodeID> nodeNamed(NodeID parent, const std::string& name) const;
    // The directory the kernel was last given `node` in: the root for the root, nothing for a node
    // it knows under no name.
    std::optional<NodeID> parentOf(NodeID node) const;

private:
    struct Name {
        NodeID parent = 0;
        std::string text;
        bool operator==(const Name&) const = default;
    };
    struct NameHash {
        std::size_t operator()(const Name& name) const noexcept;
    };

    struct Node {
        std::shared_ptr<FSItem> item;
        Shown shown;
        std::vector<Name> names; // those of `names_` that stand for this node
        std::uint64_t lookups = 0;
        std::uint64_t readers = 0;
        std::uint64_t writers = 0;
    };

    void dropIfUnused(std::unordered_map<NodeID, Node>::iterator node);
    void nameLocked(const Name& name, NodeID node);
    void unnameLocked(const Name& name);

    mutable std::mutex mutex_;
    NodeID nextNode_ = rootNode + 1;
    std::unordered_map<NodeID, Node> nodes_;
    std::unordered_map<const FSItem*, NodeID> nodeOfItem_;
    std::unordered_map<Name, NodeID, NameHash> names_;
};

} // namespace FSKit
