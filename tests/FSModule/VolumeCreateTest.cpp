// Creating items: files, directories and special nodes with their attributes, symbolic and hard
// links, the CREATE handle given back, and entries no item can stand for.

#include "tests/FSModule/VolumeTestSupport.hpp"

#include "Channel/Messages/OperationRecords.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <ostream>

namespace CVFSModuleTest {
namespace {

using CVChannel::fuse_create_in;
using CVChannel::fuse_entry_out;
using CVChannel::fuse_forget_in;
using CVChannel::fuse_mkdir_in;
using CVChannel::fuse_mknod_in;
using CVChannel::fuse_open_out;
using CVChannel::fuse_release_in;
using CVChannel::fuse_setattr_in;
using CVChannel::FUSE_CREATE;
using CVChannel::FUSE_FORGET;
using CVChannel::FUSE_LINK;
using CVChannel::FUSE_LOOKUP;
using CVChannel::FUSE_MKDIR;
using CVChannel::FUSE_MKNOD;
using CVChannel::FUSE_OPEN;
using CVChannel::FUSE_RELEASE;
using CVChannel::FUSE_SETATTR;
using CVChannel::FUSE_SYMLINK;
using CVTestSupport::Bytes;
using FSKit::FSFileName;
using FSKit::FSItemType;

// Bit of fuse_setattr_in.valid that goes with the fh field, which the create tests match against
// the RELEASE handle.
constexpr std::uint32_t fattrFileHandle = 0x40;
// Bit of fuse_setattr_in.valid that marks the mode as sent.
constexpr std::uint32_t fattrMode = 0x1;

// Includes the terminating zero, since size() + 1 reaches past the text: "file" becomes 5 bytes.
Bytes nameBytes(const std::string& name) { return CVTestSupport::bytesOfText(std::string_view(name.c_str(), name.size() + 1)); }

// A null mode leaves the request without one, so the create must choose; the file cases show it
// sending 0755 then.
std::shared_ptr<FSKit::FSItemSetAttributesRequest> withMode(std::optional<std::uint32_t> mode)
{
    auto request = std::make_shared<FSKit::FSItemSetAttributesRequest>();
    if (mode) {
        request->setMode(*mode);
    }
    return request;
}

class CreateTest : public LoadedVolumeTest {
protected:
    // Wraps createItem and waits for its result; the mode, when given, goes in the attributes
    // request.
    FSKit::FSResult<FSKit::FSItemAndName> create(const std::shared_ptr<Item>& directory, const std::string& name, FSItemType type,
                                                 std::optional<std::uint32_t> mode = std::nullopt)
    {
        return await(host->createItem(directory, FSFileName::initWithString(name), type, withMode(mode)));
    }

    // Makes `name` in `directory` by `opcode` (CREATE, MKDIR, MKNOD of a FIFO, SYMLINK, or LINK to
    // `linked`), as FSKit asks for it.
    FSKit::FSResult<void> make(std::uint32_t opcode, const std::shared_ptr<Item>& directory, const std::string& name,
                               const std::shared_ptr<Item>& linked)
    {
        const auto fileName = FSFileName::initWithString(name);
        // Drops the value and keeps only success or the error, so the differently typed results of
        // the four calls share one return type.
        const auto outcome = [](const auto& result) { return result ? FSKit::FSResult<void>() : std::unexpected(result.error()); };
        // LOOKUP is included so entry-handling cases also cover plain lookups. The default maps
        // CREATE to a file, MKDIR to a directory, and anything else to a FIFO, which MKNOD sends.
        switch (opcode) {
        case FUSE_LINK: return outcome(await(host->createLink(linked, directory, fileName)));
        // The name doubles as the link's target, since only the entry matters to the callers.
        case FUSE_SYMLINK: return outcome(await(host->createSymbolicLink(directory, fileName, withMode(std::nullopt), fileName)));
        case FUSE_LOOKUP: return outcome(await(host->lookup(directory, fileName)));
        default:
            return outcome(create(directory, name,
                                  opcode == FUSE_CREATE  ? FSItemType::file
                                  : opcode == FUSE_MKDIR ? FSItemType::directory
                                                         : FSItemType::fifo));
        }
    }

    // The requests of the create, from the first request after the ones sent so far.
    std::vector<FUSEPeer::ReceivedRequest> requestsSince(std::size_t count)
    {
        auto all = peer().requests();
        // min keeps the start inside the vector: a count past the end gives an empty result; 5
        // requests with count 3 give the last 2.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size())), all.end()};
    }
};

struct KindCase {
    const char* name;
    FSItemType type;
    std::optional<std::uint32_t> mode;
    // Opcodes in the order the create must send them.
    std::vector<std::uint32_t> opcodes; // sent by the create
    // Mode of the CREATE, MKDIR or MKNOD record.
    std::uint32_t sentMode;             // in the first request's record
    // Full mode, type bits included, that the tree holds afterwards.
    std::uint32_t treeMode;             // of the node afterwards
};

void PrintTo(const KindCase& testCase, std::ostream* out) { *out << testCase.name; }

class CreateKindTest : public CreateTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(CreateKindTest, SendsTheRecordSetsTheAttributesAndStoresTheItem)
{
    const auto& testCase = GetParam();
    auto top = root();
    // Counting first lets only this create's requests be checked.
    const std::size_t before = peer().requests().size();
    auto result = create(top, "new", testCase.type, testCase.mode);
    ASSERT_TRUE(result.has_value()) << result.error().what();
    auto item = std::dynamic_pointer_cast<Item>(result->item);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(result->name, FSFileName::initWithString("new"));
    const auto node = tree.child(1, "new");
    ASSERT_TRUE(node.has_value());
    // File IDs are node ids plus one, so the root, node 1, appears as parent 2.
    EXPECT_EQ(item->fileID(), *node + 1);
    EXPECT_EQ(item->attributes->parentID(), 2u);
    // The item's mode keeps only the permission bits (07777), while the tree's node keeps the type
    // bits too.
    EXPECT_EQ(item->attributes->mode(), testCase.treeMode & 07777);
    EXPECT_EQ(tree.attributes(*node).mode, testCase.treeMode);
    // The new item starts in the store with one counted lookup.
    EXPECT_EQ(volume->itemStore().lookups(*node + 1), 1);
    EXPECT_EQ(item->fh, nullptr) << "the create's handle is never kept";
    // No handle is left open in the tree, so the CREATE handle was returned.
    EXPECT_TRUE(tree.openHandles().empty());

    const auto sent = requestsSince(before);
    std::vector<std::uint32_t> sentOpcodes;
    for (const auto& request : sent) {
        sentOpcodes.push_back(request.header.opcode);
    }
    // Asserted before indexing, so sent[1] exists; every case sends SETATTR second.
    ASSERT_EQ(sentOpcodes, testCase.opcodes);
    EXPECT_EQ(sent[0].header.nodeid, 1u);
    const auto& setattr = sent[1];
    EXPECT_EQ(setattr.header.nodeid, *node);
    const auto setBody = setattr.bodyRecord<fuse_setattr_in>();
    // For a file the SETATTR carries the CREATE handle in fh, and RELEASE returns that same handle
    // on the new node; 0xA02 and 0x202 are the fixed open and release flags.
    if (testCase.type == FSItemType::file) {
        const auto createBody = sent[0].bodyRecord<fuse_create_in>();
        EXPECT_EQ(createBody.flags, 0xA02u);
        EXPECT_EQ(createBody.mode, testCase.sentMode);
        EXPECT_EQ(setBody.valid & fattrFileHandle, fattrFileHandle);
        const auto release = sent[2].bodyRecord<fuse_release_in>();
        EXPECT_EQ(setBody.fh, release.fh);
        EXPECT_EQ(release.flags, 0x202u);
        EXPECT_EQ(sent[2].header.nodeid, *node);
    } else if (testCase.type == FSItemType::directory) {
        EXPECT_EQ(sent[0].bodyRecord<fuse_mkdir_in>().mode, testCase.sentMode);
        EXPECT_EQ(setBody.valid & fattrFileHandle, 0u);
    } else {
        const auto mknod = sent[0].bodyRecord<fuse_mknod_in>();
        EXPECT_EQ(mknod.mode, testCase.sentMode);
        EXPECT_EQ(mknod.rdev, 0u);
    }
    // The mode bit is set only when the caller asked for a mode, even though a file without one
    // still gets 0755 on CREATE.
    EXPECT_EQ((setBody.valid & fattrMode) != 0, testCase.mode.has_value());
    expectLedgerBalanced();
}

// CREATE and MKDIR send permission bits alone, while MKNOD sends type bits too: 0644 for a FIFO
// goes out as 0010644.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateKindTest,
    ::testing::Values(KindCase{"FileWithoutModeGets755", FSItemType::file, std::nullopt, {FUSE_CREATE, FUSE_SETATTR, FUSE_RELEASE}, 0755, 0100755},
                      KindCase{"FileWithMode", FSItemType::file, 0600, {FUSE_CREATE, FUSE_SETATTR, FUSE_RELEASE}, 0600, 0100600},
                      KindCase{"Directory700", FSItemType::directory, 0700, {FUSE_MKDIR, FUSE_SETATTR}, 0700, 0040700},
                      KindCase{"Fifo644", FSItemType::fifo, 0644, {FUSE_MKNOD, FUSE_SETATTR}, 0010644, 0010644},
                      KindCase{"Socket600", FSItemType::socket, 0600, {FUSE_MKNOD, FUSE_SETATTR}, 0140600, 0140600},
                      KindCase{"CharacterDevice", FSItemType::charDevice, 0640, {FUSE_MKNOD, FUSE_SETATTR}, 0020640, 0020640},
                      KindCase{"BlockDevice", FSItemType::blockDevice, 0640, {FUSE_MKNOD, FUSE_SETATTR}, 0060640, 0060640}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CreateTest, AnExistingNameIsEEXISTAndStoresNothing)
{
    auto top = root();
    // Both existing names fail with EEXIST, whatever kind is asked for.
    EXPECT_EQ(posixCode(create(top, "dir", FSItemType::directory)), EEXIST);
    EXPECT_EQ(posixCode(create(top, "file", FSItemType::file)), EEXIST);
    // nullopt means the store holds no entry for that file ID.
    EXPECT_EQ(volume->itemStore().lookups(dirNode + 1), std::nullopt);
    EXPECT_EQ(volume->itemStore().lookups(fileNode + 1), std::nullopt);
    // No attributes are set after a refused create.
    EXPECT_EQ(requestsOf(peer(), FUSE_SETATTR).size(), 0u);
    expectLedgerBalanced();
}

// A process that answers CREATE with a node the volume knows already: the item is not new, so it
// gets no attributes, but the handle still goes back and the lookup is counted.
TEST_F(CreateTest, ANodeTheStoreHoldsIsReturnedCountedAndItsHandleReleased)
{
    auto top = root();
    auto known = lookup(top, "file");
    // The reply is the tree's LOOKUP entry for "file" followed by an OPEN reply for its node, the
    // shape of a CREATE reply for an existing node.
    peer().setHandler(FUSE_CREATE, [this](const FUSEPeer::ReceivedRequest&) {
        auto entry = tree.answer(synthetic(FUSE_LOOKUP, 1, nameBytes("file")));
        auto opened = tree.answer(synthetic(FUSE_OPEN, fileNode, CVTestSupport::bytesOf(CVChannel::fuse_open_in{2, 0})));
        Bytes payload = *entry.payload;
        payload.insert(payload.end(), opened.payload->begin(), opened.payload->end());
        return FUSEPeer::Response::reply(std::move(payload));
    });
    auto result = create(top, "file", FSItemType::file);
    ASSERT_TRUE(result.has_value());
    // The stored item object itself comes back, now counted twice: once for the earlier lookup and
    // once for this create.
    EXPECT_EQ(result->item, known);
    EXPECT_EQ(volume->itemStore().lookups(fileNode + 1), 2);
    EXPECT_EQ(requestsOf(peer(), FUSE_SETATTR).size(), 0u);
    EXPECT_EQ(requestsOf(peer(), FUSE_RELEASE).size(), 1u);
    EXPECT_TRUE(tree.openHandles().empty());
    expectLedgerBalanced();
}

// When SETATTR fails the CREATE handle still goes back; FSKit hears of the first failure.
struct FailureCase {
    const char* name;
    // errno the SETATTR answers with, 0 to leave the tree's answer.
    std::int32_t setattrError;
    // errno the RELEASE answers with, 0 to leave the tree's answer.
    std::int32_t releaseError;
    int expected;
};

void PrintTo(const FailureCase& testCase, std::ostream* out) { *out << testCase.name; }

class CreateFailureTest : public CreateTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CreateFailureTest, TheHandleIsReleasedAndTheFirstErrorReported)
{
    const auto& testCase = GetParam();
    // Only nonzero errors install a failing handler; the other request keeps the tree's answer.
    for (const auto& [opcode, error] : {std::pair{FUSE_SETATTR, testCase.setattrError}, std::pair{FUSE_RELEASE, testCase.releaseError}}) {
        if (error != 0) {
            // Errors travel negated, as the peer's error responses expect.
            peer().setHandler(opcode, [error](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::error(-error); });
        }
    }
    auto top = root();
    EXPECT_EQ(posixCode(create(top, "new", FSItemType::file)), testCase.expected);
    // RELEASE is sent once even when SETATTR failed.
    EXPECT_EQ(requestsOf(peer(), FUSE_RELEASE).size(), 1u);
    const auto node = tree.child(1, "new");
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(volume->itemStore().lookups(*node + 1), 1) << "the item stays stored with its count";
    expectLedgerBalanced();
}

// When both fail, the SETATTR error is the one reported.
INSTANTIATE_TEST_SUITE_P(Cases, CreateFailureTest,
                         ::testing::Values(FailureCase{"SetattrFails", EPERM, 0, EPERM}, FailureCase{"ReleaseFails", 0, EIO, EIO},
                                           FailureCase{"BothFailSetattrWins", EPERM, EIO, EPERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// The SYMLINK body is the name and the target, each ending in a zero byte.
TEST_F(CreateTest, ASymbolicLinkSendsNameAndContentsEachWithAZero)
{
    auto top = root();
    auto result = await(host->createSymbolicLink(top, FSFileName::initWithString("ln"), withMode(std::nullopt),
                                                 FSFileName::initWithString("some/target")));
    ASSERT_TRUE(result.has_value());
    const auto sent = requestsOf(peer(), FUSE_SYMLINK);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.nodeid, 1u);
    // 15 bytes: "ln" (2), a zero, "some/target" (11) and a zero.
    EXPECT_EQ(Bytes(sent[0].body().begin(), sent[0].body().end()), CVTestSupport::bytesOfText(std::string("ln\0some/target\0", 15)));
    const auto node = tree.child(1, "ln");
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(tree.content(*node), "some/target");
    auto item = std::dynamic_pointer_cast<Item>(result->item);
    EXPECT_EQ(item->attributes->type(), FSItemType::symlink);
    // Reading the link back returns the target the SYMLINK carried.
    auto contents = await(host->readSymbolicLink(item));
    ASSERT_TRUE(contents.has_value());
    EXPECT_EQ(*contents, FSFileName::initWithString("some/target"));
    expectLedgerBalanced();
}

// A new symbolic link takes the owner and group asked for, and nothing else: its own mode cannot
// be set, and one set through it would change its target.
struct LinkOwnershipCase {
    const char* name;
    // Owner to ask for; nullopt leaves it unset.
    std::optional<std::uint32_t> uid;
    // Group to ask for; nullopt leaves it unset.
    std::optional<std::uint32_t> gid;
    // Mode to ask for, which the link must ignore.
    std::optional<std::uint32_t> mode;
    std::uint32_t sentValid; // of the SETATTR; 0 when none is sent
};

void PrintTo(const LinkOwnershipCase& testCase, std::ostream* out) { *out << testCase.name; }

class SymbolicLinkOwnershipTest : public CreateTest, public ::testing::WithParamInterface<LinkOwnershipCase> {};

// Only owner and group reach the SETATTR: both give valid 0x2 | 0x4, the group alone 0x4, and a
// mode alone sends no SETATTR at all.
TEST_P(SymbolicLinkOwnershipTest, SetsOnlyOwnerAndGroup)
{
    const auto& testCase = GetParam();
    auto wanted = withMode(testCase.mode);
    if (testCase.uid) {
        wanted->setUid(*testCase.uid);
    }
    if (testCase.gid) {
        wanted->setGid(*testCase.gid);
    }
    auto result = await(host->createSymbolicLink(root(), FSFileName::initWithString("ln"), wanted, FSFileName::initWithString("target")));
    ASSERT_TRUE(result.has_value()) << result.error().what();
    const auto node = tree.child(1, "ln");
    ASSERT_TRUE(node.has_value());
    const auto attributes = tree.attributes(*node);
    const auto setattrs = requestsOf(peer(), FUSE_SETATTR);
    if (testCase.sentValid == 0) {
        EXPECT_TRUE(setattrs.empty());
    } else {
        ASSERT_EQ(setattrs.size(), 1u);
        EXPECT_EQ(setattrs[0].header.nodeid, *node);
        const auto body = setattrs[0].bodyRecord<fuse_setattr_in>();
        EXPECT_EQ(body.valid, testCase.sentValid);
        // Unset fields travel as 0, and the tree's node then keeps owner and group 0.
        EXPECT_EQ(body.uid, testCase.uid.value_or(0));
        EXPECT_EQ(body.gid, testCase.gid.value_or(0));
    }
    EXPECT_EQ(attributes.uid, testCase.uid.value_or(0));
    EXPECT_EQ(attributes.gid, testCase.gid.value_or(0));
    // The node's mode stays 0120777 whatever mode was asked for.
    EXPECT_EQ(attributes.mode, 0120777u) << "the link's mode stays";
    auto item = std::dynamic_pointer_cast<Item>(result->item);
    EXPECT_EQ(item->attributes->uid(), attributes.uid);
    EXPECT_EQ(item->attributes->gid(), attributes.gid);
    // Owner and group are marked consumed only when they were set, and the mode never.
    EXPECT_EQ(wanted->wasAttributeConsumed(FSKit::FSItemAttribute::uid), testCase.uid.has_value());
    EXPECT_EQ(wanted->wasAttributeConsumed(FSKit::FSItemAttribute::gid), testCase.gid.has_value());
    EXPECT_FALSE(wanted->wasAttributeConsumed(FSKit::FSItemAttribute::mode));
    expectLedgerBalanced();
}

INSTANTIATE_TEST_SUITE_P(Cases, SymbolicLinkOwnershipTest,
                         ::testing::Values(LinkOwnershipCase{"OwnerGroupAndMode", 1000, 100, 0644, 0x2 | 0x4},
                                           LinkOwnershipCase{"GroupOnly", std::nullopt, 4242, std::nullopt, 0x4},
                                           LinkOwnershipCase{"ModeOnlySendsNothing", std::nullopt, std::nullopt, 0600, 0},
                                           LinkOwnershipCase{"NothingSendsNothing", std::nullopt, std::nullopt, std::nullopt, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// After SYMLINK succeeds, a refused owner change fails the call with EPERM, yet the new item stays
// stored with one lookup.
TEST_F(CreateTest, ASymbolicLinkWhoseOwnerCannotBeSetFailsWithThatErrorAndStaysStored)
{
    peer().setHandler(FUSE_SETATTR, [](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::error(-EPERM); });
    auto wanted = withMode(std::nullopt);
    wanted->setUid(1000);
    auto result = await(host->createSymbolicLink(root(), FSFileName::initWithString("ln"), wanted, FSFileName::initWithString("target")));
    EXPECT_EQ(posixCode(result), EPERM);
    const auto node = tree.child(1, "ln");
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(volume->itemStore().lookups(*node + 1), 1) << "the item stays stored with its count";
    expectLedgerBalanced();
}

// LINK goes to the target directory's node with the file's node as oldnodeid, and counts a second
// lookup on the file.
TEST_F(CreateTest, AHardLinkCountsOneMoreLookupThatReclaimForgets)
{
    auto top = root();
    auto file = lookup(top, "file");
    auto directory = lookup(top, "dir");
    auto result = await(host->createLink(file, directory, FSFileName::initWithString("second")));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, FSFileName::initWithString("second"));
    const auto sent = requestsOf(peer(), FUSE_LINK);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.nodeid, dirNode);
    EXPECT_EQ(sent[0].bodyRecord<CVChannel::fuse_link_in>().oldnodeid, fileNode);
    EXPECT_EQ(tree.child(dirNode, "second"), fileNode);
    EXPECT_EQ(volume->itemStore().lookups(fileNode + 1), 2);
    expectLedgerBalanced();

    // blockOn yields the reclaim's outcome, itself a result whose value must be present.
    auto reclaimed = Concurrency::blockOn(host->reclaim(file));
    ASSERT_TRUE(reclaimed.has_value());
    EXPECT_TRUE(reclaimed->has_value());
    // Outstanding lookups end with only the directory's single one, so both of the file's were
    // forgotten.
    EXPECT_EQ(tree.waitForOutstanding({{dirNode, 1}}), (std::map<std::uint64_t, std::int64_t>{{dirNode, 1}}));
    const auto forgets = requestsOf(peer(), FUSE_FORGET);
    ASSERT_EQ(forgets.size(), 1u);
    // One FORGET returns both counted lookups at once.
    EXPECT_EQ(forgets[0].bodyRecord<fuse_forget_in>().nlookup, 2u);
    expectLedgerBalanced();
}

// An entry whose node id has no identifier cannot be addressed by any later request: the
// operation fails, nothing is stored, and the lookup the process counted is given back; the
// handle a CREATE opened goes back before that.
struct UnaddressableCase {
    const char* name;
    // Request whose reply carries the entry.
    std::uint32_t opcode;
    // Node id the reply's entry and inode number carry.
    std::uint64_t nodeid;
};

void PrintTo(const UnaddressableCase& testCase, std::ostream* out) { *out << testCase.name; }

class UnaddressableTest : public CreateTest, public ::testing::WithParamInterface<UnaddressableCase> {};

TEST_P(UnaddressableTest, FailsWithEIOStoresNothingAndForgetsOne)
{
    const auto& testCase = GetParam();
    const auto nodeid = testCase.nodeid;
    // The handle put in the open record that follows the entry in each reply.
    constexpr std::uint64_t createHandle = 0x5151;
    auto top = root();
    auto file = lookup(top, "file");
    // Counts a lookup in the tree for the node, as a real entry reply would, then answers an entry
    // for it followed by an open record.
    peer().setHandler(testCase.opcode, [this, nodeid](const FUSEPeer::ReceivedRequest&) {
        tree.counted(nodeid);
        fuse_entry_out entry{};
        entry.nodeid = nodeid;
        entry.attr.ino = nodeid;
        entry.attr.mode = 0100644;
        Bytes payload = CVTestSupport::bytesOf(entry);
        const Bytes opened = CVTestSupport::bytesOf(fuse_open_out{createHandle, 0, 0});
        payload.insert(payload.end(), opened.begin(), opened.end());
        return FUSEPeer::Response::reply(std::move(payload));
    });
    EXPECT_EQ(posixCode(make(testCase.opcode, top, "any", file)), EIO);
    // For the largest node id, node id plus one wraps to file ID 0; the store must hold nothing
    // there.
    EXPECT_EQ(volume->itemStore().lookups(0), std::nullopt);
    EXPECT_EQ(requestsOf(peer(), FUSE_SETATTR).size(), 0u);
    // The store handed out only the root and the file looked up earlier.
    EXPECT_EQ(host->core().items().size(), 2u) << "only the root and the file were handed out";
    expectLedgerBalanced();
    // Exactly one FORGET, with nlookup 1, returns the lookup the handler counted.
    const auto forgets = requestsOf(peer(), FUSE_FORGET);
    ASSERT_EQ(forgets.size(), 1u);
    EXPECT_EQ(forgets[0].header.nodeid, nodeid);
    EXPECT_EQ(forgets[0].bodyRecord<fuse_forget_in>().nlookup, 1u);
    const auto releases = requestsOf(peer(), FUSE_RELEASE);
    // Only CREATE opened a handle, so only CREATE must send a RELEASE.
    if (testCase.opcode != FUSE_CREATE) {
        EXPECT_TRUE(releases.empty());
        return;
    }
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].header.nodeid, nodeid);
    EXPECT_EQ(releases[0].bodyRecord<fuse_release_in>().fh, createHandle);
    EXPECT_EQ(releases[0].bodyRecord<fuse_release_in>().flags, 0x202u);
    // unique numbers rise with each request, so their order shows which request was sent first.
    EXPECT_LT(releases[0].header.unique, forgets[0].header.unique) << "the handle goes back before the node is forgotten";
}

// All 64 bits set; one more wraps to 0.
constexpr std::uint64_t largestNode = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(Cases, UnaddressableTest,
                         ::testing::Values(UnaddressableCase{"LookupLargest", FUSE_LOOKUP, largestNode},
                                           UnaddressableCase{"LookupAllOnes32", FUSE_LOOKUP, 0xFFFFFFFF},
                                           UnaddressableCase{"CreateLargest", FUSE_CREATE, largestNode},
                                           UnaddressableCase{"MkdirAllOnes32", FUSE_MKDIR, 0xFFFFFFFF},
                                           UnaddressableCase{"MknodLargest", FUSE_MKNOD, largestNode},
                                           UnaddressableCase{"SymlinkAllOnes32", FUSE_SYMLINK, 0xFFFFFFFF},
                                           UnaddressableCase{"LinkLargest", FUSE_LINK, largestNode}),
                         [](const auto& info) { return std::string(info.param.name); });

// An entry whose attributes carry an inode number other than its node id cannot be addressed
// either (requests reach an item by that number): refused as above, although the process did
// make the name, which the next lookup then finds as usual.
struct RenumberingCase {
    const char* name;
    // Request whose reply gets the altered inode number.
    std::uint32_t opcode;
    // Kind of item a lookup of the new name must find.
    FSItemType type; // of what the name names
};

void PrintTo(const RenumberingCase& testCase, std::ostream* out) { *out << testCase.name; }

class RenumberingEntryTest : public CreateTest, public ::testing::WithParamInterface<RenumberingCase> {};

// alterOnce adds 1000 to the inode number in the entry attributes of this opcode's next reply
// only.
TEST_P(RenumberingEntryTest, IsRefusedAndTheNameIsFoundByTheNextLookup)
{
    const auto& testCase = GetParam();
    auto top = root();
    auto file = lookup(top, "file");
    alterOnce(testCase.opcode, entryAttributes, [](CVChannel::fuse_attr& attr) { attr.ino += 1000; });
    EXPECT_EQ(posixCode(make(testCase.opcode, top, "new", file)), EIO);
    const auto node = tree.child(1, "new");
    ASSERT_TRUE(node.has_value()) << "the process made the name";
    const bool linked = testCase.opcode == FUSE_LINK;
    // For LINK the name is the existing file, which keeps the one lookup from earlier; any other
    // kind leaves the store without the node's item, and nothing is stored under the altered
    // number either.
    EXPECT_EQ(volume->itemStore().lookups(*node + 1), linked ? std::optional<std::int64_t>(1) : std::nullopt);
    EXPECT_EQ(volume->itemStore().lookups(*node + 1001), std::nullopt);
    // The existing file keeps its file ID.
    EXPECT_EQ(file->fileID(), fileNode + 1);
    EXPECT_EQ(requestsOf(peer(), FUSE_SETATTR).size(), 0u);
    EXPECT_TRUE(tree.openHandles().empty()) << "the handle CREATE opened went back";
    expectLedgerBalanced();
    // One FORGET with nlookup 1 on the real node returns the lookup the refused entry counted.
    const auto forgets = requestsOf(peer(), FUSE_FORGET);
    ASSERT_EQ(forgets.size(), 1u);
    EXPECT_EQ(forgets[0].header.nodeid, *node);
    EXPECT_EQ(forgets[0].bodyRecord<fuse_forget_in>().nlookup, 1u);

    // The next lookup gets an unaltered entry and stores the item as usual: a new one counted
    // once, or, for LINK, the existing file counted a second time.
    auto found = lookup(top, "new");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->fileID(), *node + 1);
    EXPECT_EQ(found->attributes->type(), testCase.type);
    EXPECT_EQ(volume->itemStore().lookups(*node + 1), linked ? 2 : 1);
    if (linked) {
        EXPECT_EQ(found, file);
    }
    expectLedgerBalanced();
}

INSTANTIATE_TEST_SUITE_P(Cases, RenumberingEntryTest,
                         ::testing::Values(RenumberingCase{"Create", FUSE_CREATE, FSItemType::file},
                                           RenumberingCase{"Mkdir", FUSE_MKDIR, FSItemType::directory},
                                           RenumberingCase{"Mknod", FUSE_MKNOD, FSItemType::fifo},
                                           RenumberingCase{"Symlink", FUSE_SYMLINK, FSItemType::symlink},
                                           RenumberingCase{"Link", FUSE_LINK, FSItemType::file}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace CVFSModuleTest
