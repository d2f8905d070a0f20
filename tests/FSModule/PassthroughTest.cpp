// The passthrough file-system process over a real directory: a volume driven through the
// in-process host against it on a socket pair, every change checked on the real files with the
// system's own calls; and requests that would reach outside the directory, sent straight to it.

#include "tests/FSModule/VolumeTestSupport.hpp"

#include "Platform/FSKit/Host/DirectoryEntryCollector.hpp"
#include "tests/support/FUSE/Passthrough.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>
#include <thread>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>

namespace CVFSModuleTest {
namespace {

using CVTestSupport::Bytes;
using CVTestSupport::Passthrough;
using FSKit::FSFileName;
using FSKit::FSItemType;

FSFileName name(const std::string& text) { return FSFileName::initWithString(text); }

void writeFile(const std::filesystem::path& path, const std::string& content)
{
    // Binary mode, replacing any existing file; the temporary stream closes at the end of the
    // statement.
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::stringstream content;
    content << stream.rdbuf();
    return content.str();
}

struct stat statusOf(const std::filesystem::path& path)
{
    struct stat status {};
    // lstat returns a symbolic link's own status rather than its target's. A failure is recorded,
    // but the zeroed struct is still returned.
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

std::vector<std::byte> bytesOf(const std::string& text)
{
    const auto bytes = CVTestSupport::bytesOfText(text);
    // Copies the test-support bytes into a std::vector for the host calls that take one.
    return {bytes.begin(), bytes.end()};
}

std::string textOf(std::span<const std::byte> bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

// A volume loaded against the passthrough serving `served` (a file "file" of 5 bytes and a
// directory "dir" holding "inner"), driven through the in-process host.
class PassthroughTest : public ::testing::Test {
protected:
    // The order matters. The environment is set first, then the served tree is built and the
    // passthrough starts serving on the peer. Next, the volume is loaded over the connector,
    // wrapped in the in-process host, and activated to yield the root.
    void SetUp() override
    {
        ::setenv("CV_XPC_SERVICE_DIR", (directory / "services").c_str(), 1);
        ::setenv("CV_LOG_PRIVATE", "1", 1);
        std::filesystem::create_directory(served);
        writeFile(served / "file", "hello");
        std::filesystem::create_directory(served / "dir");
        writeFile(served / "dir" / "inner", "inner");
        passthrough.emplace(served);
        passthrough->serve(*peered.peer);
        volume = Concurrency::blockOn(
            Volume::init(std::make_shared<ScriptedDevice>(512, std::vector<ScriptedDevice::Read>{{512}}), peered.connector()));
        host.emplace(std::shared_ptr<FSKit::FSVolume>(volume), failOnHostMessages());
        auto activated = await(host->activate());
        ASSERT_TRUE(activated.has_value());
        // Activation yields a generic FSKit item, which is cast to this module's Item.
        root = std::dynamic_pointer_cast<Item>(*activated);
    }

    void TearDown() override
    {
        // The host goes first, then the channel is closed, and only then are the peer's recorded
        // protocol violations checked to be empty.
        host.reset();
        closeChannel(volume);
        EXPECT_EQ(peered.peer->violations(), std::vector<std::string>{});
    }

    template <class T>
    FSKit::FSResult<T> await(const FSKit::HostReply<T>& reply)
    {
        return Concurrency::blockOn(reply.value());
    }

    std::shared_ptr<Item> lookup(const std::shared_ptr<Item>& in, const std::string& entry)
    {
        auto result = await(host->lookup(in, name(entry)));
        EXPECT_TRUE(result.has_value()) << entry << ": " << posixCode(result);
        // On failure the expectation records the POSIX code and a null item is returned, so
        // callers assert on it before use.
        return result ? std::dynamic_pointer_cast<Item>(result->item) : nullptr;
    }

    std::shared_ptr<Item> create(const std::string& entry, FSItemType type)
    {
        auto attributes = std::make_shared<FSKit::FSItemSetAttributesRequest>();
        attributes->setMode(type == FSItemType::directory ? 0755 : 0644);
        auto result = await(host->createItem(root, name(entry), type, attributes));
        EXPECT_TRUE(result.has_value()) << entry << ": " << posixCode(result);
        return result ? std::dynamic_pointer_cast<Item>(result->item) : nullptr;
    }

    std::shared_ptr<FSKit::FSItemAttributes> attributes(const std::shared_ptr<Item>& item)
    {
        auto result = await(host->getAttributes(item));
        EXPECT_TRUE(result.has_value()) << posixCode(result);
        // On failure a new empty attribute object is returned, so callers can still call its
        // accessors.
        return result ? *result : std::make_shared<FSKit::FSItemAttributes>();
    }

    std::string read(const std::shared_ptr<Item>& item, off_t offset, std::size_t length)
    {
        auto buffer = std::make_shared<FSKit::FSMutableFileDataBuffer>(length);
        auto result = await(host->read(item, offset, length, buffer));
        EXPECT_TRUE(result.has_value()) << posixCode(result);
        // Only the number of bytes the read reported, 0 on failure, is turned into text, never the
        // whole buffer.
        const std::size_t count = result ? *result : 0;
        return buffer->withUnsafeBytes([&](std::span<const std::byte> bytes) { return textOf(bytes.first(count)); });
    }

    // Every entry of `item`, enumerated `room` entries per call, resuming at each call's last cookie.
    std::vector<FSKit::DirectoryEntryCollector::Entry> enumerate(const std::shared_ptr<Item>& item, std::size_t room)
    {
        std::vector<FSKit::DirectoryEntryCollector::Entry> all;
        FSKit::FSDirectoryCookie cookie = 0;
        FSKit::FSDirectoryVerifier verifier = FSKit::FSDirectoryVerifierInitial;
        // At most 100 calls; the loop ends early when a call fails or collects no entries.
        for (int call = 0; call < 100; ++call) {
            auto collector = std::make_shared<FSKit::DirectoryEntryCollector>(room);
            FSKit::FSItemGetAttributesRequest wanted;
            wanted.wantedAttributes = FSKit::FSItemAttribute::size | FSKit::FSItemAttribute::fileID | FSKit::FSItemAttribute::type;
            auto result = await(host->enumerateDirectory(item, cookie, collector, wanted, verifier));
            EXPECT_TRUE(result.has_value()) << posixCode(result);
            const auto entries = collector->entries();
            if (!result || entries.empty()) {
                break;
            }
            // Each reply's verifier is passed into the next call along with the resume cookie.
            verifier = *result;
            all.insert(all.end(), entries.begin(), entries.end());
            cookie = entries.back().nextCookie;
        }
        return all;
    }

    CVTestProcess::TemporaryDirectory directory;
    const std::filesystem::path served = directory / "served";
    std::optional<Passthrough> passthrough; // outlives the peer that serves it
    // Members are destroyed in reverse order: root, host, volume, peered, passthrough, then the
    // temporary directory, so the directory outlives everything that uses it.
    PeeredChannel peered;
    std::shared_ptr<Volume> volume;
    std::optional<FSKit::InProcessHost> host;
    std::shared_ptr<Item> root;
};

TEST_F(PassthroughTest, LookupAndAttributesAreTheRealFilesWithTheRootAsNodeOne)
{
    // The root is node 1 as seen through itemID.
    EXPECT_EQ(attributes(root)->fileID(), CVFSModule::itemID(1));
    EXPECT_EQ(attributes(root)->type(), FSItemType::directory);

    const auto file = lookup(root, "file");
    ASSERT_TRUE(file);
    const auto real = statusOf(served / "file");
    const auto got = attributes(file);
    // File IDs are the real inode numbers mapped through itemID; the mode is compared on its
    // permission bits (07777) only.
    EXPECT_EQ(got->fileID(), CVFSModule::itemID(real.st_ino));
    EXPECT_EQ(got->type(), FSItemType::file);
    EXPECT_EQ(got->size(), 5u);
    EXPECT_EQ(got->mode(), real.st_mode & 07777);
    EXPECT_EQ(got->modifyTime().tv_sec, real.st_mtim.tv_sec);

    const auto dir = lookup(root, "dir");
    ASSERT_TRUE(dir);
    EXPECT_EQ(attributes(dir)->type(), FSItemType::directory);
    EXPECT_EQ(attributes(dir)->fileID(), CVFSModule::itemID(statusOf(served / "dir").st_ino));

    // A missing name fails with ENOENT rather than yielding a null item.
    auto missing = await(host->lookup(root, name("absent")));
    EXPECT_EQ(posixCode(missing), ENOENT);
}

TEST_F(PassthroughTest, AttributeChangesAndAccessChecksAreTheRealFiles)
{
    const auto file = lookup(root, "file");
    auto change = std::make_shared<FSKit::FSItemSetAttributesRequest>();
    change->setMode(0751);
    // One request sets mode, size and modify time; size 2 truncates "hello" to "he".
    change->setSize(2);
    change->setModifyTime({1600000000, 123456789});
    auto changed = await(host->setAttributes(file, change));
    ASSERT_TRUE(changed.has_value()) << posixCode(changed);
    const auto real = statusOf(served / "file");
    EXPECT_EQ(real.st_mode & 07777, 0751u);
    EXPECT_EQ(readFile(served / "file"), "he");
    EXPECT_EQ(real.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(real.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ((*changed)->size(), 2u);
    EXPECT_EQ((*changed)->mode(), 0751u);

    // Execution depends on the mode bits even for the superuser.
    auto executable = await(host->checkAccess(file, FSKit::FSAccessMask::execute));
    ASSERT_TRUE(executable.has_value()) << posixCode(executable);
    EXPECT_TRUE(*executable);
    // Execute bits are removed directly on disk, and the next check sees it, so access is decided
    // by the real file.
    ASSERT_EQ(::chmod((served / "file").c_str(), 0644), 0);
    auto notExecutable = await(host->checkAccess(file, FSKit::FSAccessMask::execute));
    ASSERT_TRUE(notExecutable.has_value()) << posixCode(notExecutable);
    EXPECT_FALSE(*notExecutable);
}

// A node keeps its descriptor while the system holds it; the FORGET of a reclaim lets it go.
TEST_F(PassthroughTest, AReclaimedNodeLetsGoOfItsDescriptor)
{
    const auto file = lookup(root, "file");
    const auto again = lookup(root, "file");
    const auto dir = lookup(root, "dir");
    ASSERT_TRUE(file && dir);
    // Two lookups of "file" and one of "dir" give two nodes, not three, so a repeated lookup
    // reuses the node it already knows.
    EXPECT_EQ(passthrough->knownNodes(), 2u);

    const auto reclaimed = Concurrency::blockOn(host->reclaim(file));
    ASSERT_TRUE(reclaimed.has_value());
    // The outer result is the host call's; the inner value must be present too.
    EXPECT_TRUE(reclaimed->has_value());
    // FORGET has no reply; the peer answers in order, so a later reply means it was handled.
    ASSERT_TRUE(await(host->getAttributes(root)).has_value());
    EXPECT_EQ(passthrough->knownNodes(), 1u);
    // The node is found again by name, with a fresh descriptor.
    EXPECT_EQ(attributes(lookup(root, "file"))->fileID(), CVFSModule::itemID(statusOf(served / "file").st_ino));
    EXPECT_EQ(passthrough->knownNodes(), 2u);
}

TEST_F(PassthroughTest, WhatIsWrittenIsTheRealFileAndReadsBack)
{
    const auto file = create("new", FSItemType::file);
    ASSERT_TRUE(file);
    EXPECT_TRUE(std::filesystem::is_regular_file(served / "new"));
    auto opened = await(host->openItem(file, FSKit::FSVolumeOpenModes::read | FSKit::FSVolumeOpenModes::write));
    ASSERT_TRUE(opened.has_value()) << posixCode(opened);

    // Larger than one request, with a hole between the two writes.
    std::string content(3u << 20, '\0');
    for (std::size_t index = 0; index < content.size(); ++index) {
        // Mixes each index with its 4 KiB page number, so a page read from the wrong place
        // differs; the whole buffer is 3 MiB.
        content[index] = static_cast<char>((index * 7 + index / 4096) & 0xFF);
    }
    const std::string tail = "tail";
    auto first = await(host->write(file, 0, bytesOf(content)));
    ASSERT_TRUE(first.has_value()) << posixCode(first);
    EXPECT_EQ(*first, content.size());
    // The second write starts 100 bytes past the end, so the gap reads back as 100 zero bytes
    // before "tail".
    ASSERT_TRUE(await(host->write(file, static_cast<off_t>(content.size() + 100), bytesOf(tail))).has_value());

    std::string expected = content + std::string(100, '\0') + tail;
    EXPECT_EQ(readFile(served / "new"), expected);
    EXPECT_EQ(read(file, 0, expected.size()), expected);
    // Ten bytes at 4096 check an offset inside the first write.
    EXPECT_EQ(read(file, 4096, 10), expected.substr(4096, 10));
    EXPECT_EQ(attributes(file)->size(), expected.size());

    ASSERT_TRUE(await(host->closeItem(file)).has_value());
    // Closing the only open leaves the passthrough with no handles.
    EXPECT_EQ(passthrough->openHandles(), 0u);
}

TEST_F(PassthroughTest, DirectoriesAreMadeAndRemovedAndAFullOneStays)
{
    const auto made = create("made", FSItemType::directory);
    ASSERT_TRUE(made);
    EXPECT_TRUE(std::filesystem::is_directory(served / "made"));
    // The 0755 given by create reaches the real directory unchanged.
    EXPECT_EQ(statusOf(served / "made").st_mode & 07777, 0755u);

    EXPECT_TRUE(await(host->removeItem(made, root, name("made"))).has_value());
    EXPECT_FALSE(std::filesystem::exists(served / "made"));

    const auto dir = lookup(root, "dir");
    // "dir" still holds "inner", so removal fails with ENOTEMPTY and leaves it in place.
    EXPECT_EQ(posixCode(await(host->removeItem(dir, root, name("dir")))), ENOTEMPTY);
    EXPECT_TRUE(std::filesystem::exists(served / "dir" / "inner"));
}

TEST_F(PassthroughTest, RenameReplacesAnExistingFile)
{
    writeFile(served / "a", "from a");
    writeFile(served / "b", "old b");
    const auto a = lookup(root, "a");
    const auto b = lookup(root, "b");
    // The inode of "a" is taken before the rename; "b" carrying it afterwards shows a real rename,
    // not a copy.
    const auto moved = statusOf(served / "a").st_ino;

    auto renamed = await(host->renameItem(a, root, name("a"), root, name("b"), b));
    ASSERT_TRUE(renamed.has_value()) << posixCode(renamed);
    EXPECT_FALSE(std::filesystem::exists(served / "a"));
    EXPECT_EQ(readFile(served / "b"), "from a");
    EXPECT_EQ(statusOf(served / "b").st_ino, moved);
    EXPECT_EQ(attributes(lookup(root, "b"))->fileID(), CVFSModule::itemID(moved));
}

TEST_F(PassthroughTest, SymbolicLinksAreMadeAndReadWithoutFollowingThem)
{
    // The target is the relative name "file".
    auto made = await(host->createSymbolicLink(root, name("made"), std::make_shared<FSKit::FSItemSetAttributesRequest>(), name("file")));
    ASSERT_TRUE(made.has_value()) << posixCode(made);
    EXPECT_EQ(std::filesystem::read_symlink(served / "made"), "file");
    const auto link = std::dynamic_pointer_cast<Item>(made->item);
    auto target = await(host->readSymbolicLink(link));
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->string(), "file");

    // A link pointing outside is served as the link it is.
    std::filesystem::create_symlink("/etc", served / "outside");
    const auto outside = lookup(root, "outside");
    EXPECT_EQ(attributes(outside)->type(), FSItemType::symlink);
    EXPECT_EQ(attributes(outside)->fileID(), CVFSModule::itemID(statusOf(served / "outside").st_ino));
    auto outsideTarget = await(host->readSymbolicLink(outside));
    ASSERT_TRUE(outsideTarget.has_value());
    EXPECT_EQ(outsideTarget->string(), "/etc");
}

TEST_F(PassthroughTest, HardLinksNameTheSameFile)
{
    const auto file = lookup(root, "file");
    const auto dir = lookup(root, "dir");
    auto linked = await(host->createLink(file, dir, name("hard")));
    ASSERT_TRUE(linked.has_value()) << posixCode(linked);
    EXPECT_EQ(statusOf(served / "dir" / "hard").st_ino, statusOf(served / "file").st_ino);
    // The link count is 2 both on disk and through the host's attributes.
    EXPECT_EQ(statusOf(served / "file").st_nlink, 2u);
    EXPECT_EQ(attributes(file)->linkCount(), 2u);
    // Linking again under a name that exists fails with EEXIST.
    EXPECT_EQ(posixCode(await(host->createLink(file, dir, name("hard")))), EEXIST);
}

TEST_F(PassthroughTest, ExtendedAttributesAreTheRealOnes)
{
    const auto file = lookup(root, "file");
    const auto path = served / "file";
    ASSERT_TRUE(await(host->setXattr(file, name("user.colour"), bytesOf("blue"), FSKit::FSSetXattrPolicy::alwaysSet)).has_value());
    char value[16] = {};
    ASSERT_EQ(::getxattr(path.c_str(), "user.colour", value, sizeof value), 4);
    EXPECT_EQ(std::string(value, 4), "blue");

    // Set on disk directly, then expected in the host's list beside the one set through the host.
    ASSERT_EQ(::setxattr(path.c_str(), "user.shape", "round", 5, 0), 0);
    auto listed = await(host->xattrs(file));
    ASSERT_TRUE(listed.has_value()) << posixCode(listed);
    std::set<std::string> names;
    for (const auto& entry : *listed) {
        // A name with no string form counts as empty.
        names.insert(entry.string().value_or(""));
    }
    EXPECT_EQ(names, (std::set<std::string>{"user.colour", "user.shape"}));
    auto shape = await(host->xattr(file, name("user.shape")));
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(textOf(*shape), "round");

    // mustCreate on an existing name gives EEXIST, and mustReplace on a missing one gives ENODATA.
    EXPECT_EQ(posixCode(await(host->setXattr(file, name("user.colour"), bytesOf("red"), FSKit::FSSetXattrPolicy::mustCreate))), EEXIST);
    EXPECT_EQ(posixCode(await(host->setXattr(file, name("user.none"), bytesOf("x"), FSKit::FSSetXattrPolicy::mustReplace))), ENODATA);
    // Deletion passes no value; afterwards the attribute is gone on disk and through the host.
    ASSERT_TRUE(await(host->setXattr(file, name("user.colour"), std::nullopt, FSKit::FSSetXattrPolicy::delete_)).has_value());
    EXPECT_EQ(::getxattr(path.c_str(), "user.colour", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(posixCode(await(host->xattr(file, name("user.colour")))), ENODATA);
}

// A link keeps no attributes of its own: it has none to list or read, as on a local file system,
// and none can be set on it.
TEST_F(PassthroughTest, ALinkHasNoExtendedAttributesAndTakesNone)
{
    // A relative link to "file", so a wrong setXattr would land on the target; the last check
    // looks there.
    std::filesystem::create_symlink("file", served / "link");
    const auto link = lookup(root, "link");
    const auto listed = await(host->xattrs(link));
    ASSERT_TRUE(listed.has_value()) << posixCode(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(posixCode(await(host->xattr(link, name("security.selinux")))), ENODATA);
    EXPECT_EQ(posixCode(await(host->setXattr(link, name("user.colour"), bytesOf("blue"), FSKit::FSSetXattrPolicy::alwaysSet))),
              EPERM);
    char value[16] = {};
    EXPECT_EQ(::getxattr((served / "file").c_str(), "user.colour", value, sizeof value), -1) << "the target took it";
}

// Entries resume at the cookie of the last one taken, whatever the room per call.
class PassthroughEnumerationTest : public PassthroughTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(PassthroughEnumerationTest, EveryEntryIsListedOnceWithItsRealNumberAndAttributes)
{
    // Forty files of 0 to 39 bytes, so sizes differ by entry.
    for (int index = 0; index < 40; ++index) {
        writeFile(served / ("entry-" + std::to_string(index)), std::string(static_cast<std::size_t>(index), 'x'));
    }
    // The root is opened for reading before enumerating and closed at the end.
    auto opened = await(host->openItem(root, FSKit::FSVolumeOpenModes::read));
    ASSERT_TRUE(opened.has_value()) << posixCode(opened);
    std::map<std::string, struct stat> expected;
    // directory_iterator leaves out "." and "..", and the counts must match, so the enumeration
    // may list neither.
    for (const auto& entry : std::filesystem::directory_iterator(served)) {
        expected[entry.path().filename().string()] = statusOf(entry.path());
    }

    std::map<std::string, FSKit::DirectoryEntryCollector::Entry> seen;
    for (const auto& entry : enumerate(root, GetParam())) {
        const std::string entryName = entry.name.string().value_or("");
        // A second entry with the same name fails here.
        EXPECT_TRUE(seen.emplace(entryName, entry).second) << entryName << " listed twice";
    }
    ASSERT_EQ(seen.size(), expected.size());
    for (const auto& [entryName, real] : expected) {
        ASSERT_TRUE(seen.contains(entryName)) << entryName;
        const auto& entry = seen.at(entryName);
        EXPECT_EQ(entry.itemID, CVFSModule::itemID(real.st_ino)) << entryName;
        ASSERT_TRUE(entry.attributes.has_value()) << entryName;
        EXPECT_EQ(entry.attributes->fileID(), CVFSModule::itemID(real.st_ino)) << entryName;
        // Every real entry here is either a directory or a regular file.
        EXPECT_EQ(entry.attributes->type(), S_ISDIR(real.st_mode) ? FSItemType::directory : FSItemType::file) << entryName;
        if (S_ISREG(real.st_mode)) {
            EXPECT_EQ(entry.attributes->size(), static_cast<std::uint64_t>(real.st_size)) << entryName;
        }
    }
    ASSERT_TRUE(await(host->closeItem(root)).has_value());
}

// With 42 entries ("file", "dir" and the 40 added), room 1 takes 42 calls plus an empty one,
// within the 100-call cap. Room 7 takes six full calls plus an empty one, and room 100 takes one
// call plus an empty one.
INSTANTIATE_TEST_SUITE_P(Room, PassthroughEnumerationTest, ::testing::Values(std::size_t{1}, std::size_t{7}, std::size_t{100}),
                         [](const auto& info) { return "Room" + std::to_string(info.param); });

TEST_F(PassthroughTest, StatisticsAreTheServedFileSystems)
{
    struct statvfs real {};
    ASSERT_EQ(::statvfs(served.c_str(), &real), 0);
    const auto statistics = volume->volumeStatistics();
    // The volume's figures must equal statvfs of the served directory: fragment size, total blocks
    // and total files.
    EXPECT_EQ(statistics->blockSize, real.f_frsize);
    EXPECT_EQ(statistics->totalBlocks, real.f_blocks);
    EXPECT_EQ(statistics->totalFiles, real.f_files);
}

TEST_F(PassthroughTest, TheVolumeIsRenamedWithoutTouchingTheDirectory)
{
    auto renamed = await(host->setVolumeName(name("Renamed")));
    ASSERT_TRUE(renamed.has_value()) << posixCode(renamed);
    // Only the passthrough's volume name changes; the served directory keeps its path.
    EXPECT_EQ(passthrough->volumeName(), "Renamed");
    EXPECT_TRUE(std::filesystem::is_directory(served));
}

TEST_F(PassthroughTest, TheParentOfTheRootIsRefused)
{
    EXPECT_NE(posixCode(await(host->lookup(root, name("..")))), -1);
    EXPECT_NE(posixCode(await(host->createItem(root, name(".."), FSItemType::directory,
                                               std::make_shared<FSKit::FSItemSetAttributesRequest>()))),
              -1);
    // Nothing may appear beside "served": once the services directory from SetUp is set aside, the
    // temporary directory must hold only "served".
    EXPECT_EQ(std::set<std::string>({"served"}), [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
            names.insert(entry.path().filename().string());
        }
        names.erase("services");
        return names;
    }());
}

// Requests sent straight to the passthrough, as a peer could craft them.
struct RawCase {
    std::string name;
    std::uint32_t opcode;
    bool inDirectory; // addressed to "dir" (looked up first) instead of the root
    Bytes body;
    int code; // the negated errno of the reply; 0: success
};

std::ostream& operator<<(std::ostream& stream, const RawCase& rawCase) { return stream << rawCase.name; }

template <class T>
Bytes withNames(const T& record, std::initializer_list<std::string_view> names)
{
    // The record's bytes, followed by each name and its terminating zero byte.
    Bytes body = CVTestSupport::bytesOf(record);
    for (const auto text : names) {
        const Bytes bytes = CVTestSupport::bytesOfText(text);
        body.insert(body.end(), bytes.begin(), bytes.end());
        body.push_back(std::byte{0});
    }
    return body;
}

// Names only, each followed by a zero byte, for requests with no fixed record.
Bytes names(std::initializer_list<std::string_view> texts)
{
    Bytes body;
    for (const auto text : texts) {
        const Bytes bytes = CVTestSupport::bytesOfText(text);
        body.insert(body.end(), bytes.begin(), bytes.end());
        body.push_back(std::byte{0});
    }
    return body;
}

class PassthroughRequestTest : public ::testing::TestWithParam<RawCase> {
protected:
    // Frames a request by hand with uniques counting from 1. The header length counts header plus
    // body, and the passthrough answers directly with no socket in between.
    FUSEPeer::Response send(std::uint32_t opcode, std::uint64_t node, const Bytes& body)
    {
        FUSEPeer::ReceivedRequest request{};
        request.header.len = static_cast<std::uint32_t>(sizeof(CVChannel::fuse_in_header) + body.size());
        request.header.opcode = opcode;
        request.header.unique = ++unique;
        request.header.nodeid = node;
        request.bytes = CVTestSupport::bytesOf(request.header);
        request.bytes.insert(request.bytes.end(), body.begin(), body.end());
        return passthrough.answer(request);
    }

    std::set<std::string> entriesOf(const std::filesystem::path& path) const
    {
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(path)) {
            found.insert(entry.path().filename().string());
        }
        return found;
    }

    CVTestProcess::TemporaryDirectory directory;
    // Runs after directory is built, in declaration order. It also writes "secret" beside served,
    // so any escape would show.
    const std::filesystem::path served = [this] {
        std::filesystem::create_directories(directory / "served" / "dir");
        writeFile(directory / "served" / "file", "hello");
        writeFile(directory / "secret", "outside");
        return directory / "served";
    }();
    Passthrough passthrough{served};
    std::uint64_t unique = 0;
};

TEST_P(PassthroughRequestTest, NamesAreCheckedBeforeAnythingIsDone)
{
    const RawCase& rawCase = GetParam();
    std::uint64_t node = 1;
    // Cases addressed to "dir" look it up first so the passthrough knows a node for it. The number
    // is found in the passthrough's map from the real inode.
    if (rawCase.inDirectory) {
        const auto found = send(CVChannel::FUSE_LOOKUP, 1, names({"dir"}));
        ASSERT_EQ(found.headerError, 0);
        node = passthrough.nodeOfInode(statusOf(served / "dir").st_ino);
    }
    // Both listings are taken before the request, so any entry it adds or removes inside or
    // outside shows.
    const auto outside = entriesOf(directory.path());
    const auto inside = entriesOf(served);

    const auto response = send(rawCase.opcode, node, rawCase.body);
    EXPECT_EQ(response.headerError, rawCase.code);
    EXPECT_EQ(entriesOf(directory.path()), outside);
    if (rawCase.code != 0) {
        EXPECT_EQ(entriesOf(served), inside);
    } else {
        // A successful lookup of ".." below the root answers the root, node 1.
        CVChannel::fuse_entry_out entry{};
        ASSERT_EQ(response.payload->size(), sizeof entry);
        std::memcpy(&entry, response.payload->data(), sizeof entry);
        // Lookup of ".." from "dir" is the only success in the table, and it must yield node 1.
        EXPECT_EQ(entry.nodeid, 1u);
    }
    // "secret" lies outside the served directory and must keep its content in every case.
    EXPECT_EQ(readFile(directory / "secret"), "outside");
}

// ".." is refused at the root but answered from "dir". Names with a slash, ".", an empty name or a
// missing terminator get EINVAL, and 300 characters give ENAMETOOLONG. A block device from MKNOD
// gets EPERM, and the unknown node 12345678 gets ENOENT. A read on a handle never opened gets
// EBADF, and a 4-byte RELEASE body gets EINVAL.
INSTANTIATE_TEST_SUITE_P(
    Escapes, PassthroughRequestTest,
    ::testing::Values(
        RawCase{"LookupParentOfRoot", CVChannel::FUSE_LOOKUP, false, names({".."}), -EACCES},
        RawCase{"LookupParentOfDirectory", CVChannel::FUSE_LOOKUP, true, names({".."}), 0},
        RawCase{"LookupThroughSlash", CVChannel::FUSE_LOOKUP, false, names({"../secret"}), -EINVAL},
        RawCase{"LookupDot", CVChannel::FUSE_LOOKUP, false, names({"."}), -EINVAL},
        RawCase{"LookupEmpty", CVChannel::FUSE_LOOKUP, false, names({""}), -EINVAL},
        RawCase{"LookupUnterminated", CVChannel::FUSE_LOOKUP, false, CVTestSupport::bytesOfText("file"), -EINVAL},
        RawCase{"LookupTooLong", CVChannel::FUSE_LOOKUP, false, names({std::string(300, 'n')}), -ENAMETOOLONG},
        RawCase{"CreateParentOfRoot", CVChannel::FUSE_CREATE, false,
                withNames(CVChannel::fuse_create_in{0x202, 0644, 0, 0}, {".."}), -EACCES},
        RawCase{"CreateThroughSlash", CVChannel::FUSE_CREATE, true,
                withNames(CVChannel::fuse_create_in{0x202, 0644, 0, 0}, {"../../made"}), -EINVAL},
        RawCase{"MkdirThroughSlash", CVChannel::FUSE_MKDIR, false, withNames(CVChannel::fuse_mkdir_in{0755, 0}, {"../made"}), -EINVAL},
        RawCase{"MknodDevice", CVChannel::FUSE_MKNOD, false, withNames(CVChannel::fuse_mknod_in{S_IFBLK | 0600, 0x0800, 0, 0}, {"disk"}),
                -EPERM},
        RawCase{"SymlinkThroughSlash", CVChannel::FUSE_SYMLINK, false, names({"../made", "file"}), -EINVAL},
        RawCase{"UnlinkThroughSlash", CVChannel::FUSE_UNLINK, false, names({"../secret"}), -EINVAL},
        RawCase{"RmdirParentOfDirectory", CVChannel::FUSE_RMDIR, true, names({".."}), -EACCES},
        RawCase{"RenameOutOfTheRoot", CVChannel::FUSE_RENAME, false, withNames(CVChannel::fuse_rename_in{1, 0, 0}, {"file", "../moved"}),
                -EINVAL},
        RawCase{"RenameParentIn", CVChannel::FUSE_RENAME, false, withNames(CVChannel::fuse_rename_in{1, 0, 0}, {"..", "moved"}), -EACCES},
        RawCase{"RenameUnknownFlags", CVChannel::FUSE_RENAME, false, withNames(CVChannel::fuse_rename_in{1, 1, 0}, {"file", "moved"}),
                -EINVAL},
        RawCase{"LinkUnknownNode", CVChannel::FUSE_LINK, false, withNames(CVChannel::fuse_link_in{12345678}, {"linked"}), -ENOENT},
        RawCase{"ReadUnknownHandle", CVChannel::FUSE_READ, false, CVTestSupport::bytesOf(CVChannel::fuse_read_in{0, 0, 16, 0, 0, 0, 0}),
                -EBADF},
        RawCase{"ReleaseShortBody", CVChannel::FUSE_RELEASE, false, Bytes(4), -EINVAL}),
    [](const auto& info) { return info.param.name; });

// The node numbers of the request, not any path, find the file: a node id that names a file
// outside the directory (its real inode number) is unknown.
TEST_F(PassthroughRequestTest, AnInodeNumberOutsideTheDirectoryIsNoNode)
{
    const auto secret = statusOf(directory / "secret").st_ino;
    // The real inode of "secret" used as a node id must match no node for GETATTR, OPEN, or
    // SETATTR with valid 8 (the size bit), and no handle may stay open.
    EXPECT_EQ(send(CVChannel::FUSE_GETATTR, secret, Bytes(16)).headerError, -ENOENT);
    EXPECT_EQ(send(CVChannel::FUSE_OPEN, secret, CVTestSupport::bytesOf(CVChannel::fuse_open_in{2, 0})).headerError, -ENOENT);
    CVChannel::fuse_setattr_in truncate{};
    truncate.valid = 8;
    EXPECT_EQ(send(CVChannel::FUSE_SETATTR, secret, CVTestSupport::bytesOf(truncate)).headerError, -ENOENT);
    EXPECT_EQ(readFile(directory / "secret"), "outside");
    EXPECT_EQ(passthrough.openHandles(), 0u);
}

// The passthrough served as the file-system process serves it, by several threads of the peer,
// and driven over the socket by hand: requests sent back to back, replies read as they come.
class PassthroughServingTest : public ::testing::Test {
protected:
    struct Reply {
        CVChannel::fuse_out_header header;
        Bytes payload;
    };

    // One end of the pair stays with the test; the other serves through four threads. prepare is
    // virtual, and SetUp runs after the derived fixture is fully built, so a subclass's override
    // is the one called.
    void SetUp() override
    {
        auto [system, peerEnd] = CVTestSupport::makeSocketPair();
        socket = system;
        peer.emplace(peerEnd, [this](FUSEPeer& serving) { prepare(serving); }, FUSEPeer::Options{.threads = 4});
    }

    void TearDown() override
    {
        // The peer stops before the test's end of the socket is closed.
        peer.reset();
        ::close(socket);
    }

    virtual void prepare(FUSEPeer& serving) { passthrough.serve(serving); }

    void send(std::uint32_t opcode, std::uint64_t node, std::uint64_t unique, const Bytes& body)
    {
        CVChannel::fuse_in_header header{};
        header.len = static_cast<std::uint32_t>(sizeof header + body.size());
        header.opcode = opcode;
        header.unique = unique;
        header.nodeid = node;
        Bytes message = CVTestSupport::bytesOf(header);
        message.insert(message.end(), body.begin(), body.end());
        // MSG_NOSIGNAL turns a closed peer end into a failed send instead of SIGPIPE; a short send
        // fails the test.
        ASSERT_EQ(::send(socket, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    }

    // The next reply on the socket, read in full; a header that cannot frame a reply fails the test.
    std::optional<Reply> receive()
    {
        Reply reply{};
        if (!readExactly(&reply.header, sizeof reply.header)) return std::nullopt;
        // A length below the header's size, or above 64 MiB, cannot frame a reply, so reading
        // stops.
        if (reply.header.len < sizeof reply.header || reply.header.len > (64u << 20)) {
            ADD_FAILURE() << "reply length " << reply.header.len << " cannot be framed";
            return std::nullopt;
        }
        reply.payload.resize(reply.header.len - sizeof reply.header);
        if (!readExactly(reply.payload.data(), reply.payload.size())) return std::nullopt;
        return reply;
    }

    // Looks `entry` up below the root and opens it for reading and writing: {node, handle}.
    std::pair<std::uint64_t, std::uint64_t> open(const std::string& entry)
    {
        send(CVChannel::FUSE_LOOKUP, 1, setupUnique++, names({entry}));
        const auto found = receive();
        EXPECT_TRUE(found && found->header.error == 0 && found->payload.size() == sizeof(CVChannel::fuse_entry_out));
        // On any failure it returns {0, 0}, which callers reject by asserting the handle is
        // nonzero.
        if (!found || found->payload.size() != sizeof(CVChannel::fuse_entry_out)) return {0, 0};
        CVChannel::fuse_entry_out looked{};
        std::memcpy(&looked, found->payload.data(), sizeof looked);
        send(CVChannel::FUSE_OPEN, looked.nodeid, setupUnique++, CVTestSupport::bytesOf(CVChannel::fuse_open_in{2, 0}));
        const auto opened = receive();
        EXPECT_TRUE(opened && opened->header.error == 0 && opened->payload.size() == sizeof(CVChannel::fuse_open_out));
        if (!opened || opened->payload.size() != sizeof(CVChannel::fuse_open_out)) return {0, 0};
        CVChannel::fuse_open_out handle{};
        std::memcpy(&handle, opened->payload.data(), sizeof handle);
        return {looked.nodeid, handle.fh};
    }

    CVTestProcess::TemporaryDirectory directory;
    const std::filesystem::path served = directory / "served";
    Passthrough passthrough{[this] {
        std::filesystem::create_directory(served);
        return served;
    }()};
    int socket = -1;
    std::optional<FUSEPeer> peer;
    std::uint64_t setupUnique = 1000; // far from the uniques a test sends

private:
    // Reads until count bytes have arrived, waiting at most FUSEPeer::failureTimeout for each
    // chunk; a timeout or a closed end fails the test.
    bool readExactly(void* into, std::size_t count)
    {
        auto* bytes = static_cast<std::byte*>(into);
        while (count > 0) {
            pollfd ready{socket, POLLIN, 0};
            // poll takes milliseconds, so the timeout is converted before the call.
            const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(FUSEPeer::failureTimeout).count();
            if (::poll(&ready, 1, static_cast<int>(bound)) != 1) {
                ADD_FAILURE() << "no reply within " << FUSEPeer::failureTimeout.count() << " s";
                return false;
            }
            const ssize_t got = ::recv(socket, bytes, count, 0);
            if (got <= 0) {
                ADD_FAILURE() << "the peer's end closed in the middle of a reply";
                return false;
            }
            bytes += got;
            count -= static_cast<std::size_t>(got);
        }
        return true;
    }
};

// STATFS is held inside its handler until the test lets it go: meanwhile the other threads go
// on answering.
class PassthroughHeldTest : public PassthroughServingTest {
protected:
    void prepare(FUSEPeer& serving) override
    {
        // The base installs the passthrough first, then STATFS alone is given a handler that
        // signals entry and waits.
        PassthroughServingTest::prepare(serving);
        serving.setHandler(CVChannel::FUSE_STATFS, [this](const FUSEPeer::ReceivedRequest& request) {
            entered.set_value();
            released.get_future().wait();
            // Once released, the request is answered exactly as the passthrough would.
            return passthrough.answer(request);
        });
    }

    std::promise<void> entered;
    std::promise<void> released;
};

TEST_F(PassthroughHeldTest, AHeldRequestDoesNotHoldUpTheOthers)
{
    writeFile(served / "file", "hello");
    send(CVChannel::FUSE_STATFS, 1, 1, {});
    // The lookup is sent only after STATFS is known to be blocked in its handler.
    ASSERT_EQ(entered.get_future().wait_for(FUSEPeer::failureTimeout), std::future_status::ready);

    // Answered while STATFS is still in its handler.
    send(CVChannel::FUSE_LOOKUP, 1, 2, names({"file"}));
    const auto lookedUp = receive();
    ASSERT_TRUE(lookedUp);
    // The lookup's reply, unique 2, arrives first, so another thread answered it while STATFS was
    // still held.
    EXPECT_EQ(lookedUp->header.unique, 2u);
    EXPECT_EQ(lookedUp->header.error, 0);
    ASSERT_EQ(lookedUp->payload.size(), sizeof(CVChannel::fuse_entry_out));
    CVChannel::fuse_entry_out entry{};
    std::memcpy(&entry, lookedUp->payload.data(), sizeof entry);
    EXPECT_EQ(entry.attr.size, 5u);

    released.set_value();
    const auto statistics = receive();
    ASSERT_TRUE(statistics);
    // Released, STATFS answers last with its own unique 1 and a full statfs record.
    EXPECT_EQ(statistics->header.unique, 1u);
    EXPECT_EQ(statistics->header.error, 0);
    EXPECT_EQ(statistics->payload.size(), sizeof(CVChannel::fuse_statfs_out));
    EXPECT_EQ(peer->violations(), std::vector<std::string>{});
}

// Many large reads and writes in flight at once, on several threads: every reply is whole (a
// reply cut into by another would break the framing or the bytes), matches its request, and
// every byte lands where its write said.
TEST_F(PassthroughServingTest, RepliesOfConcurrentReadsAndWritesAreWholeAndTheirOwn)
{
    // 32 blocks of 256 KiB, 8 MiB in all.
    constexpr std::size_t block = 256 * 1024;
    constexpr std::size_t blocks = 32;
    std::string contents(block * blocks, '\0');
    // A fixed seed keeps the contents the same on every run.
    std::mt19937_64 random(1);
    for (auto& byte : contents) byte = static_cast<char>(random());
    writeFile(served / "read", contents);
    writeFile(served / "written", "");
    const auto [readNode, readHandle] = open("read");
    const auto [writtenNode, writtenHandle] = open("written");
    ASSERT_NE(readHandle, 0u);
    ASSERT_NE(writtenHandle, 0u);

    // Reads have odd uniques, writes even ones; block i is read from "read" and written to
    // "written" with the bytes of block blocks-1-i. Sent from a thread of their own, since the
    // replies fill the socket's buffer long before the last request is out.
    std::thread sender([&, readNode = readNode, readHandle = readHandle, writtenNode = writtenNode, writtenHandle = writtenHandle] {
        for (std::size_t index = 0; index < blocks; ++index) {
            send(CVChannel::FUSE_READ, readNode, 2 * index + 1,
                 CVTestSupport::bytesOf(CVChannel::fuse_read_in{readHandle, index * block, block, 0, 0, 0, 0}));
            Bytes body = CVTestSupport::bytesOf(CVChannel::fuse_write_in{writtenHandle, index * block, block, 0, 0, 0, 0});
            // Block index is written with the bytes of block blocks-1-index, so "written" ends up
            // as the blocks in reverse.
            const auto* source = reinterpret_cast<const std::byte*>(contents.data()) + (blocks - 1 - index) * block;
            body.insert(body.end(), source, source + block);
            send(CVChannel::FUSE_WRITE, writtenNode, 2 * index + 2, body);
        }
    });
    std::set<std::uint64_t> answered;
    // 64 replies in whatever order the threads finish them.
    for (std::size_t count = 0; count < 2 * blocks; ++count) {
        const auto reply = receive();
        if (!reply) {
            peer->close(); // ends the sender, which may be stuck on a full socket
            sender.join();
            FAIL() << "reply " << count << " did not come";
        }
        const auto unique = reply->header.unique;
        if (unique < 1 || unique > 2 * blocks) {
            ADD_FAILURE() << "a reply for unique " << unique << ", never sent";
            continue;
        }
        EXPECT_TRUE(answered.insert(unique).second) << "unique " << unique << " answered twice";
        EXPECT_EQ(reply->header.error, 0) << unique;
        // Read 2i+1 and write 2i+2 share block i; for example unique 7 is the read of block 3 and
        // unique 8 its write.
        const std::size_t index = (unique - 1) / 2;
        if (unique % 2 == 1) {
            EXPECT_EQ(textOf(reply->payload), contents.substr(index * block, block)) << "read of block " << index;
        } else {
            CVChannel::fuse_write_out written{};
            EXPECT_EQ(reply->payload.size(), sizeof written);
            // Copies at most the payload's size, so a short reply cannot overrun the record.
            std::memcpy(&written, reply->payload.data(), std::min(sizeof written, reply->payload.size()));
            EXPECT_EQ(written.size, block) << "write of block " << index;
        }
    }
    sender.join();
    std::string reversed;
    // Rebuilds the blocks last to first to match what the writes put in the file.
    for (std::size_t index = blocks; index-- > 0;) reversed += contents.substr(index * block, block);
    EXPECT_TRUE(readFile(served / "written") == reversed) << "the written file differs from what was sent";
    EXPECT_EQ(peer->violations(), std::vector<std::string>{});
    // The four setup requests (two lookups, two opens) plus the 64 sent by the sender.
    EXPECT_EQ(peer->requests().size(), 4 + 2 * blocks);
}

} // namespace
} // namespace CVFSModuleTest
