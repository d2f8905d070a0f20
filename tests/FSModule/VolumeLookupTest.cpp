// Lookup, reclaim and reading links: the lookup ledger between the item store and the
// file-system process, and what reclaim does with states a peer can cause.

#include "tests/FSModule/VolumeTestSupport.hpp"

#include "Channel/Messages/OperationRecords.hpp"
#include "FSModule/Service.hpp"
#include "Platform/Log/LogCapture.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace CVFSModuleTest {
namespace {

using CVChannel::fuse_entry_out;
using CVChannel::fuse_forget_in;
using CVChannel::fuse_release_in;
using CVChannel::FUSE_FORGET;
using CVChannel::FUSE_LOOKUP;
using CVChannel::FUSE_READLINK;
using CVChannel::FUSE_RELEASE;
using CVChannel::FUSE_RELEASEDIR;

// Lookup fixture: it adds a reclaim helper, a FORGET collector and a log capture.
class LookupTest : public LoadedVolumeTest {
protected:
    // The host's reclaim yields two layers: the outer one says the host could run it, and the
    // inner one is the volume's result.
    FSKit::FSResult<void> reclaim(const std::shared_ptr<Item>& item)
    {
        auto result = Concurrency::blockOn(host->reclaim(item));
        EXPECT_TRUE(result.has_value()) << "the host still holds references";
        // An outer failure is reported as a test failure and turned into EFAULT, so callers always
        // get an inner result to check.
        return result ? *result : FSKit::FSResult<void>(std::unexpected(FSKit::fs_errorForPOSIXError(EFAULT)));
    }

    // The FORGETs the peer has received once everything sent so far has arrived. FORGET has no
    // reply, so a GETATTR sent after it marks the point: the stream keeps the order.
    std::vector<FUSEPeer::ReceivedRequest> forgets()
    {
        // The GETATTR reply proves that every FORGET sent before it has reached the peer.
        EXPECT_TRUE(await(host->getAttributes(root())).has_value());
        return requestsOf(peer(), FUSE_FORGET);
    }

    os::LogCapture log;
};

// Both lookups return the same item stored under fileNode + 1, with the root's item 2 as parent.
// The store and the tree double each count 2, and each LOOKUP goes to node 1 with the name "file"
// and its terminating zero.
TEST_F(LookupTest, LookingUpTwiceCountsTwoAndReclaimForgetsBoth)
{
    auto top = root();
    auto first = lookup(top, "file");
    auto second = lookup(top, "file");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->fileID(), fileNode + 1);
    EXPECT_EQ(first->attributes->parentID(), 2u);
    EXPECT_EQ(volume->itemStore().lookups(fileNode + 1), 2);
    EXPECT_EQ(tree.lookups(fileNode), 2);
    const auto lookups = requestsOf(peer(), FUSE_LOOKUP);
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_EQ(lookups[0].header.nodeid, 1u);
    EXPECT_EQ(CVTestSupport::Bytes(lookups[0].body().begin(), lookups[0].body().end()), CVTestSupport::bytesOfText(std::string("file\0", 5)));

    // Reclaim forgets the whole count in one FORGET (nlookup 2). It drops the store entry and
    // brings the tree's count back to 0.
    EXPECT_TRUE(reclaim(first).has_value());
    const auto sent = forgets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.nodeid, fileNode);
    EXPECT_EQ(sent[0].bodyRecord<fuse_forget_in>().nlookup, 2u);
    EXPECT_EQ(first->state, Item::State::reclaimed);
    EXPECT_EQ(volume->itemStore().lookups(fileNode + 1), std::nullopt);
    EXPECT_EQ(tree.lookups(fileNode), 0);

    // The next lookup of the node makes a new item with a count of its own.
    auto again = lookup(top, "file");
    EXPECT_NE(again, first);
    EXPECT_EQ(volume->itemStore().lookups(fileNode + 1), 1);
}

// A later LOOKUP reply for a node already in the store does not replace the item's attributes: the
// size stays 5, not 999.
TEST_F(LookupTest, ASecondLookupKeepsTheAttributesOfTheFirst)
{
    auto top = root();
    auto first = lookup(top, "file");
    const auto size = first->attributes->size();
    CVChannel::fuse_attr changed = tree.attributes(fileNode);
    changed.size = 999;
    // The handler copies the node id from attr.ino, so the entry passes the inode check tested
    // further down.
    peer().setHandler(FUSE_LOOKUP, [changed](const FUSEPeer::ReceivedRequest&) {
        fuse_entry_out entry{};
        entry.nodeid = changed.ino;
        entry.attr = changed;
        return FUSEPeer::Response::record(entry);
    });
    auto second = lookup(top, "file");
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->attributes->size(), size);
    EXPECT_EQ(size, 5u);
}

TEST_F(LookupTest, AMissingNameIsENOENTAndStoresNothing)
{
    auto top = root();
    EXPECT_EQ(posixCode(await(host->lookup(top, FSKit::FSFileName::initWithString("absent")))), ENOENT);
    EXPECT_EQ(volume->itemStore().lookups(fileNode + 1), std::nullopt);
}

// Node 0 in an entry is FUSE's negative entry: the name does not exist.
TEST_F(LookupTest, NegativeEntryIsENOENTNeverAnItem)
{
    // An all-zero entry has node id 0. Nothing is stored under 0 or under 0 + 1, and no item
    // besides the root exists.
    peer().setHandler(FUSE_LOOKUP, [](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::record(fuse_entry_out{}); });
    auto top = root();
    EXPECT_EQ(posixCode(await(host->lookup(top, FSKit::FSFileName::initWithString("file")))), ENOENT);
    EXPECT_EQ(volume->itemStore().lookups(1), std::nullopt);
    EXPECT_EQ(volume->itemStore().lookups(0), std::nullopt);
    EXPECT_EQ(host->core().items().size(), 1u) << "only the root was handed out";
}

// nodeid is the id the peer answers with, and key is the store key expected for it, nodeid + 1.
struct StoreKeyCase {
    const char* name;
    std::uint64_t nodeid;
    FSKit::FSItemID key;
};

void PrintTo(const StoreKeyCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class StoreKeyTest : public LookupTest, public ::testing::WithParamInterface<StoreKeyCase> {};

TEST_P(StoreKeyTest, EntriesAreStoredUnderNodePlusOne)
{
    const auto nodeid = GetParam().nodeid;
    // attr.ino equals nodeid so the entry is accepted, and mode 0100644 makes it a regular file.
    peer().setHandler(FUSE_LOOKUP, [nodeid](const FUSEPeer::ReceivedRequest&) {
        fuse_entry_out entry{};
        entry.nodeid = nodeid;
        entry.attr.ino = nodeid;
        entry.attr.mode = 0100644;
        return FUSEPeer::Response::record(entry);
    });
    auto item = lookup(root(), "any");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(volume->itemStore().lookups(GetParam().key), 1);
}

// The 1 << 32 case shows the key keeps all 64 bits: its key is (1 << 32) + 1, not a truncated
// value.
INSTANTIATE_TEST_SUITE_P(Cases, StoreKeyTest,
                         ::testing::Values(StoreKeyCase{"Five", 5, 6}, StoreKeyCase{"TwoToThe32", std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LookupTest, ShortEntryReplyStoresNothing)
{
    // A LOOKUP reply of 143 zero bytes is refused as an entry, and nothing is stored.
    peer().setHandler(FUSE_LOOKUP, [](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::reply(CVTestSupport::Bytes(143)); });
    auto result = await(host->lookup(root(), FSKit::FSFileName::initWithString("file")));
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(volume->itemStore().lookups(fileNode + 1), std::nullopt);
}

// One LOOKUP reply whose attributes carry an inode number other than its node id: no item can
// stand for it (requests reach an item by that number), so it is refused and the lookup the
// process counted is given back; the name is found by the next lookup as ever.
TEST_F(LookupTest, AnEntryOfAnotherInodeIsRefusedForgottenAndTheNameStaysReachable)
{
    auto top = root();
    // alterOnce changes only the first LOOKUP reply, moving attr.ino 1000 past the node id. The
    // second lookup below therefore gets the tree's unchanged entry.
    alterOnce(FUSE_LOOKUP, entryAttributes, [](CVChannel::fuse_attr& attr) { attr.ino += 1000; });
    EXPECT_EQ(posixCode(await(host->lookup(top, FSKit::FSFileName::initWithString("file")))), EIO);
    EXPECT_EQ(volume->itemStore().lookups(fileNode + 1), std::nullopt);
    EXPECT_EQ(volume->itemStore().lookups(fileNode + 1001), std::nullopt);
    EXPECT_EQ(host->core().items().size(), 1u) << "only the root was handed out";
    // The one lookup the process counted for the refused entry is given back by a FORGET to
    // fileNode with nlookup 1, which keeps the ledger balanced.
    const auto sent = forgets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.nodeid, fileNode);
    EXPECT_EQ(sent[0].bodyRecord<fuse_forget_in>().nlookup, 1u);
    expectLedgerBalanced();

    auto item = lookup(top, "file");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->fileID(), fileNode + 1);
    EXPECT_EQ(item->attributes->type(), FSKit::FSItemType::file);
    EXPECT_EQ(item->attributes->size(), 5u);
    EXPECT_EQ(volume->itemStore().lookups(fileNode + 1), 1);
    EXPECT_TRUE(reclaim(item).has_value());
    // The first FORGET came from the refused entry and the second from this reclaim.
    EXPECT_EQ(forgets().size(), 2u);
    expectLedgerBalanced();
    // A refused entry is not logged as an error.
    for (const auto& record : log.records()) {
        EXPECT_NE(record.level, os::LogLevel::error) << record.message;
    }
}

// FSKit reclaiming an item it reclaimed before: the store no longer holds it, so there is no count
// left to forget. Reclaim logs it and goes on.
TEST_F(LookupTest, AnItemReclaimedAgainIsLoggedAndForgetsNothingMore)
{
    auto item = lookup(root(), "file");
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(reclaim(item).has_value());
    // The second reclaim goes straight to the volume, because the host already let the item go.
    // Replied collects the volume's callback result.
    Replied<void> again;
    volume->reclaimItem(item, again.callback());
    EXPECT_TRUE(again.get().has_value());
    EXPECT_TRUE(log.contains(os::LogLevel::error, "fsmodule", "Item " + item->debugDescription() + " not found in store"));
    EXPECT_EQ(item->state, Item::State::reclaimed);
    // Still only the first reclaim's FORGET: the second reclaim finds no store entry and sends
    // nothing.
    EXPECT_EQ(forgets().size(), 1u);
    expectLedgerBalanced();
}

// path names the tree entry to open, releaseOpcode is the release request expected for its type,
// and releaseError is what the peer answers it with.
struct OpenReclaimCase {
    const char* name;
    const char* path;
    std::uint32_t releaseOpcode;
    std::int32_t releaseError;
};

void PrintTo(const OpenReclaimCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class OpenReclaimTest : public LookupTest, public ::testing::WithParamInterface<OpenReclaimCase> {};

// FSKit letting go of an item it still has open: the handle goes back (best effort), then the
// item is reclaimed as usual.
TEST_P(OpenReclaimTest, ReleasesTheHandleThenForgets)
{
    const auto& testCase = GetParam();
    // Capturing the case by reference is valid because GetParam's value outlives the test body.
    peer().setHandler(testCase.releaseOpcode, [&testCase](const FUSEPeer::ReceivedRequest&) {
        return FUSEPeer::Response::error(testCase.releaseError);
    });
    auto item = lookup(root(), testCase.path);
    ASSERT_NE(item, nullptr);
    // The handle is set directly, without an OPEN request, so reclaim sees an open item.
    item->fh = std::make_shared<Item::FileHandle>(FSKit::FSVolumeOpenModes::read, 55, 0x202, 0);
    EXPECT_TRUE(reclaim(item).has_value());
    EXPECT_TRUE(log.contains(os::LogLevel::error, "fsmodule", "Reclaim item " + item->debugDescription() + " with open file handle"));
    const auto releases = requestsOf(peer(), testCase.releaseOpcode);
    ASSERT_EQ(releases.size(), 1u);
    // The release carries the item's handle, 55. Even when the peer refuses it (-EIO), reclaim
    // clears the handle and still forgets the single lookup.
    EXPECT_EQ(releases[0].bodyRecord<fuse_release_in>().fh, 55u);
    EXPECT_EQ(item->fh, nullptr);
    const auto sent = forgets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bodyRecord<fuse_forget_in>().nlookup, 1u);
    EXPECT_EQ(item->state, Item::State::reclaimed);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenReclaimTest,
                         ::testing::Values(OpenReclaimCase{"File", "file", FUSE_RELEASE, 0},
                                           OpenReclaimCase{"Directory", "dir", FUSE_RELEASEDIR, 0},
                                           OpenReclaimCase{"ReleaseRefused", "file", FUSE_RELEASE, -EIO}),
                         [](const auto& info) { return std::string(info.param.name); });

// After deactivation the host still runs the reclaim, but the volume answers ENXIO and keeps the
// store count at 1.
TEST_F(LookupTest, ReclaimWithoutAChannelIsENXIOAndKeepsTheCount)
{
    FakeService daemon(CVFSModule::Service::daemon.machService(), [](const XPCDictionary&, XPCDictionary&) {});
    auto item = lookup(root(), "file");
    ASSERT_TRUE(await(host->deactivate()).has_value());
    EXPECT_EQ(posixCode(*Concurrency::blockOn(host->reclaim(item))), ENXIO);
    EXPECT_EQ(volume->itemStore().lookups(fileNode + 1), 1);
}

struct LinkCase {
    const char* name;
    std::string payload;
};

void PrintTo(const LinkCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class ReadLinkTest : public LookupTest, public ::testing::WithParamInterface<LinkCase> {};

// The link target is the reply payload byte for byte. A trailing zero stays part of it, and an
// empty payload gives an empty target.
TEST_P(ReadLinkTest, TheWholePayloadIsTheName)
{
    const auto payload = GetParam().payload;
    peer().setHandler(FUSE_READLINK, [payload](const FUSEPeer::ReceivedRequest&) {
        return FUSEPeer::Response::reply(CVTestSupport::bytesOfText(payload));
    });
    auto link = lookup(root(), "link");
    const auto result = await(host->readSymbolicLink(link));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(CVTestSupport::Bytes(result->data().begin(), result->data().end()), CVTestSupport::bytesOfText(payload));
    const auto sent = requestsOf(peer(), FUSE_READLINK);
    ASSERT_EQ(sent.size(), 1u);
    // READLINK goes to the link's node with an empty body.
    EXPECT_EQ(sent[0].header.nodeid, linkNode);
    EXPECT_TRUE(sent[0].body().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadLinkTest,
                         ::testing::Values(LinkCase{"SevenBytes", "../file"}, LinkCase{"TrailingZeroStays", std::string("../file\0", 8)},
                                           LinkCase{"Empty", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reading a regular file as a link yields EINVAL.
TEST_F(LookupTest, ReadLinkErrorPassesUnchanged)
{
    auto file = lookup(root(), "file");
    EXPECT_EQ(posixCode(await(host->readSymbolicLink(file))), EINVAL);
}

} // namespace
} // namespace CVFSModuleTest
