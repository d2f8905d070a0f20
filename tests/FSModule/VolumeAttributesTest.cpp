// Get and set attributes: the GETATTR and SETATTR records, replies of every length, errors, and
// overlapping get-attributes calls on one item that meet in the lock upgrade.

#include "tests/FSModule/VolumeTestSupport.hpp"

#include "Channel/Messages/OperationRecords.hpp"
#include "FSModule/Service.hpp"
#include "Foundation/Concurrency/AsyncFuture.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace CVFSModuleTest {
namespace {

using CVChannel::fuse_attr_out;
using CVChannel::fuse_getattr_in;
using CVChannel::fuse_setattr_in;
using CVChannel::FUSE_GETATTR;
using CVChannel::FUSE_SETATTR;

using AttributesTest = LoadedVolumeTest;

TEST_F(AttributesTest, GetAttributesSendsTheHandleOnlyWhenTheItemHasOne)
{
    auto file = lookup(root(), "file");
    // This first call runs while the item has no handle.
    ASSERT_TRUE(await(host->getAttributes(file)).has_value());
    // Giving the item a handle makes the next GETATTR carry it.
    file->fh = std::make_shared<Item::FileHandle>(FSKit::FSVolumeOpenModes::read, 0x1122334455667788, 0, 0);
    const auto result = await(host->getAttributes(file));
    ASSERT_TRUE(result.has_value());
    // The result is the item's own attributes record, and it reports the tree's size of 5.
    EXPECT_EQ(*result, file->attributes) << "the item's own record, updated in place";
    EXPECT_EQ((*result)->size(), 5u);
    const auto sent = requestsOf(peer(), FUSE_GETATTR);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header.nodeid, fileNode);
    // Without a handle, the GETATTR body is sixteen zero bytes.
    EXPECT_EQ(CVTestSupport::Bytes(sent[0].body().begin(), sent[0].body().end()), CVTestSupport::Bytes(16));
    ASSERT_EQ(sent[1].body().size(), sizeof(fuse_getattr_in));
    // With a handle, its value goes into the record's fh field.
    EXPECT_EQ(sent[1].bodyRecord<fuse_getattr_in>().fh, 0x1122334455667788u);
    EXPECT_EQ(sent[1].bodyRecord<fuse_getattr_in>().getattr_flags, 0u);
}

// A GETATTR reply cut to `length` bytes, and whether the volume takes it.
struct ReplyCase {
    const char* name;
    std::size_t length;
    bool accepted;
};

void PrintTo(const ReplyCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class AttributeReplyTest : public AttributesTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(AttributeReplyTest, ShortRepliesFailAndLeaveTheAttributes)
{
    auto file = lookup(root(), "file");
    const auto node = fileNode;
    const auto length = GetParam().length;
    // The handler replies with the file's real attributes but a size of 1234, then resizes the
    // encoded record to `length`.
    peer().setHandler(FUSE_GETATTR, [this, node, length](const FUSEPeer::ReceivedRequest&) {
        fuse_attr_out out{};
        out.attr = tree.attributes(node);
        out.attr.size = 1234;
        auto bytes = CVTestSupport::bytesOf(out);
        bytes.resize(length);
        return FUSEPeer::Response::reply(bytes);
    });
    const auto result = await(host->getAttributes(file));
    EXPECT_EQ(result.has_value(), GetParam().accepted);
    // A refused reply leaves the old size of 5; an accepted one brings 1234.
    EXPECT_EQ(file->attributes->size(), GetParam().accepted ? 1234u : 5u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AttributeReplyTest,
                         ::testing::Values(ReplyCase{"Empty", 0, false}, ReplyCase{"OneShort", 119, false},
                                           ReplyCase{"Exact", 120, true}, ReplyCase{"Longer", 200, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AttributesTest, ReplyErrorsReachFSKitUnchanged)
{
    auto file = lookup(root(), "file");
    // Both handlers answer EACCES, and each call must report that same code.
    peer().setHandler(FUSE_GETATTR, [](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::error(-EACCES); });
    peer().setHandler(FUSE_SETATTR, [](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::error(-EACCES); });
    EXPECT_EQ(posixCode(await(host->getAttributes(file))), EACCES);
    EXPECT_EQ(posixCode(await(host->setAttributes(file, std::make_shared<FSKit::FSItemSetAttributesRequest>()))), EACCES);
}

TEST_F(AttributesTest, SetAttributesOnAnOpenItemSendsItsHandleEvenWithNothingToSet)
{
    auto file = lookup(root(), "file");
    const auto node = fileNode;
    peer().setHandler(FUSE_SETATTR, [this, node](const FUSEPeer::ReceivedRequest&) {
        fuse_attr_out out{};
        out.attr = tree.attributes(node);
        return FUSEPeer::Response::record(out);
    });
    // The item gets a write handle numbered 99, and the request that follows sets nothing.
    file->fh = std::make_shared<Item::FileHandle>(FSKit::FSVolumeOpenModes::write, 99, 0, 0);
    const auto result = await(host->setAttributes(file, std::make_shared<FSKit::FSItemSetAttributesRequest>()));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, file->attributes);
    const auto sent = requestsOf(peer(), FUSE_SETATTR);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].body().size(), sizeof(fuse_setattr_in));
    // `valid` holds only 0x40, the bit that goes with a set fh, because no attribute is requested.
    EXPECT_EQ(sent[0].bodyRecord<fuse_setattr_in>().valid, 0x40u);
    EXPECT_EQ(sent[0].bodyRecord<fuse_setattr_in>().fh, 99u);
}

// One attribute reply that would renumber an item (an inode number other than its node) or change
// its type: refused, and the item keeps its number, type and attributes; the next reply is taken.
enum class Alteration { renumbered, retyped };

// `opcode` is GETATTR or SETATTR, and `alteration` picks what the single bad reply changes.
struct BadAttributesCase {
    const char* name;
    std::uint32_t opcode;
    bool onRoot; // else on "file"
    Alteration alteration;
};

void PrintTo(const BadAttributesCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class BadAttributesTest : public AttributesTest, public ::testing::WithParamInterface<BadAttributesCase> {};

TEST_P(BadAttributesTest, IsEIOAndChangesNothing)
{
    const auto& testCase = GetParam();
    auto top = root();
    auto item = testCase.onRoot ? top : lookup(top, "file");
    ASSERT_NE(item, nullptr);
    // A first good fetch records the item's type, size and mode, to compare against after the bad
    // reply.
    ASSERT_TRUE(await(host->getAttributes(item)).has_value());
    // In this tree the root is node 1 and the file is fileNode.
    const std::uint64_t node = testCase.onRoot ? 1 : fileNode;
    const auto type = item->attributes->type();
    ASSERT_EQ(type, testCase.onRoot ? FSKit::FSItemType::directory : FSKit::FSItemType::file);
    const auto size = item->attributes->size();
    const auto mode = item->attributes->mode();
    const auto alteration = testCase.alteration;
    // Only the next reply to `opcode` on this node is altered. Its size becomes 1234, and either
    // the inode number moves by 1000 or the type flips.
    alterOnce(
        testCase.opcode, replyAttributes,
        [alteration](CVChannel::fuse_attr& attr) {
            attr.size = 1234;
            if (alteration == Alteration::renumbered) {
                attr.ino += 1000;
            } else {
                // The permission bits are kept and the type bits switch: a directory (0040000)
                // becomes a regular file (0100000), and anything else becomes a directory.
                attr.mode = (attr.mode & 07777) | ((attr.mode & 0170000) == 0040000 ? 0100000 : 0040000);
            }
        },
        [node](const FUSEPeer::ReceivedRequest& request) { return request.header.nodeid == node; });
    auto newMode = std::make_shared<FSKit::FSItemSetAttributesRequest>();
    newMode->setMode(0600);
    // SETATTR asks for mode 0600, so that its effect in the process shows in the later fetch.
    const auto result = testCase.opcode == FUSE_GETATTR ? await(host->getAttributes(item)) : await(host->setAttributes(item, newMode));
    EXPECT_EQ(posixCode(result), EIO);
    // The item's file ID is its node plus one, and the refused reply does not change it.
    EXPECT_EQ(item->fileID(), node + 1);
    EXPECT_EQ(item->attributes->type(), type);
    EXPECT_EQ(item->attributes->size(), size);
    EXPECT_EQ(item->attributes->mode(), mode);
    // The refused reply adds no lookup under the item's ID.
    EXPECT_EQ(volume->itemStore().lookups(node + 1), 1);

    // The next reply is a good one, and taken: what SETATTR did in the process shows.
    const auto again = await(host->getAttributes(item));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(item->fileID(), node + 1);
    EXPECT_EQ(item->attributes->type(), type);
    // Only SETATTR changed the mode in the process, so the fresh reply shows 0600 after SETATTR
    // and the old mode after GETATTR.
    EXPECT_EQ(item->attributes->mode(), testCase.opcode == FUSE_SETATTR ? 0600u : mode);
    // Later requests still go to the original node, not to the renumbered one.
    EXPECT_EQ(requestsOf(peer(), testCase.opcode).back().header.nodeid, node);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadAttributesTest,
                         ::testing::Values(BadAttributesCase{"GetattrRenumbersAFile", FUSE_GETATTR, false, Alteration::renumbered},
                                           BadAttributesCase{"GetattrMakesAFileADirectory", FUSE_GETATTR, false, Alteration::retyped},
                                           BadAttributesCase{"GetattrRenumbersTheRoot", FUSE_GETATTR, true, Alteration::renumbered},
                                           BadAttributesCase{"GetattrMakesTheRootAFile", FUSE_GETATTR, true, Alteration::retyped},
                                           BadAttributesCase{"SetattrRenumbersAFile", FUSE_SETATTR, false, Alteration::renumbered},
                                           BadAttributesCase{"SetattrMakesAFileADirectory", FUSE_SETATTR, false, Alteration::retyped},
                                           BadAttributesCase{"SetattrMakesTheRootAFile", FUSE_SETATTR, true, Alteration::retyped}),
                         [](const auto& info) { return std::string(info.param.name); });

// The root is a directory from its activation on: even its first attribute reply cannot make it a file.
TEST_F(AttributesTest, TheRootsFirstReplyCannotMakeItAFile)
{
    auto top = root();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->attributes->type(), FSKit::FSItemType::directory);
    // With no filter, the next GETATTR reply on any node is altered to a regular file mode.
    alterOnce(FUSE_GETATTR, replyAttributes, [](CVChannel::fuse_attr& attr) { attr.mode = 0100644; });
    EXPECT_EQ(posixCode(await(host->getAttributes(top))), EIO);
    EXPECT_EQ(top->attributes->type(), FSKit::FSItemType::directory);
    const auto again = await(host->getAttributes(top));
    // The next reply is unaltered and accepted, and the root stays a directory.
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->type(), FSKit::FSItemType::directory);
}

struct HandleCase {
    const char* name;
    std::uint32_t handleFlags; // the open flags the item's handle was opened with
    bool resizes;              // the request changes the size (else the mode)
    // Whether the SETATTR record carries the handle's number.
    bool sendsHandle;
};

void PrintTo(const HandleCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class SetAttributesHandleTest : public AttributesTest, public ::testing::WithParamInterface<HandleCase> {};

// The process truncates through the handle it is given: one opened for reading only cannot.
TEST_P(SetAttributesHandleTest, ASizeChangeSendsTheHandleOnlyWhenItWasOpenedForWriting)
{
    auto file = lookup(root(), "file");
    const auto node = fileNode;
    // The process answers SETATTR with the node's current attributes.
    peer().setHandler(FUSE_SETATTR, [this, node](const FUSEPeer::ReceivedRequest&) {
        fuse_attr_out out{};
        out.attr = tree.attributes(node);
        return FUSEPeer::Response::record(out);
    });
    // Only the open flags vary between cases, so they alone decide whether the handle is sent.
    file->fh = std::make_shared<Item::FileHandle>(FSKit::FSVolumeOpenModes::read, 99, GetParam().handleFlags, 0);
    auto wanted = std::make_shared<FSKit::FSItemSetAttributesRequest>();
    if (GetParam().resizes) {
        wanted->setSize(0);
    } else {
        wanted->setMode(0600);
    }
    ASSERT_TRUE(await(host->setAttributes(file, wanted)).has_value());
    const auto sent = requestsOf(peer(), FUSE_SETATTR);
    ASSERT_EQ(sent.size(), 1u);
    const auto record = sent[0].bodyRecord<fuse_setattr_in>();
    // The 0x40 bit in `valid` and the handle number in fh appear together or not at all.
    EXPECT_EQ((record.valid & 0x40u) != 0, GetParam().sendsHandle);
    EXPECT_EQ(record.fh, GetParam().sendsHandle ? 99u : 0u);
    // The size bit 0x8 or the mode bit 0x1 is set either way.
    EXPECT_NE(record.valid & (GetParam().resizes ? 0x8u : 0x1u), 0u) << "the attribute itself goes out";
}

INSTANTIATE_TEST_SUITE_P(Cases, SetAttributesHandleTest,
                         ::testing::Values(HandleCase{"SizeThroughAReadOnlyHandle", 0, true, false},
                                           HandleCase{"SizeThroughAReadOnlyLinkHandle", 0x200000, true, false},
                                           HandleCase{"SizeThroughAWriteOnlyHandle", 1, true, true},
                                           HandleCase{"SizeThroughAReadWriteHandle", 2, true, true},
                                           HandleCase{"ModeThroughAReadOnlyHandle", 0, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AttributesTest, WithoutAChannelGetAttributesIsENXIO)
{
    // A fake daemon service with an empty handler stays registered while the volume deactivates.
    FakeService daemon(CVFSModule::Service::daemon.machService(), [](const XPCDictionary&, XPCDictionary&) {});
    auto file = lookup(root(), "file");
    ASSERT_TRUE(await(host->deactivate()).has_value());
    // After deactivation the volume has no channel, and both calls fail with ENXIO.
    EXPECT_EQ(posixCode(await(host->getAttributes(file))), ENXIO);
    EXPECT_EQ(posixCode(await(host->setAttributes(file, std::make_shared<FSKit::FSItemSetAttributesRequest>()))), ENXIO);
}

// Two get-attributes calls that both hold the item shared: one upgrades in place, the other's
// upgrade is refused and it runs again under an exclusive lock. Each sends GETATTR once.
TEST_F(AttributesTest, OverlappingGetAttributesMeetInTheUpgradeAndSendOneRequestEach)
{
    auto file = lookup(root(), "file");
    // The baseline count includes any earlier GETATTR, so only the two new calls are counted
    // below.
    const auto before = requestsOf(peer(), FUSE_GETATTR).size();
    // A reader holds the item shared until the gate opens, so both calls join it shared.
    auto made = CVFoundation::AsyncFuture<void>::makeFuture();
    const auto gate = made.first;
    const auto opening = made.second;
    auto reader = Concurrency::spawn([file, gate]() -> Concurrency::Task<void> {
        std::vector<Item::LockStateConstraint> shared{Item::LockStateConstraint::reading(file)};
        // withLocks holds the file for reading until the body returns, which happens when the gate
        // opens.
        auto held = Item::withLocks(std::move(shared), [gate]() -> Concurrency::Task<void> { co_await gate->wait(); });
        co_await held;
    });
    // Lets the reader take its shared lock before either call starts.
    Concurrency::waitForIdle();
    auto first = host->getAttributes(file);
    auto second = host->getAttributes(file);
    // Everything runnable has run: one call waits in its upgrade, the other for the exclusive lock.
    Concurrency::waitForIdle();
    // While the reader holds the item, no GETATTR has gone out yet.
    EXPECT_EQ(requestsOf(peer(), FUSE_GETATTR).size(), before);
    EXPECT_FALSE(first.hasArrived());
    EXPECT_FALSE(second.hasArrived());
    // Opening the gate ends the reader's hold, letting one call finish its upgrade and the other
    // then run exclusively.
    opening.resolve();
    EXPECT_TRUE(await(first).has_value());
    EXPECT_TRUE(await(second).has_value());
    // The reader's task must also finish.
    Concurrency::blockOn(reader.value());
    // Exactly two new requests arrive, so the call whose upgrade was refused sends GETATTR only
    // once, on its exclusive run.
    EXPECT_EQ(requestsOf(peer(), FUSE_GETATTR).size(), before + 2);
}

} // namespace
} // namespace CVFSModuleTest
