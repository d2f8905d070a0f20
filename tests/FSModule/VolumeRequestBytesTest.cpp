// The exact bytes of the requests that enumerating, creating, removing and renaming items, access
// checks and volume renaming send: one table, each record written out field by field in the
// wire's little-endian order rather than through the record types.

#include "tests/FSModule/VolumeTestSupport.hpp"

#include "Platform/FSKit/Host/DirectoryEntryCollector.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace CVFSModuleTest {
namespace {

using namespace CVChannel;
using CVTestSupport::Bytes;
using FSKit::FSFileName;

// Writes the low `width` bytes of `value`, least significant first, matching the wire's
// little-endian fields: le(0x0A02, 4) gives 02 0A 00 00, and any bits above 8 * width are dropped.
Bytes le(std::uint64_t value, std::size_t width)
{
    Bytes bytes(width);
    for (std::size_t index = 0; index < width; ++index) {
        bytes[index] = static_cast<std::byte>((value >> (8 * index)) & 0xFF);
    }
    return bytes;
}
// Fixed-width fields: four bytes for the 32-bit members and eight for the 64-bit ones, so a body
// can be written field by field in order.
Bytes u32(std::uint64_t value) { return le(value, 4); }
Bytes u64(std::uint64_t value) { return le(value, 8); }
// A name and its zero byte.
Bytes name(std::string_view text)
{
    Bytes bytes = CVTestSupport::bytesOfText(text);
    bytes.push_back(std::byte{0});
    return bytes;
}
// Padding and reserved fields, which the volume is expected to leave zero.
Bytes zeros(std::size_t count) { return Bytes(count); }

// Joins the parts in the order given, so the list reads like the record's field order.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The fixture's tree: root 1, dir 2 (with inner 3), file 4, link 5; the tree's handles count
// from 1, so the first open gets handle 1.
constexpr std::uint64_t dir = 2;
constexpr std::uint64_t file = 4;
constexpr std::uint64_t link = 5;
// The first item a case creates gets the node after link's 5, which is why its SETATTR and RELEASE
// are expected on node 6.
constexpr std::uint64_t firstNew = 6;

class ItemRequestBytesTest;

// One table row: `action` drives the volume through the host, `node` is the nodeid expected in the
// request header, and `body` is every byte after the 40-byte header.
struct BytesCase {
    const char* name;
    std::function<void(ItemRequestBytesTest&)> action;
    std::uint32_t opcode; // the last request of this opcode is compared
    std::uint64_t node;
    Bytes body;
};

// Lets gtest name a failing case by its row name rather than dumping the function and byte vector.
void PrintTo(const BytesCase& testCase, std::ostream* out) { *out << testCase.name; }

class ItemRequestBytesTest : public LoadedVolumeTest, public ::testing::WithParamInterface<BytesCase> {
public:
    using LoadedVolumeTest::await;
    using LoadedVolumeTest::host;
    using LoadedVolumeTest::peer;
    using LoadedVolumeTest::tree;

    // Activates the volume and fetches the root's attributes only on the first call, then caches
    // the item so every later call in the same case works on the same root.
    std::shared_ptr<Item> top()
    {
        if (!rootItem) {
            rootItem = root();
            EXPECT_TRUE(await(host->getAttributes(rootItem)).has_value());
        }
        return rootItem;
    }
    std::shared_ptr<Item> find(const std::string& entry) { return lookup(top(), entry); }
    FSFileName named(const std::string& text) { return FSFileName::initWithString(text); }

    // Opens the root for reading, enumerates it from cookie 0 into a collector built with 100,
    // then closes it; passing `attributes` asks for each entry's attributes as well, which is what
    // makes the EntryGetattr case send a GETATTR for link.
    void enumerate(std::optional<FSKit::FSItemGetAttributesRequest> attributes)
    {
        EXPECT_TRUE(await(host->openItem(top(), FSKit::FSVolumeOpenModes::read)).has_value());
        auto packer = std::make_shared<FSKit::DirectoryEntryCollector>(100);
        EXPECT_TRUE(await(host->enumerateDirectory(top(), 0, packer, attributes)).has_value());
        EXPECT_TRUE(await(host->closeItem(top())).has_value());
    }

    // Enumerates the root while READDIR answers one entry, the directory "dir" under inode number
    // 0xFFFFFFFF, and then nothing more.
    void enumerateOneEntry()
    {
        // The counter sits behind a shared_ptr so every copy of the handler shares it: the first
        // READDIR gets the single entry, and each later one gets an empty reply, which ends the
        // listing.
        peer().setHandler(FUSE_READDIR, [calls = std::make_shared<int>(0)](const FUSEPeer::ReceivedRequest&) {
            if ((*calls)++ > 0) {
                return FUSEPeer::Response::reply();
            }
            // A directory entry of 8-byte inode, 8-byte offset 1, name length 3 and type 4, then
            // the name; 24 + 3 = 27 bytes, so 5 zero bytes pad it to 32, a multiple of 8.
            return FUSEPeer::Response::reply(cat({u64(0xFFFFFFFF), u64(1), u32(3), u32(4), CVTestSupport::bytesOfText("dir"), zeros(5)}));
        });
        enumerate(std::nullopt);
    }

    // Sets a mode on the request only when one is given, so the cases can compare a SETATTR sent
    // with and without a mode.
    void create(const std::string& entry, FSKit::FSItemType type, std::optional<std::uint32_t> mode)
    {
        auto request = std::make_shared<FSKit::FSItemSetAttributesRequest>();
        if (mode) {
            request->setMode(*mode);
        }
        EXPECT_TRUE(await(host->createItem(top(), named(entry), type, request)).has_value());
    }

private:
    // Empty until top() first runs.
    std::shared_ptr<Item> rootItem;
};

// Runs the row's action, then compares the last request of the row's opcode against a header built
// from the row: length 40 plus the body, the opcode, a zeroed unique, the node, and 16 zero bytes
// for the remaining header fields; for Unlink, name("file") is 5 bytes, so the length is 45. The
// ledger check then confirms that every lookup the action caused is still accounted for.
TEST_P(ItemRequestBytesTest, MatchesTheWire)
{
    const auto& testCase = GetParam();
    testCase.action(*this);
    const auto sent = requestsOf(peer(), testCase.opcode);
    ASSERT_FALSE(sent.empty());
    Bytes actual = sent.back().bytes;
    std::fill_n(actual.begin() + 8, 8, std::byte{0}); // the unique differs from run to run
    const Bytes expected = cat({u32(40 + testCase.body.size()), u32(testCase.opcode), zeros(8), u64(testCase.node), zeros(16), testCase.body});
    EXPECT_EQ(actual, expected);
    expectLedgerBalanced();
}

// Each body is written field by field in wire order; for instance, Readdir expects handle 1 (the
// first open) and offset 5, after the five entries already read, followed by the read size and
// zero fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, ItemRequestBytesTest,
    ::testing::Values(
        BytesCase{"Readdir", [](ItemRequestBytesTest& test) { test.enumerate(std::nullopt); }, FUSE_READDIR, 1,
                  // The last READDIR: it continues after ".", "..", dir, file and link.
                  cat({u64(1), u64(5), u32(10240), u32(0), u64(0), u32(0), u32(0)})},
        BytesCase{"EntryGetattr",
                  [](ItemRequestBytesTest& test) { test.enumerate(FSKit::FSItemGetAttributesRequest(FSKit::FSItemAttribute::mode)); },
                  FUSE_GETATTR, link, zeros(16)},
        BytesCase{"EntryLookup", [](ItemRequestBytesTest& test) { test.enumerateOneEntry(); }, FUSE_LOOKUP, 1, name("dir")},
        BytesCase{"EntryForget",
                  [](ItemRequestBytesTest& test) {
                      // Looking up the one entry gives node 2 a lookup count; the FORGET sent for
                      // it returns a count of 1, so the ledger still balances.
                      test.enumerateOneEntry();
                      // FORGET has no reply: a later request marks its arrival.
                      EXPECT_TRUE(test.await(test.host->getAttributes(test.top())).has_value());
                  },
                  FUSE_FORGET, dir, u64(1)},
        BytesCase{"Create", [](ItemRequestBytesTest& test) { test.create("new", FSKit::FSItemType::file, std::nullopt); }, FUSE_CREATE, 1,
                  cat({u32(0xA02), u32(0755), u32(0), u32(0), name("new")})},
        BytesCase{"CreateSetattr", [](ItemRequestBytesTest& test) { test.create("new", FSKit::FSItemType::file, std::nullopt); }, FUSE_SETATTR,
                  firstNew, cat({u32(0x40), u32(0), u64(1), zeros(112)})},
        BytesCase{"CreateSetattrWithMode", [](ItemRequestBytesTest& test) { test.create("new", FSKit::FSItemType::file, 0600); },
                  FUSE_SETATTR, firstNew, cat({u32(0x41), u32(0), u64(1), zeros(52), u32(0600), zeros(56)})},
        BytesCase{"CreateRelease", [](ItemRequestBytesTest& test) { test.create("new", FSKit::FSItemType::file, std::nullopt); },
                  FUSE_RELEASE, firstNew, cat({u64(1), u32(0x202), u32(0), u64(0)})},
        BytesCase{"Mkdir", [](ItemRequestBytesTest& test) { test.create("d", FSKit::FSItemType::directory, 0700); }, FUSE_MKDIR, 1,
                  cat({u32(0700), u32(0), name("d")})},
        BytesCase{"Mknod", [](ItemRequestBytesTest& test) { test.create("p", FSKit::FSItemType::fifo, 0644); }, FUSE_MKNOD, 1,
                  cat({u32(0010644), u32(0), u32(0), u32(0), name("p")})},
        BytesCase{"Symlink",
                  [](ItemRequestBytesTest& test) {
                      // Sent with empty attributes; the body is the new name and then the target,
                      // each with its own zero byte.
                      EXPECT_TRUE(test.await(test.host->createSymbolicLink(test.top(), test.named("ln"),
                                                                            std::make_shared<FSKit::FSItemSetAttributesRequest>(),
                                                                            test.named("a/b")))
                                      .has_value());
                  },
                  FUSE_SYMLINK, 1, cat({name("ln"), name("a/b")})},
        BytesCase{"Link",
                  [](ItemRequestBytesTest& test) {
                      // The header carries the new parent, dir, and the body carries the existing
                      // node, file, followed by the new name.
                      EXPECT_TRUE(test.await(test.host->createLink(test.find("file"), test.find("dir"), test.named("hard"))).has_value());
                  },
                  FUSE_LINK, dir, cat({u64(file), name("hard")})},
        BytesCase{"Unlink",
                  [](ItemRequestBytesTest& test) {
                      // The header names the parent, the root, and the body holds only the entry
                      // name; the item being removed does not appear in the request.
                      EXPECT_TRUE(test.await(test.host->removeItem(test.find("file"), test.top(), test.named("file"))).has_value());
                  },
                  FUSE_UNLINK, 1, name("file")},
        BytesCase{"Rmdir",
                  [](ItemRequestBytesTest& test) {
                      // Added straight into the tree so RMDIR acts on a directory that has no
                      // entries.
                      test.tree.add(1, "empty", MemoryTree::Kind::directory);
                      EXPECT_TRUE(test.await(test.host->removeItem(test.find("empty"), test.top(), test.named("empty"))).has_value());
                  },
                  FUSE_RMDIR, 1, name("empty")},
        BytesCase{"RenameExclusive",
                  [](ItemRequestBytesTest& test) {
                      // Nothing exists at the destination: the header holds the source parent 1,
                      // and the body holds the destination directory dir, flags 4 and then both
                      // names.
                      EXPECT_TRUE(test.await(test.host->renameItem(test.find("file"), test.top(), test.named("file"), test.find("dir"),
                                                                   test.named("moved")))
                                      .has_value());
                  },
                  FUSE_RENAME, 1, cat({u64(dir), u32(4), u32(0), name("file"), name("moved")})},
        BytesCase{"RenameReplacing",
                  [](ItemRequestBytesTest& test) {
                      // Passing the item already at the destination, link, changes the flags field
                      // to 0, while both parents are the root.
                      EXPECT_TRUE(test.await(test.host->renameItem(test.find("file"), test.top(), test.named("file"), test.top(),
                                                                   test.named("link"), test.find("link")))
                                      .has_value());
                  },
                  FUSE_RENAME, 1, cat({u64(1), u32(0), u32(0), name("file"), name("link")})},
        BytesCase{"Access",
                  [](ItemRequestBytesTest& test) {
                      // The mask 0x2 | 0x4 reaches the wire as 6 in the first field.
                      EXPECT_TRUE(test.await(test.host->checkAccess(test.find("file"), FSKit::FSAccessMask(0x2 | 0x4))).has_value());
                  },
                  FUSE_ACCESS, file, cat({u32(6), u32(0)})},
        BytesCase{"SetVolumeName",
                  [](ItemRequestBytesTest& test) { EXPECT_TRUE(test.await(test.host->setVolumeName(test.named("Vol"))).has_value()); },
                  FUSE_SETVOLUMENAME, 0, name("Vol")}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace CVFSModuleTest
