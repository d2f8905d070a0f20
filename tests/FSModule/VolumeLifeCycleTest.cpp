// The volume's life after construction: activation and its root item, statistics, deactivation
// with DESTROY and "device-deactivate", and synchronize with FSYNC and FSYNCDIR.

#include "tests/FSModule/VolumeTestSupport.hpp"

#include "Channel/Messages/OperationRecords.hpp"
#include "FSModule/Service.hpp"
#include "Platform/Log/LogCapture.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace CVFSModuleTest {
namespace {

using CVChannel::FUSE_DESTROY;
using CVChannel::FUSE_FSYNC;
using CVChannel::FUSE_FSYNCDIR;
using CVChannel::FUSE_STATFS;
using CVChannel::fuse_fsync_in;

class LifeCycleTest : public LoadedVolumeTest {
protected:
    // Plays device-daemon: records "device-deactivate".
    FakeService& daemon()
    {
        if (!daemonService) {
            daemonService.emplace(CVFSModule::Service::daemon.machService(), [](const XPCDictionary&, XPCDictionary&) {});
        }
        return *daemonService;
    }

    void open(const std::shared_ptr<Item>& item, std::uint64_t handle)
    {
        item->fh = std::make_shared<Item::FileHandle>(FSKit::FSVolumeOpenModes::read, handle, 0, 0);
    }

    std::optional<FakeService> daemonService;
    os::LogCapture log;
};

// Calling root() twice hands back the same item without sending a request, but counts each
// activation: the store holds 2 lookups. The root's FUSE node 1 is stored as item 2 with parent 1,
// the node-plus-one rule that StoreKeyTest checks.
TEST_F(LifeCycleTest, ActivatingTwiceGivesTheSameRootCountedTwiceWithoutRequests)
{
    const auto before = peer().requests().size();
    auto first = root();
    auto second = root();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->fileID(), 2u);
    EXPECT_EQ(first->attributes->parentID(), 1u);
    EXPECT_EQ(volume->itemStore().lookups(2), 2);
    EXPECT_EQ(peer().requests().size(), before);
}

// Mount and unmount each succeed without adding any request to the peer's list.
TEST_F(LifeCycleTest, MountAndUnmountReplyAtOnceAndSendNothing)
{
    const auto before = peer().requests().size();
    EXPECT_TRUE(await(host->mount()).has_value());
    EXPECT_TRUE(await(host->unmount()).has_value());
    EXPECT_EQ(peer().requests().size(), before);
}

// Holding replies keeps every STATFS pending, so no refresh can replace the cached object. Both
// statistics() calls therefore return the same pointer, and the two held requests prove that each
// call sent one STATFS.
TEST_F(LifeCycleTest, StatisticsAnswerTheCachedObjectAndStartARefresh)
{
    // While no refresh can finish, every call answers the same object, and each starts a STATFS.
    peer().holdReplies(true);
    const auto cached = host->statistics();
    EXPECT_EQ(host->statistics(), cached);
    const auto held = peer().waitForHeldReplies(2);
    ASSERT_EQ(held.size(), 2u);
    const auto requests = peer().requests();
    // The two STATFS requests are the last two sent, so only that tail of the request list is
    // checked.
    for (std::size_t index = requests.size() - 2; index < requests.size(); ++index) {
        EXPECT_EQ(requests[index].header.opcode, FUSE_STATFS);
    }
    peer().holdReplies(false);

    // The new tree values come back with blocks as totalBlocks (77), frsize as blockSize (512) and
    // bsize as ioSize (8192). They arrive in a new object, while the earlier one keeps the tree's
    // initial total of 1 << 20.
    CVChannel::fuse_kstatfs changed{};
    changed.blocks = 77;
    changed.frsize = 512;
    changed.bsize = 8192;
    tree.setStatistics(changed);
    Concurrency::blockOn(volume->updateVolumeStatistics());
    const auto refreshed = volume->volumeStatistics();
    EXPECT_NE(refreshed, cached);
    EXPECT_EQ(refreshed->totalBlocks, 77u);
    EXPECT_EQ(refreshed->blockSize, 512u);
    EXPECT_EQ(refreshed->ioSize, 8192u);
    EXPECT_EQ(cached->totalBlocks, std::uint64_t{1} << 20) << "the old object is not changed";
    // Lets the two STATFS requests held earlier finish, so none stays pending past the test.
    for (const auto unique : held) {
        peer().release(unique);
    }
}

// Deactivation sends one DESTROY to node 1 with an empty body and stops the channel. It then sends
// the daemon a message with exactly two keys, BSDName and Operation.
TEST_F(LifeCycleTest, DeactivationDestroysClosesAndTellsTheDaemon)
{
    // The fake daemon is created before deactivating, because the test without it shows that
    // deactivation then fails.
    auto& service = daemon();
    auto item = root();
    EXPECT_TRUE(await(host->deactivate()).has_value());
    const auto destroys = requestsOf(peer(), FUSE_DESTROY);
    ASSERT_EQ(destroys.size(), 1u);
    EXPECT_EQ(destroys[0].header.nodeid, 1u);
    EXPECT_TRUE(destroys[0].body().empty());
    EXPECT_TRUE(tree.destroyed());
    EXPECT_TRUE(peer().waitUntilStopped()) << "the channel was closed";
    EXPECT_EQ(volume->channel(), nullptr);
    auto messages = service.waitForMessages(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].count(), 2u);
    EXPECT_EQ(messages[0].get<std::string>("BSDName"), "disk7");
    EXPECT_EQ(messages[0].get<std::string>("Operation"), "device-deactivate");

    // Without a channel: a second deactivation only tells the daemon; everything else is ENXIO.
    EXPECT_TRUE(await(host->deactivate()).has_value());
    EXPECT_EQ(service.waitForMessages(2).size(), 2u);
    EXPECT_EQ(posixCode(await(host->synchronize())), ENXIO);
    EXPECT_EQ(posixCode(await(host->getAttributes(item))), ENXIO);
    // Without a channel the refresh throws, while statistics() still returns and logs the failure
    // as an error.
    EXPECT_THROW(Concurrency::blockOn(volume->updateVolumeStatistics()), FSKit::FSError);
    host->statistics();
    EXPECT_TRUE(log.waitFor([](const os::LogRecord& record) {
        return record.level == os::LogLevel::error && record.message.starts_with("Failed to update volume statistics: ");
    }));
}

// A DESTROY answered with EIO still lets deactivation succeed and still tells the daemon. The
// channel stays in place, and exactly one close failure is logged.
TEST_F(LifeCycleTest, FailedDestroyKeepsTheChannelAndStillSucceeds)
{
    auto& service = daemon();
    peer().setHandler(FUSE_DESTROY, [](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::error(-EIO); });
    const auto channel = volume->channel();
    EXPECT_TRUE(await(host->deactivate()).has_value());
    EXPECT_EQ(volume->channel(), channel);
    EXPECT_EQ(service.waitForMessages(1).size(), 1u);
    std::size_t failures = 0;
    for (const auto& record : log.records()) {
        failures += record.level == os::LogLevel::error && record.message.starts_with("Failed to close channel: ");
    }
    EXPECT_EQ(failures, 1u);
    // Still open: requests keep working.
    EXPECT_TRUE(await(host->getAttributes(root())).has_value());
}

// daemon() is never called here, so no daemon service exists. The channel is still closed and
// cleared before the failure is reported.
TEST_F(LifeCycleTest, DeactivationWithoutTheDaemonFailsAfterClosingTheChannel)
{
    const auto result = await(host->deactivate());
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(volume->channel(), nullptr);
    EXPECT_TRUE(peer().waitUntilStopped());
}

// The looked-up items have no file handle, so synchronize flushes nothing and only adds one
// STATFS.
TEST_F(LifeCycleTest, SynchronizeWithNothingOpenOnlyRefreshesTheStatistics)
{
    root();
    lookup(root(), "file");
    const auto before = requestsOf(peer(), FUSE_STATFS).size();
    EXPECT_TRUE(await(host->synchronize()).has_value());
    EXPECT_TRUE(requestsOf(peer(), FUSE_FSYNC).empty());
    EXPECT_TRUE(requestsOf(peer(), FUSE_FSYNCDIR).empty());
    EXPECT_EQ(requestsOf(peer(), FUSE_STATFS).size(), before + 1);
}

// File, link and directory all get a handle, but only the file gets an FSYNC and only the
// directory an FSYNCDIR. The link gets neither.
TEST_F(LifeCycleTest, SynchronizeFlushesOpenFilesAndDirectoriesButNotLinks)
{
    // Without these handlers the peer's default answer would decide the outcome, so both flush
    // opcodes are made to succeed with an empty reply.
    peer().setHandler(FUSE_FSYNC, [](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::reply(); });
    peer().setHandler(FUSE_FSYNCDIR, [](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::reply(); });
    auto top = root();
    auto file = lookup(top, "file");
    auto link = lookup(top, "link");
    auto dir = lookup(top, "dir");
    open(file, 41);
    open(link, 42);
    open(dir, 43);
    EXPECT_TRUE(await(host->synchronize()).has_value());
    const auto fsyncs = requestsOf(peer(), FUSE_FSYNC);
    ASSERT_EQ(fsyncs.size(), 1u);
    EXPECT_EQ(fsyncs[0].header.nodeid, fileNode);
    // The body is exactly one fuse_fsync_in, carrying the handle given to open(), fsync_flags 1
    // and zero padding.
    ASSERT_EQ(fsyncs[0].body().size(), sizeof(fuse_fsync_in));
    EXPECT_EQ(fsyncs[0].bodyRecord<fuse_fsync_in>().fh, 41u);
    EXPECT_EQ(fsyncs[0].bodyRecord<fuse_fsync_in>().fsync_flags, 1u);
    EXPECT_EQ(fsyncs[0].bodyRecord<fuse_fsync_in>().padding, 0u);
    const auto fsyncdirs = requestsOf(peer(), FUSE_FSYNCDIR);
    ASSERT_EQ(fsyncdirs.size(), 1u);
    EXPECT_EQ(fsyncdirs[0].header.nodeid, dirNode);
    EXPECT_EQ(fsyncdirs[0].bodyRecord<fuse_fsync_in>().fh, 43u);
}

// replyError is the negative errno the peer answers FSYNC with, and expected is the POSIX code
// synchronize must report.
struct FlushFailureCase {
    const char* name;
    std::int32_t replyError;
    int expected;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const FlushFailureCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class FlushFailureTest : public LifeCycleTest, public ::testing::WithParamInterface<FlushFailureCase> {};

// A failed flush fails synchronize, and no STATFS refresh follows it.
TEST_P(FlushFailureTest, FailsSynchronizeWithTheMappedErrorAndNoRefresh)
{
    peer().setHandler(FUSE_FSYNC, [](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::error(GetParam().replyError); });
    auto file = lookup(root(), "file");
    open(file, 7);
    const auto before = requestsOf(peer(), FUSE_STATFS).size();
    EXPECT_EQ(posixCode(await(host->synchronize())), GetParam().expected);
    EXPECT_EQ(requestsOf(peer(), FUSE_STATFS).size(), before);
}

// ENOSYS becomes ENOTSUP, EIO passes through, and an unknown code such as -100000 becomes ENXIO.
// Each case's name is used as its test-name suffix.
INSTANTIATE_TEST_SUITE_P(Cases, FlushFailureTest,
                         ::testing::Values(FlushFailureCase{"NotImplementedIsNotSupported", -ENOSYS, ENOTSUP},
                                           FlushFailureCase{"IOErrorStays", -EIO, EIO},
                                           FlushFailureCase{"UnknownCodeIsNoDevice", -100000, ENXIO}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace CVFSModuleTest
