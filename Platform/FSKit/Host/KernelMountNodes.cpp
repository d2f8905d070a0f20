/*
 * Keeps the kernel mount's node table: it numbers each item the kernel is given, counts the
 * kernel's lookups and the node's open readers and writers, and remembers the attributes last
 * shown and the names each node goes by under a parent. One mutex guards all the maps. A node and
 * its names go only when its lookups, readers and writers are all zero, and the root node never
 * goes. `names_` maps a (parent, text) pair to a node while each node lists its own names, and
 * every change updates both sides together.
 */
#include "Platform/FSKit/Host/KernelMountNodes.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace FSKit {

KernelMountNodes::KernelMountNodes(std::shared_ptr<FSItem> root)
{
    nodeOfItem_[root.get()] = rootNode;
    nodes_[rootNode].item = std::move(root);
}

KernelMountNodes::NodeID KernelMountNodes::enter(const std::shared_ptr<FSItem>& item)
{
    std::lock_guard lock(mutex_);
    // `nextNode_` is used and advanced only for an item not yet entered; entering the same item
    // again returns its existing node and raises its lookups, so two lookups leave 2, which one
    // forget of 2 brings back to zero.
    auto [found, added] = nodeOfItem_.try_emplace(item.get(), nextNode_);
    if (added) {
        ++nextNode_;
        nodes_[found->second].item = item;
    }
    ++nodes_[found->second].lookups;
    return found->second;
}

std::shared_ptr<FSItem> KernelMountNodes::item(NodeID node) const
{
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(node);
    return found == nodes_.end() ? nullptr : found->second.item;
}

std::shared_ptr<FSItem> KernelMountNodes::forget(NodeID node, std::uint64_t count)
{
    std::shared_ptr<FSItem> item;
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(node);
    // A forget of zero, or of more than the node holds, changes nothing and returns null, so
    // lookups never wrap below zero.
    if (found == nodes_.end() || count == 0 || count > found->second.lookups) return nullptr;
    // The item is copied before `dropIfUnused` can erase the entry, so the caller still gets it to
    // release.
    item = found->second.item;
    found->second.lookups -= count;
    dropIfUnused(found);
    return item;
}

void KernelMountNodes::dropIfUnused(std::unordered_map<NodeID, Node>::iterator node)
{
    const auto& entry = node->second;
    if (node->first == rootNode || entry.lookups > 0 || entry.readers > 0 || entry.writers > 0) return;
    // Only `names_` needs erasing here; the node's own list goes with the node.
    for (const auto& name : entry.names) names_.erase(name);
    nodeOfItem_.erase(entry.item.get());
    nodes_.erase(node);
}

void KernelMountNodes::opened(NodeID node, FSVolumeOpenModes modes)
{
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(node);
    if (found == nodes_.end()) return;
    if (modes.contains(FSVolumeOpenModes::read)) ++found->second.readers;
    if (modes.contains(FSVolumeOpenModes::write)) ++found->second.writers;
}

FSVolumeOpenModes KernelMountNodes::closed(NodeID node, FSVolumeOpenModes modes)
{
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(node);
    if (found == nodes_.end()) return {};
    auto& entry = found->second;
    // The guards keep a close without a matching open from wrapping a count.
    if (modes.contains(FSVolumeOpenModes::read) && entry.readers > 0) --entry.readers;
    if (modes.contains(FSVolumeOpenModes::write) && entry.writers > 0) --entry.writers;
    // Reports what stays open: with two readers and one writer, closing read and write leaves
    // read.
    FSVolumeOpenModes still;
    if (entry.readers > 0) still |= FSVolumeOpenModes::read;
    if (entry.writers > 0) still |= FSVolumeOpenModes::write;
    dropIfUnused(found);
    return still;
}

void KernelMountNodes::shown(NodeID node, Shown attributes)
{
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(node);
    if (found != nodes_.end()) found->second.shown = attributes;
}

KernelMountNodes::Shown KernelMountNodes::lastShown(NodeID node) const
{
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(node);
    return found == nodes_.end() ? Shown{} : found->second.shown;
}

std::size_t KernelMountNodes::NameHash::operator()(const Name& name) const noexcept
{
    // Mixes the parent's hash into the text's, so one name under two parents hashes apart.
    return std::hash<std::string>{}(name.text) ^ (std::hash<NodeID>{}(name.parent) * 0x9e3779b97f4a7c15ULL);
}

void KernelMountNodes::named(NodeID parent, const std::string& name, NodeID node)
{
    std::lock_guard lock(mutex_);
    nameLocked({parent, name}, node);
}

void KernelMountNodes::unnamed(NodeID parent, const std::string& name)
{
    std::lock_guard lock(mutex_);
    unnameLocked({parent, name});
}

void KernelMountNodes::renamed(NodeID parent, const std::string& name, NodeID newParent, const std::string& newName)
{
    std::lock_guard lock(mutex_);
    const Name from{parent, name};
    const Name to{newParent, newName};
    const auto found = names_.find(from);
    // An unknown source still drops the target name, since whatever it named is now replaced.
    if (found == names_.end()) {
        unnameLocked(to);
        return;
    }
    const NodeID moved = found->second;
    unnameLocked(from);
    nameLocked(to, moved);
}

std::optional<KernelMountNodes::NodeID> KernelMountNodes::nodeNamed(NodeID parent, const std::string& name) const
{
    std::lock_guard lock(mutex_);
    const auto found = names_.find({parent, name});
    if (found == names_.end()) return std::nullopt;
    return found->second;
}

std::optional<KernelMountNodes::NodeID> KernelMountNodes::parentOf(NodeID node) const
{
    // The root is its own parent and needs no lock.
    if (node == rootNode) return rootNode;
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(node);
    if (found == nodes_.end() || found->second.names.empty()) return std::nullopt;
    // The most recently added name gives the parent; a node with no known name has none.
    return found->second.names.back().parent;
}

// Every name in `names_` stands for a node that lists it; a node that goes takes its names along.
void KernelMountNodes::nameLocked(const Name& name, NodeID node)
{
    const auto found = nodes_.find(node);
    if (found == nodes_.end()) return;
    const auto existing = names_.find(name);
    if (existing != names_.end()) {
        // Naming a node again under the name it has is a no-op, so its list holds no duplicates; a
        // name held by another node is taken from it first.
        if (existing->second == node) return;
        unnameLocked(name);
    }
    names_.emplace(name, node);
    found->second.names.push_back(name);
}

void KernelMountNodes::unnameLocked(const Name& name)
{
    const auto found = names_.find(name);
    if (found == names_.end()) return;
    // `at` and `find` rely on that invariant: the node exists and lists this name.
    auto& names = nodes_.at(found->second).names;
    names.erase(std::find(names.begin(), names.end(), name));
    names_.erase(found);
}

} // namespace FSKit
