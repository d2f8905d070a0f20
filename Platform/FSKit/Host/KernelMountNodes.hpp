#pragma once

#include "Platform/FSKit/FSItem.hpp"
#include "Platform/FSKit/FSOptions.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace FSKit {

// The kernel's node ids of a mount and the items behind them. Node 1 is the root item; every other
// id stands for an item the host core handed out, for as long as the kernel holds lookups of it.
// Also counts the kernel's opens of each node per mode, so that a release closes the item keeping
// the modes other opens still use.
class KernelMountNodes {
public:
    using NodeID = std::uint64_t;
    static constexpr NodeID rootNode = 1;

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

private:
    struct Node {
        std::shared_ptr<FSItem> item;
        std::uint64_t lookups = 0;
        std::uint64_t readers = 0;
        std::uint64_t writers = 0;
    };

    void dropIfUnused(std::unordered_map<NodeID, Node>::iterator node);

    mutable std::mutex mutex_;
    NodeID nextNode_ = rootNode + 1;
    std::unordered_map<NodeID, Node> nodes_;
    std::unordered_map<const FSItem*, NodeID> nodeOfItem_;
};

} // namespace FSKit
