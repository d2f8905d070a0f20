// Open and close: the open flags per item type and modes, the handle shared by every open it
// serves and given back by the last close, the handle for reading and writing that replaces one
// that does not serve an open, mismatched closes, failed releases, FIFOs, a volume without a
// channel and the log lines. Also the exact bytes of every request that open, close, read, write
// and the extended-attribute calls send.

#include "tests/FSModule/VolumeTestSupport.hpp"

#include "Channel/Messages/OperationRecords.hpp"
#include "FSModule/Service.hpp"
#include "Platform/Log/LogCapture.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>

namespace CVFSModuleTest {
namespace {

using CVChannel::fuse_open_in;
using CVChannel::fuse_open_out;
using CVChannel::fuse_release_in;
using CVTestSupport::Bytes;
using FSKit::FSVolumeOpenModes;
using Response = FUSEPeer::Response;

// As the expected log lines further down show, 1 is logged as r, 2 as w, 3 as rw and 0 as -; 7 has
// a bit outside these and is logged as ?.
constexpr FSVolumeOpenModes none{0};
constexpr FSVolumeOpenModes readOnly{1};
constexpr FSVolumeOpenModes writeOnly{2};
constexpr FSVolumeOpenModes readWrite{3};

// Every test that runs to completion leaves the file-system process holding exactly the lookups
// the store still counts.
class OpenCloseTest : public LoadedVolumeTest {
protected:
    // A fatal assertion can stop a test before it closes what it opened, so the ledger check runs
    // only when none fired; the base TearDown runs in every case.
    void TearDown() override
    {
        if (!HasFatalFailure()) {
            expectLedgerBalanced();
        }
        LoadedVolumeTest::TearDown();
    }

    FSKit::FSResult<void> open(const std::shared_ptr<Item>& item, FSVolumeOpenModes modes) { return await(host->openItem(item, modes)); }
    // kept is the modes still open after this close. The default, none, makes the close end the
    // last open, which is the only kind of close that gives a handle back in the tests below.
    FSKit::FSResult<void> close(const std::shared_ptr<Item>& item, FSVolumeOpenModes kept = none)
    {
        return await(host->closeItem(item, kept));
    }

    // Counts every request of that opcode the peer has recorded since the test began, not just the
    // ones since the last call.
    std::size_t count(std::uint32_t opcode) { return requestsOf(peer(), opcode).size(); }

    // Records every log line from the time the fixture is built; a test can clear it to look only
    // at what follows.
    os::LogCapture log;
};

// One row of the open-flags table: the item under the root to open, the modes of the first open,
// the open and release opcodes expected, the flags the handle is opened with, and the modes of a
// second open that must share that handle.
struct FlagsCase {
    const char* name;
    const char* entry;
    std::uint64_t modes;
    std::uint32_t opcode;
    std::uint32_t release;
    std::uint32_t flags;
    std::uint64_t shared; // the modes of a later open that the handle serves
};

// Lets gtest print the case name, not the raw struct bytes, in failure messages.
void PrintTo(const FlagsCase& value, std::ostream* out) { *out << value.name; }

class OpenFlagsTest : public OpenCloseTest, public ::testing::WithParamInterface<FlagsCase> {};

// The first open asks for the handle with the flags of its modes; a later open the handle serves
// shares it and keeps those flags; only the close that keeps nothing and ends the last open
// gives it back, with the flags it was opened with.
TEST_P(OpenFlagsTest, FirstOpenAsksLastCloseReleases)
{
    const auto& param = GetParam();
    auto item = lookup(root(), param.entry);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(open(item, FSVolumeOpenModes(param.modes)).has_value());
    const auto opens = requestsOf(peer(), param.opcode);
    ASSERT_EQ(opens.size(), 1u);
    // Requests address the item by its file ID less one, here and in every check of nodeid below.
    EXPECT_EQ(opens[0].header.nodeid, item->fileID() - 1);
    // The open body is exactly one fuse_open_in record, with nothing after it.
    EXPECT_EQ(opens[0].body().size(), sizeof(fuse_open_in));
    EXPECT_EQ(opens[0].bodyRecord<fuse_open_in>().flags, param.flags);

    ASSERT_TRUE(open(item, FSVolumeOpenModes(param.shared)).has_value());
    // The second open sends no new request; it only raises the handle's count.
    EXPECT_EQ(requestsOf(peer(), param.opcode).size(), 1u);
    ASSERT_NE(item->fh, nullptr);
    EXPECT_EQ(item->fh->count, 2);
    EXPECT_EQ(item->fh->flags, param.flags);
    const auto handle = item->fh->fileDescriptor;

    // This close keeps a read open, so it only lowers the count from 2 to 1 and sends no release.
    ASSERT_TRUE(close(item, readOnly).has_value());
    EXPECT_EQ(count(param.release), 0u);
    EXPECT_EQ(item->fh->count, 1);
    ASSERT_TRUE(close(item).has_value());
    const auto releases = requestsOf(peer(), param.release);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].header.nodeid, item->fileID() - 1);
    // The release carries the same file descriptor the open reply gave and the flags the handle
    // was opened with.
    EXPECT_EQ(releases[0].bodyRecord<fuse_release_in>().fh, handle);
    EXPECT_EQ(releases[0].bodyRecord<fuse_release_in>().flags, param.flags);
    EXPECT_EQ(item->fh, nullptr);
    // The tree that answers the peer's requests holds no handle once the release is through.
    EXPECT_TRUE(tree.openHandles().empty());
}

// Flags follow the file's modes: read gives 0, write 1, read-write 2, and no modes or the unknown
// bit 4 give 0. A directory is always opened with 0. A link is opened with 0x200000 or 0x200002.
// In FileReadWrite, for example, modes 3 send flags 2, and a later read open (shared 1) reuses
// that handle.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFlagsTest,
    ::testing::Values(FlagsCase{"FileRead", "file", 1, CVChannel::FUSE_OPEN, CVChannel::FUSE_RELEASE, 0, 1},
                      FlagsCase{"FileWrite", "file", 2, CVChannel::FUSE_OPEN, CVChannel::FUSE_RELEASE, 1, 2},
                      FlagsCase{"FileReadWrite", "file", 3, CVChannel::FUSE_OPEN, CVChannel::FUSE_RELEASE, 2, 1},
                      FlagsCase{"FileReadWriteSharedForWriting", "file", 3, CVChannel::FUSE_OPEN, CVChannel::FUSE_RELEASE, 2, 2},
                      FlagsCase{"FileNoModes", "file", 0, CVChannel::FUSE_OPEN, CVChannel::FUSE_RELEASE, 0, 1},
                      FlagsCase{"FileUnknownModes", "file", 4, CVChannel::FUSE_OPEN, CVChannel::FUSE_RELEASE, 0, 4},
                      FlagsCase{"DirectoryRead", "dir", 1, CVChannel::FUSE_OPENDIR, CVChannel::FUSE_RELEASEDIR, 0, 3},
                      FlagsCase{"DirectoryReadWrite", "dir", 3, CVChannel::FUSE_OPENDIR, CVChannel::FUSE_RELEASEDIR, 0, 1},
                      FlagsCase{"LinkRead", "link", 1, CVChannel::FUSE_OPEN, CVChannel::FUSE_RELEASE, 0x200000, 1},
                      FlagsCase{"LinkReadWrite", "link", 3, CVChannel::FUSE_OPEN, CVChannel::FUSE_RELEASE, 0x200002, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The modes of a first open and of a later open that the first handle does not serve, the flags
// the first handle was opened with, and the flags of the read-write handle that replaces it.
struct ReopenCase {
    const char* name;
    const char* entry;
    std::uint64_t first;
    std::uint64_t later;
    std::uint32_t firstFlags;
    std::uint32_t newFlags;
};

void PrintTo(const ReopenCase& value, std::ostream* out) { *out << value.name; }

class ReopenTest : public OpenCloseTest, public ::testing::WithParamInterface<ReopenCase> {};

// An open asking for an access the item's handle does not give (a write after a read, say) gets a
// new handle for reading and writing, which takes over the opens of the old one; the old one is
// given back at once. The last close then gives back the new one.
TEST_P(ReopenTest, AnOpenTheHandleDoesNotServeGetsOneForReadingAndWriting)
{
    const auto& param = GetParam();
    auto item = lookup(root(), param.entry);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(open(item, FSVolumeOpenModes(param.first)).has_value());
    // Saved so the test can check that the release names the old handle and that the new handle is
    // different.
    const auto old = item->fh->fileDescriptor;
    ASSERT_TRUE(open(item, FSVolumeOpenModes(param.later)).has_value());

    const auto opens = requestsOf(peer(), CVChannel::FUSE_OPEN);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].bodyRecord<fuse_open_in>().flags, param.firstFlags);
    EXPECT_EQ(opens[1].header.nodeid, item->fileID() - 1);
    EXPECT_EQ(opens[1].bodyRecord<fuse_open_in>().flags, param.newFlags);
    const auto releases = requestsOf(peer(), CVChannel::FUSE_RELEASE);
    ASSERT_EQ(releases.size(), 1u) << "the replaced handle is given back";
    EXPECT_EQ(releases[0].bodyRecord<fuse_release_in>().fh, old);
    EXPECT_EQ(releases[0].bodyRecord<fuse_release_in>().flags, param.firstFlags);
    ASSERT_NE(item->fh, nullptr);
    EXPECT_NE(item->fh->fileDescriptor, old);
    EXPECT_EQ(item->fh->flags, param.newFlags);
    // The replacement is read-write whatever the later open asked for, which is why every later
    // open in this test shares it.
    EXPECT_EQ(item->fh->modes, readWrite);
    // Count 2: the open carried over from the old handle plus the open that caused the
    // replacement.
    EXPECT_EQ(item->fh->count, 2);
    const auto replacement = item->fh->fileDescriptor;

    // Both kinds of access now go through the one handle: a third open of either kind shares it.
    ASSERT_TRUE(open(item, readOnly).has_value());
    ASSERT_TRUE(open(item, writeOnly).has_value());
    EXPECT_EQ(count(CVChannel::FUSE_OPEN), 2u);
    // The count runs from 4 down to 1. Each of these closes keeps some modes open, so none of them
    // gives the handle back.
    for (const auto kept : {readWrite, readWrite, readOnly}) {
        ASSERT_TRUE(close(item, kept).has_value());
    }
    EXPECT_EQ(count(CVChannel::FUSE_RELEASE), 1u);
    ASSERT_TRUE(close(item).has_value());
    const auto all = requestsOf(peer(), CVChannel::FUSE_RELEASE);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].bodyRecord<fuse_release_in>().fh, replacement);
    EXPECT_EQ(all[1].bodyRecord<fuse_release_in>().flags, param.newFlags);
    EXPECT_EQ(item->fh, nullptr);
    EXPECT_TRUE(tree.openHandles().empty()) << "every handle the process gave is back";
}

// For example, WriteThenRead opens with flags 1, then the read open gets a new handle with flags 2
// and releases the old one with flags 1. The link case moves from 0x200000 to 0x200002.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReopenTest,
    ::testing::Values(ReopenCase{"ReadThenWrite", "file", 1, 2, 0, 2}, ReopenCase{"ReadThenReadWrite", "file", 1, 3, 0, 2},
                      ReopenCase{"WriteThenRead", "file", 2, 1, 1, 2}, ReopenCase{"WriteThenReadWrite", "file", 2, 3, 1, 2},
                      ReopenCase{"NoModesThenWrite", "file", 0, 2, 0, 2},
                      ReopenCase{"LinkReadThenWrite", "link", 1, 2, 0x200000, 0x200002}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused new handle leaves the old one as it was: the open fails and nothing is given back.
TEST_F(OpenCloseTest, ARefusedNewHandleLeavesTheOldOne)
{
    auto file = lookup(root(), "file");
    ASSERT_TRUE(open(file, readOnly).has_value());
    const auto old = file->fh;
    // From here every FUSE_OPEN is refused, so the attempt to replace the read handle for a write
    // open fails.
    peer().setHandler(CVChannel::FUSE_OPEN, [](const FUSEPeer::ReceivedRequest&) { return Response::error(-EACCES); });
    EXPECT_EQ(posixCode(open(file, writeOnly)), EACCES);
    EXPECT_EQ(file->fh, old);
    // The failed open is not counted: the count stays at the first open's 1.
    EXPECT_EQ(file->fh->count, 1);
    EXPECT_EQ(count(CVChannel::FUSE_RELEASE), 0u);
    ASSERT_TRUE(close(file).has_value());
    EXPECT_EQ(count(CVChannel::FUSE_RELEASE), 1u);
    EXPECT_TRUE(tree.openHandles().empty());
}

// Giving the replaced handle back is best effort: the open succeeds with the new handle though the
// process refused the old one back.
TEST_F(OpenCloseTest, ARefusedReleaseOfTheReplacedHandleDoesNotFailTheOpen)
{
    auto file = lookup(root(), "file");
    ASSERT_TRUE(open(file, readOnly).has_value());
    const auto old = file->fh->fileDescriptor;
    // Every release is refused from here, including the release of the handle being replaced.
    peer().setHandler(CVChannel::FUSE_RELEASE, [](const FUSEPeer::ReceivedRequest&) { return Response::error(-EIO); });
    ASSERT_TRUE(open(file, writeOnly).has_value());
    ASSERT_NE(file->fh, nullptr);
    EXPECT_NE(file->fh->fileDescriptor, old);
    // Flags 2 are those of the read-write replacement; the refused release of the old one changes
    // nothing here.
    EXPECT_EQ(file->fh->flags, 2u);
    EXPECT_EQ(file->fh->count, 2);
    // The refused release is sent once and not retried during the open.
    EXPECT_EQ(count(CVChannel::FUSE_RELEASE), 1u);
}

TEST_F(OpenCloseTest, ACloseThatEndsAnOpenTooEarlyIsEIOAndKeepsTheHandle)
{
    auto file = lookup(root(), "file");
    ASSERT_TRUE(open(file, readOnly).has_value());
    ASSERT_TRUE(open(file, readOnly).has_value());
    // Two opens are live, but this close keeps nothing and so claims to end them all. It fails
    // with EIO and logs an error, yet it still takes one off the count and sends no release.
    EXPECT_EQ(posixCode(close(file)), EIO);
    EXPECT_TRUE(log.contains(os::LogLevel::error, "fsmodule", "Mismatch of open and close calls"));
    ASSERT_NE(file->fh, nullptr);
    EXPECT_EQ(file->fh->count, 1);
    EXPECT_EQ(count(CVChannel::FUSE_RELEASE), 0u);
    ASSERT_TRUE(close(file).has_value());
    EXPECT_EQ(count(CVChannel::FUSE_RELEASE), 1u);
    EXPECT_EQ(file->fh, nullptr);
}

// A release that fails leaves the handle at count 0: the next open reuses it without asking and
// the close after it gives it back again, the same handle with the same flags.
TEST_F(OpenCloseTest, AFailedReleaseIsRetriedByTheNextLastClose)
{
    auto file = lookup(root(), "file");
    ASSERT_TRUE(open(file, writeOnly).has_value());
    // Shared by every copy of the handler: the first release is refused, and every later one goes
    // to the tree.
    auto failures = std::make_shared<std::atomic<int>>(1);
    peer().setHandler(CVChannel::FUSE_RELEASE, [this, failures](const FUSEPeer::ReceivedRequest& request) {
        return failures->fetch_sub(1) > 0 ? Response::error(-EACCES) : tree.answer(request);
    });
    // The close reports the refusal and leaves the handle in place at count 0, not cleared.
    EXPECT_EQ(posixCode(close(file)), EACCES);
    ASSERT_NE(file->fh, nullptr);
    EXPECT_EQ(file->fh->count, 0);
    // The handle at count 0 serves this write open, so no new FUSE_OPEN is sent and the count goes
    // back to 1.
    ASSERT_TRUE(open(file, writeOnly).has_value());
    EXPECT_EQ(count(CVChannel::FUSE_OPEN), 1u);
    EXPECT_EQ(file->fh->count, 1);
    ASSERT_TRUE(close(file).has_value());
    const auto releases = requestsOf(peer(), CVChannel::FUSE_RELEASE);
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[1].bytes.size(), releases[0].bytes.size());
    // The retried release is byte for byte the same body as the refused one: same handle, same
    // flags.
    EXPECT_TRUE(std::equal(releases[1].body().begin(), releases[1].body().end(), releases[0].body().begin()));
    // 1 is the flags a write-only file open uses, as in FileWrite above.
    EXPECT_EQ(releases[1].bodyRecord<fuse_release_in>().flags, 1u);
    EXPECT_EQ(file->fh, nullptr);
    EXPECT_TRUE(tree.openHandles().empty());
}

TEST_F(OpenCloseTest, FIFOsAreRefusedWithoutALogLineOrARequest)
{
    // Adds a FIFO under the tree's node 1, which lookup reaches from root().
    tree.add(1, "pipe", MemoryTree::Kind::special, {}, S_IFIFO | 0644);
    auto pipe = lookup(root(), "pipe");
    ASSERT_EQ(pipe->attributes->type(), FSKit::FSItemType::fifo);
    // Clears the lines the setup and lookup wrote, so the check at the end sees only what open and
    // close log.
    log.clear();
    EXPECT_EQ(posixCode(open(pipe, readOnly)), EPERM);
    EXPECT_EQ(posixCode(close(pipe)), EPERM);
    EXPECT_EQ(count(CVChannel::FUSE_OPEN), 0u);
    EXPECT_EQ(count(CVChannel::FUSE_RELEASE), 0u);
    // Both calls refuse the FIFO with EPERM and log nothing at all, not even the info lines that
    // other opens and closes write.
    EXPECT_EQ(log.records(), std::vector<os::LogRecord>{});
}

TEST_F(OpenCloseTest, ClosingAnItemNeverOpenedSendsNothing)
{
    auto file = lookup(root(), "file");
    // Either kind of close on an item with no handle succeeds and sends nothing.
    EXPECT_TRUE(close(file).has_value());
    EXPECT_TRUE(close(file, readOnly).has_value());
    EXPECT_EQ(count(CVChannel::FUSE_RELEASE), 0u);
}

struct OpenFailureCase {
    const char* name;
    Response response;
    // The field comment's -1 is what posixCode gives for a reply that could not be read as a
    // record.
    int code; // -1: a reading error, not a POSIX one
};

void PrintTo(const OpenFailureCase& value, std::ostream* out) { *out << value.name; }

class OpenFailureTest : public OpenCloseTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailureTest, LeavesNoHandle)
{
    auto file = lookup(root(), "file");
    const auto response = GetParam().response;
    // The lambda holds its own copy of the case's response and gives it for every FUSE_OPEN.
    peer().setHandler(CVChannel::FUSE_OPEN, [response](const FUSEPeer::ReceivedRequest&) { return response; });
    const auto result = open(file, readOnly);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(posixCode(result), GetParam().code);
    EXPECT_EQ(file->fh, nullptr);
}

// A negative code that is not a POSIX one (-100000) shows up as ENXIO. A 15-byte reply is a
// reading error, not a POSIX one. In every case no handle is left behind.
INSTANTIATE_TEST_SUITE_P(Cases, OpenFailureTest,
                         ::testing::Values(OpenFailureCase{"Refused", Response::error(-EACCES), EACCES},
                                           OpenFailureCase{"NotAPOSIXCode", Response::error(-100000), ENXIO},
                                           OpenFailureCase{"ShortReply", Response::reply(Bytes(15)), -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a channel an open that needs a handle fails, but one that shares a handle is counted;
// the last close then keeps the handle at count 0.
TEST_F(OpenCloseTest, WithoutAChannelOnlyRequestsFail)
{
    // A fake service takes the daemon's service name for this test; its handler leaves every reply
    // dictionary as it came.
    FakeService daemon(CVFSModule::Service::daemon.machService(), [](const XPCDictionary&, XPCDictionary&) {});
    auto top = root();
    auto file = lookup(top, "file");
    auto inner = lookup(lookup(top, "dir"), "inner");
    ASSERT_TRUE(open(file, readOnly).has_value());
    // After deactivate, any call that has to send a request fails with ENXIO.
    ASSERT_TRUE(await(host->deactivate()).has_value());
    EXPECT_EQ(posixCode(open(inner, readOnly)), ENXIO);
    EXPECT_EQ(inner->fh, nullptr);
    // This open needs no request because the live handle serves it, so it succeeds and the count
    // becomes 2.
    ASSERT_TRUE(open(file, readOnly).has_value());
    EXPECT_EQ(file->fh->count, 2);
    ASSERT_TRUE(close(file, readOnly).has_value());
    // The last close cannot send its release. It fails with ENXIO but still lowers the count to 0
    // and keeps the handle.
    EXPECT_EQ(posixCode(close(file)), ENXIO);
    ASSERT_NE(file->fh, nullptr);
    EXPECT_EQ(file->fh->count, 0);
    // Only the open made before deactivate reached the peer.
    EXPECT_EQ(count(CVChannel::FUSE_OPEN), 1u);
    EXPECT_EQ(count(CVChannel::FUSE_RELEASE), 0u);
}

TEST_F(OpenCloseTest, LogLinesNameTheItemAndTheModes)
{
    auto top = root();
    auto file = lookup(top, "file");
    ASSERT_TRUE(open(file, readOnly).has_value());
    ASSERT_TRUE(open(file, writeOnly).has_value());
    ASSERT_TRUE(close(file, writeOnly).has_value());
    ASSERT_TRUE(close(file).has_value());
    // The root is logged as name=<n/a>, and modes 7 are logged as ?; this open and the none open
    // after it both succeed.
    ASSERT_TRUE(open(top, FSVolumeOpenModes(7)).has_value());
    ASSERT_TRUE(open(top, none).has_value());
    ASSERT_TRUE(close(top, readWrite).has_value());
    ASSERT_TRUE(close(top).has_value());
    std::vector<std::string> lines;
    // Keeps only the info-level fsmodule lines of open and close, so other lines from lookup and
    // setup do not get in.
    for (const auto& record : log.records()) {
        if (record.category == "fsmodule" && record.level == os::LogLevel::info &&
            (record.message.starts_with("open ") || record.message.starts_with("close "))) {
            lines.push_back(record.message);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"open name=\"file\" modes=r", "open name=\"file\" modes=w",
                                               "close name=\"file\" modes=w", "close name=\"file\" modes=-",
                                               "open name=<n/a> modes=?", "open name=<n/a> modes=-",
                                               "close name=<n/a> modes=rw", "close name=<n/a> modes=-"}));
}

// Little-endian fields of the given widths, for spelling out records byte by byte.
Bytes fields(std::initializer_list<std::pair<std::uint64_t, int>> values)
{
    Bytes bytes;
    for (const auto& [value, width] : values) {
        for (int index = 0; index < width; ++index) {
            bytes.push_back(static_cast<std::byte>((value >> (8 * index)) & 0xFF));
        }
    }
    return bytes;
}

// Appends b to a copy of a, so a golden body can be built as a record followed by its name and
// data.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every scripted open reply gives this handle, so the release, read and write bodies can be
// spelled out with it. Its eight bytes all differ, so a field moved or cut short shows up.
constexpr std::uint64_t scriptedHandle = 0x1122334455667788;

// Declared ahead because GoldenCase's action takes a RequestBytesTest& before the class is
// defined.
class RequestBytesTest;

// One request of the item operations spelled out: what the test does, and the opcode, target and
// body of the request it must produce last.
struct GoldenCase {
    const char* name;
    std::function<void(RequestBytesTest&)> action;
    std::uint32_t opcode;
    // Picks which item's node ID the request must address: the directory or the file.
    bool onDirectory;
    Bytes body;
};

void PrintTo(const GoldenCase& value, std::ostream* out) { *out << value.name; }

// The cases' actions are free lambdas, so the fixture's protected members they call are made
// public here.
class RequestBytesTest : public OpenCloseTest, public ::testing::WithParamInterface<GoldenCase> {
public:
    // For the cases' actions.
    using LoadedVolumeTest::await;
    using LoadedVolumeTest::host;
    using LoadedVolumeTest::peer;
    using OpenCloseTest::close;
    using OpenCloseTest::open;

    void SetUp() override
    {
        OpenCloseTest::SetUp();
        top = root();
        file = lookup(top, "file");
        directory = lookup(top, "dir");
        // Answers shaped only by what the request asked for, so that each request's bytes are known.
        const auto opened = [](const FUSEPeer::ReceivedRequest&) { return Response::record(fuse_open_out{scriptedHandle, 0, 0}); };
        peer().setHandler(CVChannel::FUSE_OPEN, opened);
        peer().setHandler(CVChannel::FUSE_OPENDIR, opened);
        peer().setHandler(CVChannel::FUSE_RELEASE, [](const FUSEPeer::ReceivedRequest&) { return Response::reply(); });
        peer().setHandler(CVChannel::FUSE_RELEASEDIR, [](const FUSEPeer::ReceivedRequest&) { return Response::reply(); });
        peer().setHandler(CVChannel::FUSE_READ, [](const FUSEPeer::ReceivedRequest&) { return Response::reply(); });
        // Reports the whole size asked for as written, so a write ends after one request.
        peer().setHandler(CVChannel::FUSE_WRITE, [](const FUSEPeer::ReceivedRequest& request) {
            return Response::record(CVChannel::fuse_write_out{request.bodyRecord<CVChannel::fuse_write_in>().size, 0});
        });
        // A request with size 0 is a probe and gets back a length of 2. Any other size gets the
        // two bytes "a" and NUL. So xattrs and xattr send a probe and then a fetch of size 2, and
        // the fetch is the last request.
        const auto xattrAnswer = [](const FUSEPeer::ReceivedRequest& request) {
            const auto size = request.bodyRecord<CVChannel::fuse_getxattr_in>().size;
            return size == 0 ? Response::record(CVChannel::fuse_getxattr_out{2, 0}) : Response::reply(CVTestSupport::bytesOfText(std::string_view("a\0", 2)));
        };
        peer().setHandler(CVChannel::FUSE_LISTXATTR, xattrAnswer);
        peer().setHandler(CVChannel::FUSE_GETXATTR, xattrAnswer);
        peer().setHandler(CVChannel::FUSE_SETXATTR, [](const FUSEPeer::ReceivedRequest&) { return Response::reply(); });
    }

    // The ASSERT returns only from this helper; a failure still shows up as a fatal failure of the
    // test.
    void opened(FSVolumeOpenModes modes) { ASSERT_TRUE(open(file, modes).has_value()); }

    std::shared_ptr<Item> top;
    std::shared_ptr<Item> file;
    std::shared_ptr<Item> directory;
};

TEST_P(RequestBytesTest, RequestIsExactlyTheseBytes)
{
    const auto& param = GetParam();
    param.action(*this);
    const auto sent = requestsOf(peer(), param.opcode);
    ASSERT_FALSE(sent.empty());
    // The last request of that opcode is checked because an action can send earlier ones, such as
    // the probe before a fetch.
    const auto& last = sent.back();
    EXPECT_EQ(last.header.nodeid, (param.onDirectory ? directory : file)->fileID() - 1);
    EXPECT_EQ(last.header.uid, 0u);
    EXPECT_EQ(last.header.gid, 0u);
    EXPECT_EQ(last.header.pid, 0u);
    // len counts the header plus the body, for example 40 bytes of fields plus 3 data bytes for
    // the write.
    EXPECT_EQ(last.header.len, sizeof(CVChannel::fuse_in_header) + param.body.size());
    EXPECT_EQ(Bytes(last.body().begin(), last.body().end()), param.body);
}

// The name user.a with its terminating NUL, 7 bytes in all, as it is sent after the xattr records.
const Bytes nameA = CVTestSupport::bytesOfText(std::string("user.a\0", 7));

// The golden bodies: an open of a read-write file carries flags 2, and a directory opened for
// writing still carries 0. The release of a write-only file carries scriptedHandle and flags 1.
// Read and write carry the handle, offset and size; setxattr with mustReplace carries the value
// length 5 and flags 4. A delete is a zeroed 16-byte record and the name, with no value.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestBytesTest,
    ::testing::Values(
        GoldenCase{"OpenReadWrite", [](RequestBytesTest& t) { t.opened(readWrite); }, CVChannel::FUSE_OPEN, false, fields({{2, 4}, {0, 4}})},
        GoldenCase{"OpenDirectory",
                   [](RequestBytesTest& t) { ASSERT_TRUE(t.open(t.directory, writeOnly).has_value()); },
                   CVChannel::FUSE_OPENDIR, true, fields({{0, 4}, {0, 4}})},
        GoldenCase{"Release",
                   [](RequestBytesTest& t) {
                       t.opened(writeOnly);
                       // The release is sent only by this close, which ends the last open.
                       ASSERT_TRUE(t.close(t.file).has_value());
                   },
                   CVChannel::FUSE_RELEASE, false, fields({{scriptedHandle, 8}, {1, 4}, {0, 4}, {0, 8}})},
        GoldenCase{"ReleaseDirectory",
                   [](RequestBytesTest& t) {
                       ASSERT_TRUE(t.open(t.directory, readOnly).has_value());
                       ASSERT_TRUE(t.close(t.directory).has_value());
                   },
                   CVChannel::FUSE_RELEASEDIR, true, fields({{scriptedHandle, 8}, {0, 4}, {0, 4}, {0, 8}})},
        GoldenCase{"Read",
                   [](RequestBytesTest& t) {
                       t.opened(readOnly);
                       // Reads 0x20 bytes at offset 0x10 into a buffer of exactly that size; the
                       // empty reply makes the read end after one request.
                       ASSERT_TRUE(t.await(t.host->read(t.file, 0x10, 0x20, std::make_shared<FSKit::FSMutableFileDataBuffer>(0x20))).has_value());
                   },
                   CVChannel::FUSE_READ, false, fields({{scriptedHandle, 8}, {0x10, 8}, {0x20, 4}, {0, 4}, {0, 8}, {0, 4}, {0, 4}})},
        GoldenCase{"Write",
                   [](RequestBytesTest& t) {
                       t.opened(writeOnly);
                       ASSERT_TRUE(t.await(t.host->write(t.file, 0x30, CVTestSupport::bytesOfText("xyz"))).has_value());
                   },
                   CVChannel::FUSE_WRITE, false,
                   fields({{scriptedHandle, 8}, {0x30, 8}, {3, 4}, {0, 4}, {0, 8}, {0, 4}, {0, 4}}) + CVTestSupport::bytesOfText("xyz")},
        GoldenCase{"ListProbe",
                   [](RequestBytesTest& t) {
                       // A probe answered with length 0 needs no fetch, so here the probe is the
                       // last FUSE_LISTXATTR sent.
                       t.peer().setHandler(CVChannel::FUSE_LISTXATTR, [](const FUSEPeer::ReceivedRequest&) {
                           return Response::record(CVChannel::fuse_getxattr_out{0, 0});
                       });
                       ASSERT_TRUE(t.await(t.host->xattrs(t.file)).has_value());
                   },
                   CVChannel::FUSE_LISTXATTR, false, fields({{0, 4}, {0, 4}, {0, 4}, {0, 4}})},
        GoldenCase{"ListFetch", [](RequestBytesTest& t) { ASSERT_TRUE(t.await(t.host->xattrs(t.file)).has_value()); },
                   CVChannel::FUSE_LISTXATTR, false, fields({{2, 4}, {0, 4}, {0, 4}, {0, 4}})},
        GoldenCase{"GetProbe",
                   [](RequestBytesTest& t) {
                       // As in ListProbe: a length of 0 leaves the probe as the last request.
                       t.peer().setHandler(CVChannel::FUSE_GETXATTR, [](const FUSEPeer::ReceivedRequest&) {
                           return Response::record(CVChannel::fuse_getxattr_out{0, 0});
                       });
                       ASSERT_TRUE(t.await(t.host->xattr(t.file, FSKit::FSFileName::initWithString("user.a"))).has_value());
                   },
                   CVChannel::FUSE_GETXATTR, false, fields({{0, 4}, {0, 4}, {0, 4}, {0, 4}}) + nameA},
        GoldenCase{"GetFetch",
                   [](RequestBytesTest& t) {
                       // Uses the setup's answers: the probe gets length 2, so a fetch of size 2
                       // follows and is checked.
                       ASSERT_TRUE(t.await(t.host->xattr(t.file, FSKit::FSFileName::initWithString("user.a"))).has_value());
                   },
                   CVChannel::FUSE_GETXATTR, false, fields({{2, 4}, {0, 4}, {0, 4}, {0, 4}}) + nameA},
        GoldenCase{"SetMustReplace",
                   [](RequestBytesTest& t) {
                       ASSERT_TRUE(t.await(t.host->setXattr(t.file, FSKit::FSFileName::initWithString("user.a"),
                                                            CVTestSupport::bytesOfText("value"), FSKit::FSSetXattrPolicy::mustReplace))
                                       .has_value());
                   },
                   CVChannel::FUSE_SETXATTR, false,
                   fields({{5, 4}, {4, 4}, {0, 4}, {0, 4}}) + nameA + CVTestSupport::bytesOfText("value")},
        GoldenCase{"Delete",
                   [](RequestBytesTest& t) {
                       // The value given with delete_ does not appear in the request: the body is
                       // 16 zero bytes and the name.
                       ASSERT_TRUE(t.await(t.host->setXattr(t.file, FSKit::FSFileName::initWithString("user.a"),
                                                            CVTestSupport::bytesOfText("ignored"), FSKit::FSSetXattrPolicy::delete_))
                                       .has_value());
                   },
                   CVChannel::FUSE_SETXATTR, false, Bytes(16) + nameA}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace CVFSModuleTest
