// Directory enumeration: listings across several READDIR replies, a packer that runs out of room
// and FSKit resuming from its cookie, attributes per entry, and the records a peer can send.

#include "tests/FSModule/VolumeTestSupport.hpp"

#include "Channel/Messages/OperationRecords.hpp"
#include "Platform/FSKit/Host/DirectoryEntryCollector.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace CVFSModuleTest {
namespace {

using CVChannel::fuse_dirent;
using CVChannel::fuse_forget_in;
using CVChannel::fuse_read_in;
using CVChannel::FUSE_FORGET;
using CVChannel::FUSE_GETATTR;
using CVChannel::FUSE_LOOKUP;
using CVChannel::FUSE_READDIR;
using CVTestSupport::Bytes;
using FSKit::DirectoryEntryCollector;
using FSKit::FSItemType;

// The file-type bits of a POSIX mode shifted right by 12 give the directory-entry type that
// READDIR records carry: 0100000 >> 12 is 8 for a regular file, and 0040000 >> 12 is 4 for a
// directory.
constexpr std::uint32_t regularType = 0100000 >> 12;
constexpr std::uint32_t directoryType = 0040000 >> 12;

// One READDIR record: header, name, zero bytes up to a multiple of 8.
Bytes record(std::uint64_t ino, std::uint64_t off, const std::string& name, std::uint32_t type)
{
    // The header holds ino and off as 64-bit fields and namelen and type as 32-bit fields, 24
    // bytes in all. The name length is taken from the string, so a record's name length always
    // matches its text.
    Bytes bytes = CVTestSupport::bytesOf(fuse_dirent{ino, off, static_cast<std::uint32_t>(name.size()), type});
    const Bytes text = CVTestSupport::bytesOfText(name);
    bytes.insert(bytes.end(), text.begin(), text.end());
    // Rounds up to the next multiple of 8. For example, "abc" gives 24 + 3 = 27 bytes, which pads
    // to 32; "abcdefgh" is already 32; a 13-letter name gives 37, which pads to 40.
    bytes.resize((bytes.size() + 7) & ~std::size_t{7});
    return bytes;
}

// Concatenates records into one reply payload in the order given, so that several entries arrive
// in a single READDIR answer.
Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Names that are not text become "<not text>", so a comparison against expected strings fails
// rather than throwing.
std::vector<std::string> namesOf(const std::vector<DirectoryEntryCollector::Entry>& entries)
{
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        names.push_back(entry.name.string().value_or("<not text>"));
    }
    return names;
}

// Adds helpers on top of a loaded volume: open a directory, list it through a packer of fixed
// room, and script or inspect the peer's READDIR traffic.
class EnumerationTest : public LoadedVolumeTest {
protected:
    // The directory, looked up and opened as FSKit does before it lists it.
    std::shared_ptr<Item> openDirectory(const std::string& name)
    {
        // An empty name means the root itself, with no lookup sent.
        auto item = name.empty() ? root() : lookup(root(), name);
        // Attributes first and then an open. Enumeration needs the handle that the open gives; the
        // no-handle test below shows that skipping the open fails with EBADF.
        EXPECT_TRUE(await(host->getAttributes(item)).has_value());
        EXPECT_TRUE(await(host->openItem(item, FSKit::FSVolumeOpenModes::read)).has_value());
        return item;
    }

    void closeDirectory(const std::shared_ptr<Item>& item) { EXPECT_TRUE(await(host->closeItem(item)).has_value()); }

    // The outcome of a single enumerate call: the host's result, what the packer took, and how
    // many entries it refused.
    struct Listing {
        FSKit::FSResult<FSKit::FSDirectoryVerifier> result;
        std::vector<DirectoryEntryCollector::Entry> entries;
        std::size_t refusals;
    };

    Listing enumerate(const std::shared_ptr<Item>& directory, FSKit::FSDirectoryCookie cookie, std::size_t room,
                      std::optional<FSKit::FSItemGetAttributesRequest> attributes = {})
    {
        // A fresh packer for each call. Its room bounds how many entries one call can take: a room
        // of 2 takes two entries and refuses the third.
        auto packer = std::make_shared<DirectoryEntryCollector>(room);
        auto result = await(host->enumerateDirectory(directory, cookie, packer, attributes));
        return {std::move(result), packer->entries(), packer->refusals()};
    }

    // Decodes the body of every READDIR the peer has received so far, in order, so tests can check
    // their offsets, sizes and handles.
    std::vector<fuse_read_in> readdirs()
    {
        std::vector<fuse_read_in> found;
        for (const auto& request : requestsOf(peer(), FUSE_READDIR)) {
            found.push_back(request.bodyRecord<fuse_read_in>());
        }
        return found;
    }

    // Replies to READDIR with these payloads in turn, then with empty ones.
    void scriptReaddir(std::vector<Bytes> payloads)
    {
        // The queue and its mutex sit behind shared pointers so that every copy of the handler
        // uses the same queue; the mutex serializes handler calls.
        auto remaining = std::make_shared<std::vector<Bytes>>(std::move(payloads));
        auto mutex = std::make_shared<std::mutex>();
        peer().setHandler(FUSE_READDIR, [remaining, mutex](const FUSEPeer::ReceivedRequest&) {
            std::lock_guard lock(*mutex);
            if (remaining->empty()) {
                // An empty reply is the end of the directory. It is also what later requests get
                // once the script has run out.
                return FUSEPeer::Response::reply();
            }
            Bytes next = std::move(remaining->front());
            // Payloads are consumed front first, so the Nth READDIR gets the Nth payload.
            remaining->erase(remaining->begin());
            return FUSEPeer::Response::reply(std::move(next));
        });
    }
};

// FSKit lists a large directory a few entries at a time: every call refuses once its packer is
// full, and the next call starts from the cookie of the last entry taken.
TEST_F(EnumerationTest, ResumingFromTheCookieListsEveryEntryOnce)
{
    const auto big = tree.add(1, "big", MemoryTree::Kind::directory);
    std::vector<std::string> expected;
    for (int index = 0; index < 60; ++index) {
        // Long names: one READDIR reply holds only some forty of them.
        const std::string name = "entry-" + std::to_string(100 + index) + std::string(200, 'x');
        tree.add(big, name, index % 3 == 0 ? MemoryTree::Kind::directory : MemoryTree::Kind::file);
        expected.push_back(name);
    }
    auto directory = openDirectory("big");
    std::vector<std::string> listed;
    FSKit::FSDirectoryCookie cookie = FSKit::FSDirectoryCookieInitial;
    // The bound of 100 calls only stops a listing that never ends. With 60 entries and room 7,
    // calls 1 to 8 take 7 each, call 9 takes 4, and call 10 returns nothing.
    for (int call = 0; call < 100; ++call) {
        auto listing = enumerate(directory, cookie, 7);
        ASSERT_TRUE(listing.result.has_value());
        // The verifier stays the initial one on every call.
        EXPECT_EQ(*listing.result, FSKit::FSDirectoryVerifierInitial);
        // No entries from a call marks the end of the listing.
        if (listing.entries.empty()) {
            break;
        }
        for (const auto& entry : listing.entries) {
            const auto node = tree.child(big, entry.name.string().value());
            ASSERT_TRUE(node.has_value());
            // Item IDs are expected to be one above the tree's node numbers.
            EXPECT_EQ(entry.itemID, *node + 1);
            EXPECT_EQ(entry.itemType, tree.attributes(*node).mode & 0040000 ? FSItemType::directory : FSItemType::file);
            EXPECT_FALSE(entry.attributes.has_value());
        }
        const auto names = namesOf(listing.entries);
        listed.insert(listed.end(), names.begin(), names.end());
        // The next call resumes from the last entry taken, not from the entry that was refused, so
        // that refused entry is listed again.
        cookie = listing.entries.back().nextCookie;
    }
    // Every name appears exactly once and in tree order across all the resumed calls.
    EXPECT_EQ(listed, expected);
    const auto requests = readdirs();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        // Every READDIR asks for the same size and uses the handle from the open, whatever the
        // packer's room.
        EXPECT_EQ(request.size, 10240u);
        EXPECT_EQ(request.fh, directory->fh->fileDescriptor);
    }
    EXPECT_EQ(requestsOf(peer(), FUSE_GETATTR).size(), 1u) << "the directory's own; no entry needed its attributes";
    closeDirectory(directory);
    expectLedgerBalanced();
}

TEST_F(EnumerationTest, OneCallReadsAcrossSeveralReplies)
{
    const auto big = tree.add(1, "big", MemoryTree::Kind::directory);
    for (int index = 0; index < 100; ++index) {
        // Same 240-byte records as above: 100 of them need replies of 42, 42 and 16 entries before
        // the empty reply.
        tree.add(big, "name-" + std::to_string(1000 + index) + std::string(200, 'y'), MemoryTree::Kind::file);
    }
    auto directory = openDirectory("big");
    // A room of 1000 never refuses, so one call has to keep asking until an empty reply arrives.
    auto listing = enumerate(directory, FSKit::FSDirectoryCookieInitial, 1000);
    ASSERT_TRUE(listing.result.has_value());
    EXPECT_EQ(namesOf(listing.entries), tree.names(big));
    const auto requests = readdirs();
    ASSERT_GE(requests.size(), 4u) << "three replies with entries, then the empty one";
    EXPECT_EQ(requests.front().offset, 0u);
    for (std::size_t index = 1; index < requests.size(); ++index) {
        // Each request starts past the previous one, so no reply is read twice.
        EXPECT_GT(requests[index].offset, requests[index - 1].offset);
    }
    closeDirectory(directory);
    expectLedgerBalanced();
}

TEST_F(EnumerationTest, WantedAttributesCostOneGetattrEachAndArePacked)
{
    auto directory = openDirectory("");
    // Only the size attribute is requested. Each entry then costs one GETATTR.
    auto listing = enumerate(directory, FSKit::FSDirectoryCookieInitial, 100, FSKit::FSItemGetAttributesRequest(FSKit::FSItemAttribute::size));
    ASSERT_TRUE(listing.result.has_value());
    EXPECT_EQ(namesOf(listing.entries), (std::vector<std::string>{"dir", "file", "link"}));
    for (const auto& entry : listing.entries) {
        ASSERT_TRUE(entry.attributes.has_value());
        const auto node = *tree.child(1, entry.name.string().value());
        EXPECT_EQ(entry.attributes->fileID(), node + 1);
        EXPECT_EQ(entry.attributes->size(), tree.attributes(node).size);
    }
    const auto getattrs = requestsOf(peer(), FUSE_GETATTR);
    // Entries come in the order dir, file, link, so index 0 is the root's own GETATTR and index 2
    // is the one for "file".
    ASSERT_EQ(getattrs.size(), 4u) << "the root's own, then one per entry";
    EXPECT_EQ(getattrs[2].header.nodeid, fileNode);
    // The per-entry GETATTR body is 16 zero bytes.
    EXPECT_EQ(Bytes(getattrs[2].body().begin(), getattrs[2].body().end()), Bytes(16));
    closeDirectory(directory);
    expectLedgerBalanced();
}

TEST_F(EnumerationTest, WithoutAHandleItIsEBADFAndSendsNothing)
{
    // Looked up but never opened, so the item has no handle.
    auto directory = lookup(root(), "dir");
    EXPECT_EQ(posixCode(enumerate(directory, 0, 10).result), EBADF);
    EXPECT_TRUE(readdirs().empty());
    expectLedgerBalanced();
}

TEST_F(EnumerationTest, APackerRefusingTheThirdEntryEndsTheCallWithTwo)
{
    auto directory = openDirectory("");
    // The root's first reply already held all three entries, so the refusal ends the call without
    // another READDIR.
    auto listing = enumerate(directory, 0, 2);
    ASSERT_TRUE(listing.result.has_value()) << listing.result.error().what();
    EXPECT_EQ(namesOf(listing.entries), (std::vector<std::string>{"dir", "file"}));
    EXPECT_EQ(listing.refusals, 1u);
    EXPECT_EQ(readdirs().size(), 1u);
    closeDirectory(directory);
    expectLedgerBalanced();
}

TEST_F(EnumerationTest, AFailedReaddirFailsWithItsError)
{
    auto directory = openDirectory("");
    // A FUSE error reply carries the negated errno, and the call reports it positive.
    peer().setHandler(FUSE_READDIR, [](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::error(-EACCES); });
    EXPECT_EQ(posixCode(enumerate(directory, 0, 10).result), EACCES);
    closeDirectory(directory);
    expectLedgerBalanced();
}

// What the volume makes of READDIR replies a peer may send.
struct RecordsCase {
    const char* name;
    std::vector<Bytes> replies;
    std::vector<std::string> packed; // names, in order
    int error; // 0: the call succeeds; -1: it fails with a reading error, no POSIX code
    std::vector<std::uint64_t> offsets; // of the READDIR requests sent
    bool wantAttributes = false;
};

// Makes gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const RecordsCase& testCase, std::ostream* out) { *out << testCase.name; }

class RecordsTest : public EnumerationTest, public ::testing::WithParamInterface<RecordsCase> {};

TEST_P(RecordsTest, ParsesPacksAndStops)
{
    const auto& testCase = GetParam();
    auto directory = openDirectory("");
    // The scripted records name the tree's own nodes: "file" and "dir" exist under the root.
    scriptReaddir(testCase.replies);
    // A room of 100 means the packer never refuses here, so the packed names show only what the
    // parsing kept.
    const auto listing = enumerate(directory, 0, 100,
                                   testCase.wantAttributes ? std::optional(FSKit::FSItemGetAttributesRequest(FSKit::FSItemAttribute::size))
                                                           : std::nullopt);
    // The call succeeds exactly when the case expects no error.
    EXPECT_EQ(listing.result.has_value(), testCase.error == 0);
    if (testCase.error != 0) {
        EXPECT_EQ(posixCode(listing.result), testCase.error);
    }
    EXPECT_EQ(namesOf(listing.entries), testCase.packed);
    std::vector<std::uint64_t> offsets;
    for (const auto& request : readdirs()) {
        offsets.push_back(request.offset);
    }
    // After the first request at 0, each offset is the off field of the last record read. In
    // DotsOnlyThenEmpty that is 0 and then 2, even though both dot entries were left out.
    EXPECT_EQ(offsets, testCase.offsets);
    closeDirectory(directory);
    expectLedgerBalanced();
}

// The largest 64-bit inode, used by the cases that expect such a record to be left out.
constexpr std::uint64_t allOnes = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordsTest,
    ::testing::Values(
        RecordsCase{"EmptyFirstReply", {}, {}, 0, {0}},
        RecordsCase{"DotsOnlyThenEmpty", {joined({record(1, 1, ".", directoryType), record(1, 2, "..", directoryType)})}, {}, 0, {0, 2}},
        RecordsCase{"NamePaddingOf5And0And3",
                    {joined({record(20, 1, "abc", regularType), record(21, 2, "abcdefgh", regularType),
                             record(22, 3, "abcdefghijklm", regularType)})},
                    {"abc", "abcdefgh", "abcdefghijklm"}, 0, {0, 3}},
        RecordsCase{"TwentyFourTrailingBytesAreLeftForTheNextRequest",
                    {joined({record(20, 1, "a", regularType), record(21, 2, "b", regularType), Bytes(24)})}, {"a", "b"}, 0, {0, 2}},
        RecordsCase{"EmptyNameAndLargestInodeAreLeftOut",
                    {joined({record(20, 1, "", regularType), record(allOnes, 2, "huge", regularType), record(21, 3, "kept", regularType)})},
                    {"kept"}, 0, {0, 3}},
        RecordsCase{"AReplyWithoutAWholeRecordStallsAndIsEIO", {Bytes(20, std::byte{1})}, {}, EIO, {0}},
        RecordsCase{"RecordsThatLeaveTheCookieStallAndAreEIO", {joined({record(20, 0, "same", regularType)})}, {"same"}, EIO, {0}},
        RecordsCase{"ANameRunningPastThePayloadFailsTheCall",
                    {[] {
                        // The header announces an 8-byte name, but cutting 32 bytes to 28 leaves
                        // only 4 of them in the payload.
                        Bytes bytes = record(20, 1, "abcdefgh", regularType);
                        bytes.resize(28);
                        return bytes;
                    }()},
                    {}, -1, {0}},
        RecordsCase{"AnUnknownTypeIsFetchedAndAFailedFetchIsLeftOut",
                    {joined({record(999, 1, "gone", 0), record(allOnes - 1, 2, "also-gone", regularType)})}, {}, 0, {0, 2}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A record of type 0 is completed with GETATTR on its node; an unnumbered one (ino 0xFFFFFFFF)
// is looked up by name, and that lookup is forgotten at once.
TEST_F(EnumerationTest, RecordsWithoutTypeOrNumberAreAskedFor)
{
    auto directory = openDirectory("");
    // Type 0 on "file" should cost a GETATTR on fileNode. Inode 0xFFFFFFFF on "dir" should cost a
    // LOOKUP by name under the root.
    scriptReaddir({joined({record(fileNode, 1, "file", 0), record(0xFFFFFFFF, 2, "dir", directoryType)})});
    const auto listing = enumerate(directory, 0, 10);
    ASSERT_TRUE(listing.result.has_value());
    ASSERT_EQ(listing.entries.size(), 2u);
    EXPECT_EQ(listing.entries[0].itemType, FSItemType::file);
    EXPECT_EQ(listing.entries[0].itemID, fileNode + 1);
    EXPECT_EQ(listing.entries[1].itemType, FSItemType::directory);
    EXPECT_EQ(listing.entries[1].itemID, dirNode + 1);
    ASSERT_EQ(requestsOf(peer(), FUSE_GETATTR).size(), 2u);
    // Index 0 is the root's own GETATTR from openDirectory.
    EXPECT_EQ(requestsOf(peer(), FUSE_GETATTR)[1].header.nodeid, fileNode);
    const auto lookups = requestsOf(peer(), FUSE_LOOKUP);
    ASSERT_EQ(lookups.size(), 1u);
    // The lookup is sent on the parent, node 1, with the name in its body.
    EXPECT_EQ(lookups[0].header.nodeid, 1u);
    closeDirectory(directory);
    expectLedgerBalanced();
    // Forgets are read after the close, and there is exactly one forget for the lookup made during
    // listing.
    const auto forgets = requestsOf(peer(), FUSE_FORGET);
    ASSERT_EQ(forgets.size(), 1u);
    EXPECT_EQ(forgets[0].header.nodeid, dirNode);
    // nlookup of 1 returns the single lookup that the listing counted.
    EXPECT_EQ(forgets[0].bodyRecord<fuse_forget_in>().nlookup, 1u);
}

// An answer about one entry that names another node than the one asked about is refused: the entry
// is left out, a lookup it counted is given back on the node it counted, and the listing goes on.
struct OtherNodeCase {
    const char* name;
    bool unnumbered; // "dir" comes without a number (looked up), else without a type (GETATTR)
};

void PrintTo(const OtherNodeCase& testCase, std::ostream* out) { *out << testCase.name; }

class OtherNodeTest : public EnumerationTest, public ::testing::WithParamInterface<OtherNodeCase> {};

TEST_P(OtherNodeTest, LeavesTheEntryOut)
{
    const bool unnumbered = GetParam().unnumbered;
    auto directory = openDirectory("");
    // The unnumbered case makes "dir" need a LOOKUP; the other case makes it need a GETATTR.
    // Either way "file" follows in the same reply and must still be listed.
    scriptReaddir({joined({unnumbered ? record(0xFFFFFFFF, 1, "dir", directoryType) : record(dirNode, 1, "dir", 0),
                           record(fileNode, 2, "file", regularType)})});
    // Adding 1000 to the inode in the next answer makes it name a different node from the one
    // asked about.
    alterOnce(unnumbered ? FUSE_LOOKUP : FUSE_GETATTR, unnumbered ? entryAttributes : replyAttributes,
              [](CVChannel::fuse_attr& attr) { attr.ino += 1000; });
    const auto listing = enumerate(directory, 0, 10);
    ASSERT_TRUE(listing.result.has_value());
    EXPECT_EQ(namesOf(listing.entries), std::vector<std::string>{"file"});
    closeDirectory(directory);
    expectLedgerBalanced();
    const auto forgets = requestsOf(peer(), FUSE_FORGET);
    // A GETATTR counts no lookup, so nothing needs to be given back.
    if (!unnumbered) {
        EXPECT_TRUE(forgets.empty());
        return;
    }
    ASSERT_EQ(forgets.size(), 1u);
    // The forget goes to dirNode, the node the lookup counted, not to the altered inode the answer
    // named.
    EXPECT_EQ(forgets[0].header.nodeid, dirNode);
    EXPECT_EQ(forgets[0].bodyRecord<fuse_forget_in>().nlookup, 1u);
}

// Names each instance after its case so that failures read as LookedUp or AskedForItsAttributes.
INSTANTIATE_TEST_SUITE_P(Cases, OtherNodeTest,
                         ::testing::Values(OtherNodeCase{"LookedUp", true}, OtherNodeCase{"AskedForItsAttributes", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace CVFSModuleTest
