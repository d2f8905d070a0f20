/*
 * Checks the table that gives the kernel a numeric node id for each file-system item. The root is
 * fixed at rootNode, and `enter` hands out one id per live item, counting one lookup each time. A
 * node lives while it holds lookups or opens. It goes once `forget` and `closed` have dropped both
 * to zero, and its item, its last-shown attributes and its names go with it. Each test starts from
 * a fresh table that holds only the root.
 */
#include "Platform/FSKit/Host/KernelMountNodes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

using namespace FSKit;

// An empty FSItem subtype, so each make_shared gives a distinct item that the tests compare by
// pointer.
struct Item : FSItem {};

class KernelMountNodesTest : public testing::Test {
protected:
    std::shared_ptr<FSItem> root = std::make_shared<Item>();
    std::shared_ptr<FSItem> file = std::make_shared<Item>();
    // Built from `root`, so rootNode maps to it before any `enter`.
    KernelMountNodes nodes{root};
};

TEST_F(KernelMountNodesTest, AnItemKeepsItsNodeWhileTheKernelHoldsLookupsOfIt)
{
    const auto node = nodes.enter(file);
    EXPECT_NE(node, KernelMountNodes::rootNode);
    // A second `enter` of the same item returns the same id and adds a second lookup, so two
    // forgets of 1 are needed below.
    EXPECT_EQ(nodes.enter(file), node);
    EXPECT_EQ(nodes.item(node), file);

    // `forget` returns the item whenever it takes that many lookups away, including when the count
    // reaches zero and the node goes.
    EXPECT_EQ(nodes.forget(node, 1), file);
    EXPECT_EQ(nodes.item(node), file) << "one lookup is left";
    EXPECT_EQ(nodes.forget(node, 1), file);
    EXPECT_EQ(nodes.item(node), nullptr);

    // The item gets a fresh id after its old node went.
    const auto again = nodes.enter(file);
    EXPECT_NE(again, node) << "a forgotten id is not handed out again";
}

TEST_F(KernelMountNodesTest, ForgettingMoreThanIsHeldOrAnUnknownNodeGivesNothingAndChangesNothing)
{
    const auto node = nodes.enter(file);
    // The node holds one lookup, so a count of 2 is refused, a count of 0 is also refused, and
    // node + 100 is unknown. The final `forget(node, 1)` succeeding shows that the count stayed at
    // 1 through these.
    EXPECT_EQ(nodes.forget(node, 2), nullptr);
    EXPECT_EQ(nodes.forget(node, 0), nullptr);
    EXPECT_EQ(nodes.forget(node + 100, 1), nullptr);
    EXPECT_EQ(nodes.item(node), file);
    EXPECT_EQ(nodes.forget(node, 1), file);
}

TEST_F(KernelMountNodesTest, TheRootIsNodeOneAndStaysWhenItsLookupsAreForgotten)
{
    EXPECT_EQ(nodes.item(KernelMountNodes::rootNode), root);
    // Entering the root gives back rootNode, and forgetting its lookups returns it but never
    // removes it.
    EXPECT_EQ(nodes.enter(root), KernelMountNodes::rootNode);
    EXPECT_EQ(nodes.forget(KernelMountNodes::rootNode, 1), root);
    EXPECT_EQ(nodes.item(KernelMountNodes::rootNode), root);
}

TEST_F(KernelMountNodesTest, AnOpenNodeOutlivesItsLookupsUntilItsLastRelease)
{
    const auto node = nodes.enter(file);
    // Opens are counted apart from lookups, and each open keeps its own modes.
    nodes.opened(node, FSVolumeOpenModes::read);
    nodes.opened(node, FSVolumeOpenModes::read | FSVolumeOpenModes::write);
    // This drops the lookup count to 0, but the two opens still hold the node.
    EXPECT_EQ(nodes.forget(node, 1), file);
    EXPECT_EQ(nodes.item(node), file) << "the kernel may forget a node before releasing it";

    // `closed` removes one open with the given modes and returns the union of the modes still
    // open. Here that is read, from the first open.
    EXPECT_EQ(nodes.closed(node, FSVolumeOpenModes::read | FSVolumeOpenModes::write), FSVolumeOpenModes::read);
    EXPECT_EQ(nodes.item(node), file);
    // No opens are left and no lookups remain, so the node goes.
    EXPECT_EQ(nodes.closed(node, FSVolumeOpenModes::read), FSVolumeOpenModes());
    EXPECT_EQ(nodes.item(node), nullptr);
}

TEST_F(KernelMountNodesTest, AReleaseKeepsTheModesOfTheOtherOpens)
{
    const auto node = nodes.enter(file);
    nodes.opened(node, FSVolumeOpenModes::write);
    nodes.opened(node, FSVolumeOpenModes::write);
    nodes.opened(node, FSVolumeOpenModes::read);
    // Opens are write, write and read. Closing read leaves two writes, closing one write leaves
    // one write, and closing the last leaves none, which is the empty set.
    EXPECT_EQ(nodes.closed(node, FSVolumeOpenModes::read), FSVolumeOpenModes::write);
    EXPECT_EQ(nodes.closed(node, FSVolumeOpenModes::write), FSVolumeOpenModes::write);
    EXPECT_EQ(nodes.closed(node, FSVolumeOpenModes::write), FSVolumeOpenModes());
    EXPECT_EQ(nodes.item(node), file) << "its lookup still holds it";
}

TEST_F(KernelMountNodesTest, KeepTheModeGroupAndInodeLastShownWhileTheNodeLives)
{
    // A node never shown reads back an all-zero record.
    EXPECT_EQ(nodes.lastShown(KernelMountNodes::rootNode).mode, 0u) << "never shown";
    // The record is {mode, group, inode}. The setgid bit 02000 here is kept as given.
    nodes.shown(KernelMountNodes::rootNode, {S_IFDIR | 02775, 4242, 2});
    EXPECT_EQ(nodes.lastShown(KernelMountNodes::rootNode).mode, static_cast<mode_t>(S_IFDIR | 02775));
    EXPECT_EQ(nodes.lastShown(KernelMountNodes::rootNode).group, 4242u);
    EXPECT_EQ(nodes.lastShown(KernelMountNodes::rootNode).inode, 2u);

    const auto node = nodes.enter(file);
    nodes.shown(node, {S_IFREG | 0644, 100, 70});
    // A later `shown` replaces the earlier record whole.
    nodes.shown(node, {S_IFREG | 0600, 200, 71});
    EXPECT_EQ(nodes.lastShown(node).mode, static_cast<mode_t>(S_IFREG | 0600));
    EXPECT_EQ(nodes.lastShown(node).group, 200u);
    EXPECT_EQ(nodes.lastShown(node).inode, 71u);
    nodes.forget(node, 1);
    EXPECT_EQ(nodes.lastShown(node).mode, 0u) << "gone with the node";
    // Once the node has gone, `shown` does nothing and `lastShown` stays zero.
    nodes.shown(node, {S_IFREG | 0644, 100, 70});
    EXPECT_EQ(nodes.lastShown(node).mode, 0u) << "an unknown node is left alone";
}

TEST_F(KernelMountNodesTest, ADirectorysParentIsWhereItWasLastGiven)
{
    const auto root = KernelMountNodes::rootNode;
    // The root is its own parent.
    EXPECT_EQ(nodes.parentOf(root), root);
    const auto outer = nodes.enter(std::make_shared<Item>());
    const auto inner = nodes.enter(file);
    // An entered node has no parent until `named` places it in a directory.
    EXPECT_EQ(nodes.parentOf(inner), std::nullopt) << "given under no name yet";
    nodes.named(root, "outer", outer);
    nodes.named(outer, "inner", inner);
    EXPECT_EQ(nodes.parentOf(inner), outer);
    // `renamed` moves the entry from (outer, "inner") to (root, "moved"), and with it the parent.
    nodes.renamed(outer, "inner", root, "moved");
    EXPECT_EQ(nodes.parentOf(inner), root) << "moved";
    nodes.unnamed(root, "moved");
    EXPECT_EQ(nodes.parentOf(inner), std::nullopt) << "removed";
    // An unknown id has no parent.
    EXPECT_EQ(nodes.parentOf(root + 100), std::nullopt) << "unknown";
}

TEST_F(KernelMountNodesTest, ANameStandsForTheNodeLastGivenUnderItUntilItIsRemovedOrMoved)
{
    const auto root = KernelMountNodes::rootNode;
    const auto first = nodes.enter(file);
    const auto other = std::make_shared<Item>();
    const auto second = nodes.enter(other);
    EXPECT_EQ(nodes.nodeNamed(root, "a"), std::nullopt) << "never given";

    nodes.named(root, "a", first);
    EXPECT_EQ(nodes.nodeNamed(root, "a"), first);
    // Names are looked up per directory id, so "a" under `first` is unrelated to "a" under root.
    EXPECT_EQ(nodes.nodeNamed(first, "a"), std::nullopt) << "names are per directory";
    // Naming again under the same name replaces the node it stands for.
    nodes.named(root, "a", second);
    EXPECT_EQ(nodes.nodeNamed(root, "a"), second) << "the name now stands for another node";

    nodes.named(root, "b", first);
    // Renaming onto an existing name replaces what stood there and removes the source name.
    nodes.renamed(root, "b", root, "a");
    EXPECT_EQ(nodes.nodeNamed(root, "a"), first) << "moved over what stood there";
    EXPECT_EQ(nodes.nodeNamed(root, "b"), std::nullopt);
    // Renaming from a name that is not known clears the target name rather than leaving its old
    // node there.
    nodes.renamed(root, "unknown", root, "a");
    EXPECT_EQ(nodes.nodeNamed(root, "a"), std::nullopt) << "a move of an unknown name leaves nothing known at its target";

    nodes.named(root, "c", second);
    nodes.unnamed(root, "c");
    EXPECT_EQ(nodes.nodeNamed(root, "c"), std::nullopt);
    // `named` with an id that is not in the table records nothing.
    nodes.named(root, "d", KernelMountNodes::rootNode + 100);
    EXPECT_EQ(nodes.nodeNamed(root, "d"), std::nullopt) << "an unknown node gets no name";
}

TEST_F(KernelMountNodesTest, ANodeThatGoesTakesItsNamesAlong)
{
    const auto root = KernelMountNodes::rootNode;
    const auto node = nodes.enter(file);
    nodes.named(root, "one", node);
    nodes.named(root, "two", node);
    const auto other = nodes.enter(std::make_shared<Item>());
    nodes.named(root, "three", other);
    // "two" now stands for `other`, so it no longer belongs to `node`.
    nodes.named(root, "two", other);

    // The node's last lookup goes, so the names that still point at it are dropped. Names since
    // given to other nodes stay.
    nodes.forget(node, 1);
    EXPECT_EQ(nodes.nodeNamed(root, "one"), std::nullopt);
    EXPECT_EQ(nodes.nodeNamed(root, "two"), other) << "a name given to another node since stays with it";
    EXPECT_EQ(nodes.nodeNamed(root, "three"), other);
    // The same item gets a new node with no names carried over from the old one.
    const auto again = nodes.enter(file);
    EXPECT_EQ(nodes.nodeNamed(root, "one"), std::nullopt) << "a new node of the item starts without names";
    nodes.named(root, "one", again);
    EXPECT_EQ(nodes.nodeNamed(root, "one"), again);
}

} // namespace
