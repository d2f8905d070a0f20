#include "Platform/FSKit/Host/KernelMountHost.hpp"

#include "Platform/Tasks/TaskHandle.hpp"
#include "tests/PlatformFSKit/KernelMountFakeVolume.hpp"
#include "tests/support/OtherUser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace FSKit;
using namespace std::chrono_literals;

// The fake volume activated and served on a kernel mount of a temporary directory; every test
// drives it with ordinary system calls. Teardown takes the mount away even when a test failed.
class KernelMount : public testing::Test {
protected:
    void SetUp() override
    {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing: no kernel mounts here";
        std::string pattern = (std::filesystem::temp_directory_path() / "kernel-mount-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory = pattern;
        HostOptions options;
        options.violationHandler = [this](const std::string& message) {
            std::lock_guard lock(violationsLock);
            violations.push_back(message);
        };
        options.hangGuard = std::chrono::seconds(60);
        host = std::make_unique<InProcessHost>(std::static_pointer_cast<FSVolume>(volume), options);
        auto activated = Concurrency::blockOn(host->activate().value());
        ASSERT_TRUE(activated.has_value());
        mount = std::make_unique<KernelMountHost>(*host, *activated, directory.string());
        served = std::async(std::launch::async, [this] { mount->serve(); });
    }

    void TearDown() override
    {
        volume->openGate();
        if (mount) {
            mount->unmount();
            served.get();
            mount.reset();
        }
        host.reset();
        if (!directory.empty()) std::filesystem::remove(directory);
        EXPECT_EQ(volume->mismatches(), std::vector<std::string>{}) << "closes that ended an item's last open early";
        std::lock_guard lock(violationsLock);
        EXPECT_TRUE(violations.empty()) << violations.front();
    }

    std::string path(const std::string& name) const { return (directory / name).string(); }

    // The errno of a call that is to fail; 0 when it succeeded.
    static int errorOf(int result) { return result < 0 ? errno : 0; }
    // The errno of an open that is to fail; 0 when it succeeded (the file is closed again).
    int openError(const std::string& name, int flags, mode_t mode = 0) const
    {
        const int fd = ::open(path(name).c_str(), flags, mode);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    }

    std::string readAll(const std::string& name) const
    {
        const int fd = ::open(path(name).c_str(), O_RDONLY);
        if (fd < 0) return "open failed: " + std::to_string(errno);
        std::string contents;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) contents.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        return contents;
    }

    std::vector<std::string> events() const { return volume->events(); }
    std::string eventsText() const
    {
        std::string text;
        for (const auto& event : events()) text += event + "; ";
        return text;
    }
    bool happened(const std::string& event) const
    {
        const auto all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }

    std::filesystem::path directory;
    std::shared_ptr<KernelMountFake::Volume> volume = std::make_shared<KernelMountFake::Volume>();
    std::unique_ptr<InProcessHost> host;
    std::unique_ptr<KernelMountHost> mount;
    std::future<void> served;
    std::mutex violationsLock;
    std::vector<std::string> violations;
};

TEST_F(KernelMount, StatShowsTheRootAndAFileAsTheVolumeDescribesThem)
{
    const auto file = volume->addFile("notes", "twelve bytes");
    struct stat root {}, record {};
    ASSERT_EQ(::stat(directory.c_str(), &root), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(root.st_mode));
    EXPECT_EQ(root.st_mode & 07777, 0755u);
    EXPECT_EQ(root.st_ino, FSItemIdentifier::rootDirectory);

    ASSERT_EQ(::stat(path("notes").c_str(), &record), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISREG(record.st_mode));
    EXPECT_EQ(record.st_mode & 07777, 0644u);
    EXPECT_EQ(record.st_size, 12);
    EXPECT_EQ(record.st_ino, file->id);
    EXPECT_EQ(record.st_nlink, 1u);
}

TEST_F(KernelMount, ReaddirListsEveryEntryOnceAcrossManyKernelBuffers)
{
    // Long names make the kernel's buffer fill many times, so the listing goes on by cookie.
    std::set<std::string> expected{".", ".."};
    for (int i = 0; i < 400; ++i) {
        const auto name = std::string(200, 'n') + std::to_string(i);
        volume->addFile(name, "");
        expected.insert(name);
    }
    DIR* listing = ::opendir(directory.c_str());
    ASSERT_NE(listing, nullptr) << std::strerror(errno);
    std::multiset<std::string> seen;
    while (const auto* entry = ::readdir(listing)) {
        seen.insert(entry->d_name);
        if (std::string(entry->d_name).starts_with("n")) {
            EXPECT_EQ(entry->d_type, DT_REG);
        }
    }
    ::closedir(listing);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
    EXPECT_EQ(seen.size(), expected.size()) << "an entry came twice";
}

// An open directory, closed however the test ends (an open directory keeps the mount busy).
using Listing = std::unique_ptr<DIR, int (*)(DIR*)>;
Listing openListing(const std::filesystem::path& path)
{
    return {::opendir(path.c_str()), ::closedir};
}

// The names a reader gets from an open directory until readdir reports the end.
std::vector<std::string> readToEnd(DIR* listing)
{
    std::vector<std::string> names;
    errno = 0;
    while (const auto* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
    EXPECT_EQ(errno, 0) << std::strerror(errno);
    return names;
}

// The kernel reads once more where a listing ended before it reports the end; the volume is not
// asked again for that.
TEST_F(KernelMount, AListingReadToItsEndAsksTheVolumeOnce)
{
    for (const auto* name : {"a", "b", "c"}) volume->addFile(name, "");
    const auto listing = openListing(directory);
    ASSERT_NE(listing, nullptr) << std::strerror(errno);
    EXPECT_EQ(readToEnd(listing.get()), (std::vector<std::string>{".", "..", "a", "b", "c"}));
    const auto all = events();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& event) { return event.starts_with("list "); }), 1)
        << eventsText();
}

// A reader that reads on after the end, or starts over, sees what was added since, as on a local
// directory.
TEST_F(KernelMount, AReaderGoingOnAfterTheEndSeesEntriesAddedSince)
{
    volume->addFile("a", "");
    volume->addFile("b", "");
    const auto listing = openListing(directory);
    ASSERT_NE(listing, nullptr) << std::strerror(errno);
    ASSERT_EQ(readToEnd(listing.get()), (std::vector<std::string>{".", "..", "a", "b"}));
    volume->addFile("c", "");
    EXPECT_EQ(readToEnd(listing.get()), std::vector<std::string>{"c"}) << "reading on at the end";
    volume->addFile("d", "");
    ::rewinddir(listing.get());
    EXPECT_EQ(readToEnd(listing.get()), (std::vector<std::string>{".", "..", "a", "b", "c", "d"})) << "starting over";
    EXPECT_TRUE(happened("list / from 2")) << eventsText();
}

// "." and ".." come first, as in a local directory's listing, with the inode numbers stat gives.
TEST_F(KernelMount, AListingStartsWithDotAndDotDot)
{
    volume->addDirectory("outer", 0755, 0);
    ASSERT_EQ(::mkdir(path("outer/inner").c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::close(::creat(path("outer/inner/file").c_str(), 0644)), 0);
    struct Case {
        std::filesystem::path directory;
        std::filesystem::path parent;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases{
        {directory, directory, {".", "..", "outer"}}, // the root is its own parent, as a mount's root
        {path("outer"), directory, {".", "..", "inner"}},
        {path("outer/inner"), path("outer"), {".", "..", "file"}},
    };
    for (const auto& [listed, parent, names] : cases) {
        SCOPED_TRACE(listed.string());
        const auto listing = openListing(listed);
        ASSERT_NE(listing, nullptr) << std::strerror(errno);
        std::vector<std::string> seen;
        std::map<std::string, ino_t> inodes;
        while (const auto* entry = ::readdir(listing.get())) {
            seen.emplace_back(entry->d_name);
            inodes[entry->d_name] = entry->d_ino;
            if (seen.back() == "." || seen.back() == "..") {
                EXPECT_EQ(entry->d_type, DT_DIR);
            }
        }
        EXPECT_EQ(seen, names);
        struct stat self {}, above {};
        ASSERT_EQ(::stat(listed.c_str(), &self), 0);
        ASSERT_EQ(::stat(parent.c_str(), &above), 0);
        EXPECT_EQ(inodes["."], self.st_ino);
        EXPECT_EQ(inodes[".."], above.st_ino);
    }
    ASSERT_EQ(::unlink(path("outer/inner/file").c_str()), 0);
    const auto empty = openListing(path("outer/inner"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(readToEnd(empty.get()), (std::vector<std::string>{".", ".."})) << "an empty directory";
}

// A reader whose buffer holds two entries at a time reads "." and ".." in the first call and goes
// on past them: every name once, and an end.
TEST_F(KernelMount, AListingReadTwoEntriesAtATimeGivesEveryNameOnce)
{
    for (const auto* name : {"a", "b", "c", "d", "e"}) volume->addFile(name, "");
    const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(descriptor, 0) << std::strerror(errno);
    std::vector<std::string> seen;
    alignas(8) char buffer[48]; // two records of a short name
    for (int call = 0; call < 20; ++call) {
        const auto got = ::syscall(SYS_getdents64, descriptor, buffer, sizeof buffer);
        ASSERT_GE(got, 0) << std::strerror(errno);
        if (got == 0) break;
        for (long at = 0; at < got;) {
            const auto* record = reinterpret_cast<const dirent64*>(buffer + at);
            seen.emplace_back(record->d_name);
            at += record->d_reclen;
        }
    }
    ::close(descriptor);
    EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "a", "b", "c", "d", "e"}));
}

TEST_F(KernelMount, WritesReachTheVolumeAndReadBack)
{
    const int fd = ::open(path("data").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string first(70000, 'a'), second = "middle";
    ASSERT_EQ(::pwrite(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
    ASSERT_EQ(::pwrite(fd, second.data(), second.size(), 1000), static_cast<ssize_t>(second.size()));
    ASSERT_EQ(::close(fd), 0);

    auto expected = first;
    expected.replace(1000, second.size(), second);
    EXPECT_EQ(readAll("data"), expected);
    struct stat record {};
    ASSERT_EQ(::stat(path("data").c_str(), &record), 0);
    EXPECT_EQ(record.st_mode & 07777, 0600u);
    EXPECT_EQ(record.st_size, 70000);

    ASSERT_EQ(::truncate(path("data").c_str(), 10), 0) << std::strerror(errno);
    EXPECT_EQ(readAll("data"), std::string(10, 'a'));
}

TEST_F(KernelMount, OpensAndReleasesOpenAndCloseTheItemKeepingTheModesOfOtherOpens)
{
    volume->addFile("shared", "x");
    const int reader = ::open(path("shared").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    const int writer = ::open(path("shared").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    EXPECT_TRUE(happened("open shared r")) << eventsText();
    EXPECT_TRUE(happened("open shared w")) << eventsText();

    // A release reaches the file system after close returns: wait for its event.
    ::close(writer);
    EXPECT_TRUE(volume->waitForEvent("close shared keeping r", 30s)) << eventsText();
    ::close(reader);
    EXPECT_TRUE(volume->waitForEvent("close shared keeping -", 30s)) << eventsText();
}

// The kernel leaves the truncation of an open with O_TRUNC to the file system: the file is empty
// once the open returns, whatever the open's access.
struct TruncationCase {
    std::string name;
    int flags;
    std::string written;
    friend void PrintTo(const TruncationCase& value, std::ostream* out) { *out << value.name; }
};

class KernelMountTruncation : public KernelMount, public testing::WithParamInterface<TruncationCase> {};

TEST_P(KernelMountTruncation, AnOpenWithOTruncEmptiesTheFileBeforeItReturns)
{
    const auto file = volume->addFile("file", "long original content\n");
    const int fd = ::open(path("file").c_str(), GetParam().flags | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat record {};
    ASSERT_EQ(::fstat(fd, &record), 0);
    EXPECT_EQ(record.st_size, 0);
    const auto& written = GetParam().written;
    if (!written.empty()) {
        EXPECT_EQ(::write(fd, written.data(), written.size()), static_cast<ssize_t>(written.size()));
    }
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(readAll("file"), written);
    EXPECT_TRUE(volume->waitForNoOpens(file, 30s)) << eventsText();
}

INSTANTIATE_TEST_SUITE_P(Modes, KernelMountTruncation,
                         testing::Values(TruncationCase{"WriteOnly", O_WRONLY, "x\n"},
                                         TruncationCase{"ReadWrite", O_RDWR, "x\n"},
                                         TruncationCase{"ReadOnly", O_RDONLY, ""}),
                         [](const auto& info) { return info.param.name; });

// What the volume replies to a set is what the kernel is shown when it describes the item;
// a reply that leaves part of it out (here the times) is read back in full.
struct SetReplyCase {
    std::string name;
    bool givesTimes;
    std::size_t readsBack;
    friend void PrintTo(const SetReplyCase& value, std::ostream* out) { *out << value.name; }
};

class KernelMountSetReplies : public KernelMount, public testing::WithParamInterface<SetReplyCase> {};

TEST_P(KernelMountSetReplies, AreReadBackOnlyWhenTheyLeaveOutPartOfTheItem)
{
    if (GetParam().givesTimes) volume->giveTimes();
    volume->addFile("file", "contents");
    const int fd = ::open(path("file").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const auto readsBefore = volume->attributeReads();
    ASSERT_EQ(::fchmod(fd, 0600), 0) << std::strerror(errno);
    ASSERT_EQ(::ftruncate(fd, 3), 0) << std::strerror(errno);
    EXPECT_EQ(volume->attributeReads() - readsBefore, 2 * GetParam().readsBack);
    struct stat record {};
    ASSERT_EQ(::fstat(fd, &record), 0);
    EXPECT_EQ(record.st_mode & 07777, 0600u);
    EXPECT_EQ(record.st_size, 3);
    ASSERT_EQ(::close(fd), 0);
}

INSTANTIATE_TEST_SUITE_P(Replies, KernelMountSetReplies,
                         testing::Values(SetReplyCase{"Whole", true, 0}, SetReplyCase{"WithoutTimes", false, 1}),
                         [](const auto& info) { return info.param.name; });

TEST_F(KernelMount, ASetWhoseReadBackFailsGivesTheCallerThatError)
{
    volume->addFile("file", "contents");
    const int fd = ::open(path("file").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    volume->fail("getAttributes", EIO);
    EXPECT_EQ(errorOf(::fchmod(fd, 0600)), EIO);
    ::close(fd);
}

TEST_F(KernelMount, ATruncationTheVolumeRefusesFailsTheOpenAndClosesIt)
{
    volume->addFile("file", "kept");
    volume->fail("setAttributes", EPERM);
    EXPECT_EQ(openError("file", O_WRONLY | O_TRUNC), EPERM);
    // The only close so far: the kernel never took the open, so it will never release it.
    EXPECT_TRUE(volume->waitForEvent("close file keeping -", 30s)) << eventsText();
    EXPECT_EQ(readAll("file"), "kept");
}

// The kernel sends a release after the close that caused it has returned, often after the next
// open of the file: every release still reaches the volume in the kernel's order, so no close
// keeps fewer modes than the opens still made, and every write goes through.
TEST_F(KernelMount, ReleasesThatComeAfterTheNextOpenReachTheVolumeInOrder)
{
    const auto file = volume->addFile("log", "");
    int failures = 0;
    for (int round = 0; round < 500; ++round) {
        int fd = ::open(path("log").c_str(), O_RDONLY);
        char buffer[1024];
        if (fd < 0 || ::read(fd, buffer, sizeof buffer) < 0) ++failures;
        if (fd >= 0) ::close(fd);
        fd = ::open(path("log").c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 || ::write(fd, "x", 1) != 1) ++failures;
        if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(readAll("log"), std::string(500, 'x'));
    EXPECT_TRUE(volume->waitForNoOpens(file, 30s)) << "an open of the file was never closed";
}

// Aborting the mount's connection (as a forced unmount does) while the volume opens an item: the
// host's answer never reaches the kernel, which will never release that open, so the host closes it.
struct UntakenOpenCase {
    std::string name;
    std::string item; // the name the volume records for the item
    std::function<int(const std::string& directory)> call; // gives the file descriptor or -1
    friend void PrintTo(const UntakenOpenCase& value, std::ostream* out) { *out << value.name; }
};

class KernelMountUntakenOpens : public KernelMount, public testing::WithParamInterface<UntakenOpenCase> {};

TEST_P(KernelMountUntakenOpens, AreClosedInTheVolume)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root may force an unmount";
    volume->addFile("file", "x");
    volume->hold("openItem");
    auto opening = std::async(std::launch::async, [this] {
        const int fd = GetParam().call(directory.string());
        if (fd >= 0) ::close(fd);
        return fd;
    });
    ASSERT_TRUE(volume->waitForHeld(1, 30s)) << eventsText();
    const int forced = ::umount2(directory.c_str(), MNT_FORCE);
    EXPECT_TRUE(forced == 0 || errno == EBUSY) << std::strerror(errno);
    volume->openGate();
    EXPECT_LT(opening.get(), 0) << "the open cannot have succeeded without the kernel's answer";
    EXPECT_TRUE(volume->waitForEvent("close " + GetParam().item + " keeping -", 30s)) << eventsText();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, KernelMountUntakenOpens,
    testing::Values(UntakenOpenCase{"Open", "file",
                                    [](const std::string& d) { return ::open((d + "/file").c_str(), O_RDONLY); }},
                    UntakenOpenCase{"Create", "new",
                                    [](const std::string& d) {
                                        return ::open((d + "/new").c_str(), O_CREAT | O_WRONLY, 0600);
                                    }},
                    UntakenOpenCase{"OpenDirectory", "/",
                                    [](const std::string& d) { return ::open(d.c_str(), O_RDONLY | O_DIRECTORY); }}),
    [](const auto& info) { return info.param.name; });

// A create whose attributes the volume cannot give fails, and the open it made is closed.
TEST_F(KernelMount, ACreateWhoseAttributesFailIsClosedInTheVolume)
{
    volume->fail("getAttributes", EIO, "new");
    EXPECT_EQ(openError("new", O_CREAT | O_WRONLY, 0600), EIO);
    EXPECT_TRUE(volume->waitForEvent("close new keeping -", 30s)) << eventsText();
    EXPECT_TRUE(happened("open new w")) << eventsText();
}

TEST_F(KernelMount, RenameOverAnExistingFileReplacesItAndNamesTheReplacedItem)
{
    volume->addFile("new", "new contents");
    volume->addFile("old", "old contents");
    ASSERT_EQ(::rename(path("new").c_str(), path("old").c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(happened("rename new old over old"));
    EXPECT_EQ(readAll("old"), "new contents");
    EXPECT_EQ(errorOf(::access(path("new").c_str(), F_OK)), ENOENT);

    volume->addFile("other", "o");
    EXPECT_EQ(errorOf(::renameat2(AT_FDCWD, path("other").c_str(), AT_FDCWD, path("old").c_str(), RENAME_NOREPLACE)),
              EEXIST);
    EXPECT_EQ(errorOf(::renameat2(AT_FDCWD, path("other").c_str(), AT_FDCWD, path("old").c_str(), RENAME_EXCHANGE)),
              EINVAL);
}

TEST_F(KernelMount, NamesComeAndGo)
{
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0750), 0) << std::strerror(errno);
    struct stat record {};
    ASSERT_EQ(::stat(path("folder").c_str(), &record), 0);
    EXPECT_TRUE(S_ISDIR(record.st_mode));
    EXPECT_EQ(record.st_mode & 07777, 0750u);

    ASSERT_EQ(::symlink("folder/target", path("link").c_str()), 0) << std::strerror(errno);
    char target[64]{};
    ASSERT_EQ(::readlink(path("link").c_str(), target, sizeof target - 1), 13);
    EXPECT_STREQ(target, "folder/target");

    volume->addFile("file", "linked");
    ASSERT_EQ(::link(path("file").c_str(), path("folder/again").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(readAll("folder/again"), "linked");
    ASSERT_EQ(::stat(path("file").c_str(), &record), 0);
    EXPECT_EQ(record.st_nlink, 2u);

    EXPECT_EQ(errorOf(::rmdir(path("folder").c_str())), ENOTEMPTY);
    ASSERT_EQ(::unlink(path("folder/again").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::rmdir(path("folder").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(errorOf(::access(path("folder").c_str(), F_OK)), ENOENT);
    EXPECT_EQ(errorOf(::mknod(path("device").c_str(), S_IFCHR | 0600, 0)), 0) << "character devices are items too";
}

// The kernel names only the directory and the name when it removes or moves a name it has
// resolved itself: the host knows which item it gave the kernel under that name and asks the
// volume for no lookup of it, also after a move, a removal or a new item under the name.
struct NamedStep {
    enum Call { add, stat, create, mkdir, link, rename, unlink, rmdir } call;
    std::string name;
    std::string other = {}; // the target of a link or a rename
};

struct NamedCallCase {
    std::string name;
    std::vector<NamedStep> resolving; // each must succeed; the kernel then holds the entry
    std::vector<NamedStep> using_;    // each must succeed, naming it
    std::string used;                 // the volume's event that used it
    std::string gone;                 // the name that must be gone afterwards
    friend void PrintTo(const NamedCallCase& value, std::ostream* out) { *out << value.name; }
};

class KernelMountNamedCalls : public KernelMount, public testing::WithParamInterface<NamedCallCase> {
protected:
    int run(const NamedStep& step)
    {
        const auto at = path(step.name);
        struct stat record {};
        switch (step.call) {
        case NamedStep::add: volume->addFile(step.name, "x"); return 0;
        case NamedStep::stat: return ::stat(at.c_str(), &record);
        case NamedStep::create: {
            const int fd = ::open(at.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
            return fd < 0 ? -1 : ::close(fd);
        }
        case NamedStep::mkdir: return ::mkdir(at.c_str(), 0755);
        case NamedStep::link: return ::link(at.c_str(), path(step.other).c_str());
        case NamedStep::rename: return ::rename(at.c_str(), path(step.other).c_str());
        case NamedStep::unlink: return ::unlink(at.c_str());
        case NamedStep::rmdir: return ::rmdir(at.c_str());
        }
        return -1;
    }
};

TEST_P(KernelMountNamedCalls, AskTheVolumeForNoLookupOfANameTheKernelResolved)
{
    for (const auto& step : GetParam().resolving) {
        ASSERT_EQ(run(step), 0) << step.name << ": " << std::strerror(errno);
    }
    const auto resolved = events().size();
    for (const auto& step : GetParam().using_) {
        ASSERT_EQ(run(step), 0) << step.name << ": " << std::strerror(errno);
    }
    const auto all = events();
    const auto since = all.begin() + static_cast<std::ptrdiff_t>(resolved);
    EXPECT_NE(std::find(since, all.end(), GetParam().used), all.end()) << eventsText();
    EXPECT_EQ(std::find(since, all.end(), "lookup " + GetParam().gone), all.end()) << eventsText();
    EXPECT_EQ(errorOf(::access(path(GetParam().gone).c_str(), F_OK)), ENOENT);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, KernelMountNamedCalls,
    testing::Values(
        NamedCallCase{"UnlinkOfACreatedFile", {{NamedStep::create, "file"}}, {{NamedStep::unlink, "file"}},
                      "remove file", "file"},
        NamedCallCase{"RmdirOfAMadeDirectory", {{NamedStep::mkdir, "folder"}}, {{NamedStep::rmdir, "folder"}},
                      "remove folder", "folder"},
        NamedCallCase{"RenameOfAFileLookedUp", {{NamedStep::add, "old"}, {NamedStep::stat, "old"}},
                      {{NamedStep::rename, "old", "new"}}, "rename old new over -", "old"},
        NamedCallCase{"UnlinkUnderTheNameMovedTo",
                      {{NamedStep::create, "before"}, {NamedStep::rename, "before", "after"}},
                      {{NamedStep::unlink, "after"}}, "remove after", "after"},
        NamedCallCase{"RmdirOfADirectoryMadeWhereAFileWasRemoved",
                      {{NamedStep::create, "place"}, {NamedStep::unlink, "place"}, {NamedStep::mkdir, "place"}},
                      {{NamedStep::rmdir, "place"}}, "remove place", "place"},
        NamedCallCase{"UnlinkOfAHardLink", {{NamedStep::create, "original"}, {NamedStep::link, "original", "second"}},
                      {{NamedStep::unlink, "second"}, {NamedStep::stat, "original"}}, "remove second", "second"}),
    [](const auto& info) { return info.param.name; });

// A name the volume gave another kind of item behind the kernel's back: the kernel's unlink is
// for the file it knows, and never removes the directory that stands there now.
TEST_F(KernelMount, AnUnlinkOfANameNowADirectoryLeavesTheDirectory)
{
    volume->addFile("swapped", "x");
    struct stat record {};
    ASSERT_EQ(::stat(path("swapped").c_str(), &record), 0) << std::strerror(errno);
    volume->addDirectory("swapped", 0755, 0);
    EXPECT_EQ(errorOf(::unlink(path("swapped").c_str())), EISDIR);
    EXPECT_FALSE(happened("remove swapped")) << eventsText();
}

TEST_F(KernelMount, AnUnlinkedItemIsReclaimedOnlyAfterItsClose)
{
    const int fd = ::open(path("brief").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ASSERT_EQ(::unlink(path("brief").c_str()), 0);
    ::close(fd);
    // The kernel forgets the node once the last open is released; the reclaim follows the close.
    ASSERT_TRUE(volume->waitForEvent("reclaim brief", 30s));
    const auto all = events();
    const auto close = std::find(all.begin(), all.end(), "close brief keeping -");
    const auto reclaim = std::find(all.begin(), all.end(), "reclaim brief");
    ASSERT_NE(close, all.end());
    EXPECT_LT(close, reclaim);
}

TEST_F(KernelMount, ExtendedAttributesRoundTrip)
{
    volume->addFile("tagged", "");
    const auto file = path("tagged");
    ASSERT_EQ(::setxattr(file.c_str(), "user.colour", "blue", 4, 0), 0) << std::strerror(errno);
    ASSERT_EQ(::setxattr(file.c_str(), "user.shape", "round", 5, 0), 0);
    char value[16]{};
    EXPECT_EQ(::getxattr(file.c_str(), "user.colour", nullptr, 0), 4) << "the size alone";
    ASSERT_EQ(::getxattr(file.c_str(), "user.colour", value, sizeof value), 4);
    EXPECT_EQ(std::string(value, 4), "blue");
    EXPECT_EQ(errorOf(static_cast<int>(::getxattr(file.c_str(), "user.colour", value, 2))), ERANGE);
    EXPECT_EQ(errorOf(static_cast<int>(::getxattr(file.c_str(), "user.none", value, sizeof value))), ENODATA);
    EXPECT_EQ(errorOf(::setxattr(file.c_str(), "user.colour", "red", 3, XATTR_CREATE)), EEXIST);
    EXPECT_EQ(errorOf(::setxattr(file.c_str(), "user.none", "red", 3, XATTR_REPLACE)), ENODATA);

    char names[64]{};
    const auto length = ::listxattr(file.c_str(), names, sizeof names);
    ASSERT_EQ(length, 23);
    EXPECT_EQ(std::string(names, static_cast<std::size_t>(length)), std::string("user.colour\0user.shape\0", 23));

    ASSERT_EQ(::removexattr(file.c_str(), "user.colour"), 0);
    EXPECT_EQ(::listxattr(file.c_str(), names, sizeof names), 11);
    EXPECT_EQ(errorOf(::removexattr(file.c_str(), "user.colour")), ENODATA);
}

TEST_F(KernelMount, StatfsGivesTheVolumeStatistics)
{
    struct statvfs record {};
    ASSERT_EQ(::statvfs(directory.c_str(), &record), 0) << std::strerror(errno);
    EXPECT_EQ(record.f_bsize, 4096u);
    EXPECT_EQ(record.f_blocks, 1000u);
    EXPECT_EQ(record.f_bfree, 600u);
    EXPECT_EQ(record.f_bavail, 500u);
    EXPECT_EQ(record.f_files, 300u);
    EXPECT_EQ(record.f_ffree, 200u);
    EXPECT_EQ(record.f_namemax, 255u);
}

// A second user of the machine on the mount, as on a local file system: the kernel checks what the
// user may do against the volume's attributes (the volume itself acts for the superuser), and
// what the user makes is asked of the volume as the user's; in a set-group-ID directory with the
// directory's group, a new directory keeping the bit.
TEST_F(KernelMount, ASecondUserIsCheckedByTheKernelAndOwnsWhatItMakes)
{
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs the superuser";
    volume->addFile("secret", "root's")->mode = 0600;
    volume->addDirectory("closed", 0755, 0);
    volume->addDirectory("open", 0777, 0);
    volume->addDirectory("shared", 02777, 4242);
    const auto at = [this](const std::string& name) { return path(name); };
    using CVTestSupport::outcomeOf;
    const auto made = [](int fd) {
        if (fd >= 0) ::close(fd);
        return outcomeOf(fd);
    };
    const auto outcomes = CVTestSupport::runAs(
        {65534, 65534, {65534, 4242}},
        {[&] { return made(::open(at("secret").c_str(), O_RDONLY)); },
         [&] { return outcomeOf(::mkdir(at("closed/made").c_str(), 0750)); },
         [&] { return made(::open(at("open/file").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640)); },
         [&] { return outcomeOf(::mkdir(at("open/made").c_str(), 0750)); },
         [&] { return outcomeOf(::symlink("target", at("open/link").c_str())); },
         [&] { return made(::open(at("shared/file").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640)); },
         [&] { return outcomeOf(::mkdir(at("shared/made").c_str(), 0750)); },
         [&] { return outcomeOf(::symlink("target", at("shared/link").c_str())); }});
    EXPECT_EQ(outcomes, (std::vector<std::string>{"EACCES", "EACCES", "0", "0", "0", "0", "0", "0"}));

    using CVTestSupport::ownershipOf;
    EXPECT_EQ(ownershipOf(at("open/file")), "65534:65534 0640");
    EXPECT_EQ(ownershipOf(at("open/made")), "65534:65534 0750");
    EXPECT_EQ(ownershipOf(at("open/link")), "65534:65534");
    EXPECT_EQ(ownershipOf(at("shared/file")), "65534:4242 0640");
    EXPECT_EQ(ownershipOf(at("shared/made")), "65534:4242 02750");
    EXPECT_EQ(ownershipOf(at("shared/link")), "65534:4242");
    EXPECT_TRUE(happened("create made as 65534:4242 02750")) << eventsText();
    EXPECT_TRUE(happened("create link as 65534:4242 0777")) << eventsText();
}

TEST_F(KernelMount, TwoReadsAreInFlightAtOnce)
{
    volume->addFile("left", std::string(100, 'l'));
    volume->addFile("right", std::string(100, 'r'));
    // No read is answered until the gate opens, which is once both have reached the volume: served
    // one at a time, they would never both arrive.
    volume->hold("read");
    auto readLeft = std::async(std::launch::async, [this] { return readAll("left"); });
    auto readRight = std::async(std::launch::async, [this] { return readAll("right"); });
    const bool bothHeld = volume->waitForHeld(2, 30s);
    volume->openGate();
    EXPECT_TRUE(bothHeld) << "the second read never reached the volume while the first was in flight";
    EXPECT_EQ(readLeft.get(), std::string(100, 'l'));
    EXPECT_EQ(readRight.get(), std::string(100, 'r'));
}

TEST_F(KernelMount, AnUnmountFromOutsideEndsTheServe)
{
    volume->addFile("file", "x");
    EXPECT_EQ(readAll("file"), "x");
    ASSERT_EQ(::umount2(directory.c_str(), 0), 0) << std::strerror(errno);
    served.get(); // returns: the serve ended with the mount
    struct stat record {};
    EXPECT_EQ(errorOf(::stat(path("file").c_str(), &record)), ENOENT) << "the directory is bare again";
    mount.reset();
}

struct ErrorCase {
    std::string name;
    std::string failing; // the volume operation that fails
    int code;
    std::function<int(const std::string& directory)> call; // the errno the call ends with
    friend void PrintTo(const ErrorCase& testCase, std::ostream* out) { *out << testCase.name; }
};

int failure(int result) { return result < 0 ? errno : 0; }

// Calls on "file" that both tables make: each gives the errno it ended with, or 0.
int statError(const std::string& d)
{
    struct stat s {};
    return failure(::stat((d + "/file").c_str(), &s));
}

int readError(const std::string& d)
{
    const int fd = ::open((d + "/file").c_str(), O_RDONLY);
    char buffer[8];
    const int result = failure(static_cast<int>(::read(fd, buffer, sizeof buffer)));
    ::close(fd);
    return result;
}

int writeError(const std::string& d)
{
    const int fd = ::open((d + "/file").c_str(), O_WRONLY);
    const int result = failure(static_cast<int>(::write(fd, "x", 1)));
    ::close(fd);
    return result;
}

class KernelMountErrors : public KernelMount, public testing::WithParamInterface<ErrorCase> {};

TEST_P(KernelMountErrors, TheVolumesCodeReachesTheCaller)
{
    volume->addFile("file", "contents");
    volume->fail(GetParam().failing, GetParam().code);
    EXPECT_EQ(GetParam().call(directory.string()), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, KernelMountErrors,
    testing::Values(
        ErrorCase{"lookup", "lookupItem", EACCES, statError},
        ErrorCase{"create", "createItem", ENOSPC,
                  [](const std::string& d) { return failure(::open((d + "/new").c_str(), O_CREAT | O_WRONLY, 0600)); }},
        ErrorCase{"mkdir", "createItem", EROFS,
                  [](const std::string& d) { return failure(::mkdir((d + "/dir").c_str(), 0700)); }},
        ErrorCase{"open", "openItem", EPERM,
                  [](const std::string& d) { return failure(::open((d + "/file").c_str(), O_RDONLY)); }},
        ErrorCase{"read", "read", EIO, readError},
        ErrorCase{"write", "write", EFBIG, writeError},
        ErrorCase{"unlink", "removeItem", EBUSY,
                  [](const std::string& d) { return failure(::unlink((d + "/file").c_str())); }},
        ErrorCase{"rename", "renameItem", EXDEV,
                  [](const std::string& d) { return failure(::rename((d + "/file").c_str(), (d + "/moved").c_str())); }},
        ErrorCase{"truncate", "setAttributes", EPERM,
                  [](const std::string& d) { return failure(::truncate((d + "/file").c_str(), 0)); }},
        ErrorCase{"listing", "enumerateDirectory", ENOTDIR,
                  [](const std::string& d) {
                      DIR* listing = ::opendir(d.c_str());
                      errno = 0;
                      const bool ended = listing && ::readdir(listing) == nullptr;
                      const int code = errno;
                      if (listing) ::closedir(listing);
                      return ended ? code : 0;
                  }},
        ErrorCase{"getxattr", "xattr", EPERM,
                  [](const std::string& d) {
                      char value[8];
                      return failure(static_cast<int>(::getxattr((d + "/file").c_str(), "user.x", value, sizeof value)));
                  }}),
    [](const auto& info) { return info.param.name; });

// A reply the volume never gives fails the caller with EIO instead of hanging it, and the host
// reports the broken volume.
class KernelMountDroppedReplies : public KernelMount, public testing::WithParamInterface<ErrorCase> {};

TEST_P(KernelMountDroppedReplies, FailTheCallerWithEIOAndAreReported)
{
    volume->addFile("file", "contents");
    volume->drop(GetParam().failing);
    EXPECT_EQ(GetParam().call(directory.string()), EIO);
    // The kernel may try once more (a failed readahead is read again), so one report or more.
    std::lock_guard lock(violationsLock);
    ASSERT_FALSE(violations.empty());
    for (const auto& violation : violations) {
        EXPECT_NE(violation.find("reply callback of " + GetParam().failing + " destroyed without being called"),
                  std::string::npos)
            << violation;
    }
    violations.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Operations, KernelMountDroppedReplies,
    testing::Values(ErrorCase{"lookup", "lookupItem", EIO, statError},
                    ErrorCase{"attributes", "getAttributes", EIO, statError},
                    ErrorCase{"read", "read", EIO, readError}, ErrorCase{"write", "write", EIO, writeError}),
    [](const auto& info) { return info.param.name; });

} // namespace
