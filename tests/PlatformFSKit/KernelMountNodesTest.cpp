#include "Platform/FSKit/Host/KernelMountNodes.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace FSKit;

struct Item : FSItem {};

class KernelMountNodesTest : public testing::Test {
protected:
    std::shared_ptr<FSItem> root = std::make_shared<Item>();
    std::shared_ptr<FSItem> file = std::make_shared<Item>();
    KernelMountNodes nodes{root};
};

TEST_F(KernelMountNodesTest, AnItemKeepsItsNodeWhileTheKernelHoldsLookupsOfIt)
{
    const auto node = nodes.enter(file);
    EXPECT_NE(node, KernelMountNodes::rootNode);
    EXPECT_EQ(nodes.enter(file), node);
    EXPECT_EQ(nodes.item(node), file);

    EXPECT_EQ(nodes.forget(node, 1), file);
    EXPECT_EQ(nodes.item(node), file) << "one lookup is left";
    EXPECT_EQ(nodes.forget(node, 1), file);
    EXPECT_EQ(nodes.item(node), nullptr);

    const auto again = nodes.enter(file);
    EXPECT_NE(again, node) << "a forgotten id is not handed out again";
}

TEST_F(KernelMountNodesTest, ForgettingMoreThanIsHeldOrAnUnknownNodeGivesNothingAndChangesNothing)
{
    const auto node = nodes.enter(file);
    EXPECT_EQ(nodes.forget(node, 2), nullptr);
    EXPECT_EQ(nodes.forget(node, 0), nullptr);
    EXPECT_EQ(nodes.forget(node + 100, 1), nullptr);
    EXPECT_EQ(nodes.item(node), file);
    EXPECT_EQ(nodes.forget(node, 1), file);
}

TEST_F(KernelMountNodesTest, TheRootIsNodeOneAndStaysWhenItsLookupsAreForgotten)
{
    EXPECT_EQ(nodes.item(KernelMountNodes::rootNode), root);
    EXPECT_EQ(nodes.enter(root), KernelMountNodes::rootNode);
    EXPECT_EQ(nodes.forget(KernelMountNodes::rootNode, 1), root);
    EXPECT_EQ(nodes.item(KernelMountNodes::rootNode), root);
}

TEST_F(KernelMountNodesTest, AnOpenNodeOutlivesItsLookupsUntilItsLastRelease)
{
    const auto node = nodes.enter(file);
    nodes.opened(node, FSVolumeOpenModes::read);
    nodes.opened(node, FSVolumeOpenModes::read | FSVolumeOpenModes::write);
    EXPECT_EQ(nodes.forget(node, 1), file);
    EXPECT_EQ(nodes.item(node), file) << "the kernel may forget a node before releasing it";

    EXPECT_EQ(nodes.closed(node, FSVolumeOpenModes::read | FSVolumeOpenModes::write), FSVolumeOpenModes::read);
    EXPECT_EQ(nodes.item(node), file);
    EXPECT_EQ(nodes.closed(node, FSVolumeOpenModes::read), FSVolumeOpenModes());
    EXPECT_EQ(nodes.item(node), nullptr);
}

TEST_F(KernelMountNodesTest, AReleaseKeepsTheModesOfTheOtherOpens)
{
    const auto node = nodes.enter(file);
    nodes.opened(node, FSVolumeOpenModes::write);
    nodes.opened(node, FSVolumeOpenModes::write);
    nodes.opened(node, FSVolumeOpenModes::read);
    EXPECT_EQ(nodes.closed(node, FSVolumeOpenModes::read), FSVolumeOpenModes::write);
    EXPECT_EQ(nodes.closed(node, FSVolumeOpenModes::write), FSVolumeOpenModes::write);
    EXPECT_EQ(nodes.closed(node, FSVolumeOpenModes::write), FSVolumeOpenModes());
    EXPECT_EQ(nodes.item(node), file) << "its lookup still holds it";
}

} // namespace
