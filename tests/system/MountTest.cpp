// The whole life on a real mount: broker-service and device-daemon as processes in a private
// environment, "device-activate" makes a device, fsmodule-ext loads it onto a temporary mount point,
// the file-system process double serves it, ordinary tools work on the mount, and unmounting ends
// fsmodule-ext and the double and removes the device and its image.

#include "tests/support/OtherUser.hpp"
#include "tests/system/StackTest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using CVTestProcess::Outcome;
using CVTestProcess::ServiceProcess;

Outcome run(const std::string& tool, const std::vector<std::string>& arguments)
{
    return CVTestProcess::runProgram("/usr/bin/" + tool, arguments);
}

std::string checksum(const fs::path& file)
{
    const auto outcome = run("sha256sum", {file.string()});
    return outcome.status == 0 ? outcome.output.substr(0, outcome.output.find(' ')) : "sha256sum failed: " + outcome.errorOutput;
}

void writeFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using CVTestProcess::MountedVolume;

class MountTest : public CVTestProcess::StackTest {
protected:

    void TearDown() override
    {
        for (auto* volume : {&primary, &secondary}) volume->tearDown();
        StackTest::TearDown();
    }

    // Starts fsmodule-ext on a fresh device and the double for its volume (serving its in-memory
    // tree, or `served` when given), and waits for the mount.
    void mount(MountedVolume& volume, const std::optional<fs::path>& served = std::nullopt)
    {
        const auto failure = volume.mount(environment, programs, served);
        if (!failure.empty()) FAIL() << failure;
    }
    void mount(const std::optional<fs::path>& served = std::nullopt) { mount(primary, served); }

    // After the mount went: the double ends by itself, cleanly, having served until the channel
    // closed; then as expectExtensionEnded.
    void expectVolumeEnded(MountedVolume& volume)
    {
        ASSERT_TRUE(volume.fileSystemProcess->waitForExit()) << "the file-system process still runs after the mount went";
        EXPECT_EQ(volume.fileSystemProcess->status(), 0) << volume.fileSystemProcess->errorOutput();
        EXPECT_EQ(volume.fileSystemProcess->output(), "discovered\nchannel\nserved\n");
        expectExtensionEnded(volume);
    }

    // fsmodule-ext ends by itself with status 0.
    void expectExtensionEnded(MountedVolume& volume)
    {
        ASSERT_TRUE(volume.extension->waitForExit()) << "fsmodule-ext still runs after its mount went";
        EXPECT_EQ(volume.extension->status(), 0) << volume.extension->errorOutput();
    }

    // After fsmodule-ext ended: device-daemon removes the device and its image.
    void expectDeviceGone(const MountedVolume& volume)
    {
        EXPECT_TRUE(CVTestProcess::waitUntilGone({volume.device, environment.deviceDirectory() / ("r" + volume.bsdName),
                                                  environment.temporaryDirectory() / (volume.uuid.uuidString() + ".dmg")}))
            << "the device or its image is still there; fsmodule-ext logged:\n" << volume.extension->errorOutput();
        EXPECT_TRUE(fs::is_empty(environment.deviceDirectory()));
        EXPECT_TRUE(fs::is_empty(environment.temporaryDirectory()));
    }

    // The services stop cleanly when told.
    void expectServicesEnd()
    {
        const std::string daemonLog = services->daemon->stop();
        EXPECT_EQ(services->daemon->status(), 128 + SIGTERM) << daemonLog;
        services->broker->stop();
        EXPECT_EQ(services->broker->status(), 128 + SIGTERM);
    }

    void expectEverythingEnded()
    {
        ASSERT_NO_FATAL_FAILURE(expectVolumeEnded(primary));
        expectServicesEnd();
    }

    void unmount(const MountedVolume& volume)
    {
        const auto unmounted = run("fusermount3", {"-u", volume.mountPoint.string()});
        ASSERT_EQ(unmounted.status, 0) << unmounted.errorOutput;
        EXPECT_TRUE(CVTestProcess::waitForMount(volume.mountPoint, false, volume.extension->process()));
    }

    fs::path at(const std::string& name) const { return primary.at(name); }

    MountedVolume primary;
    MountedVolume secondary;
};

// What the double serves: its in-memory tree, or a real directory made with the same entries.
struct Backing {
    const char* name;
    bool directory;
    friend void PrintTo(const Backing& backing, std::ostream* out) { *out << backing.name; }
};

class MountLifeTest : public MountTest, public ::testing::WithParamInterface<Backing> {
protected:
    // "dir" holding "inner", "file" holding "hello", "link" to "file": the in-memory tree's entries.
    void makeServedDirectory()
    {
        fs::create_directories(served / "dir");
        writeFile(served / "dir" / "inner", "inner");
        writeFile(served / "file", "hello");
        fs::create_symlink("file", served / "link");
    }

    fs::path served = environment.root() / "served";
};

TEST_P(MountLifeTest, OrdinaryToolsWorkOnTheVolumeFromDeviceToUnmount)
{
    if (GetParam().directory) {
        makeServedDirectory();
        ASSERT_NO_FATAL_FAILURE(mount(served));
    } else {
        ASSERT_NO_FATAL_FAILURE(mount());
    }

    const auto listing = run("ls", {"-l", primary.mountPoint.string()});
    EXPECT_EQ(listing.status, 0) << listing.errorOutput;
    EXPECT_THAT(listing.output, HasSubstr(" dir\n"));
    EXPECT_THAT(listing.output, HasSubstr(" file\n"));
    EXPECT_THAT(listing.output, HasSubstr(" link -> file\n"));
    EXPECT_EQ(run("cat", {at("file")}).output, "hello");
    EXPECT_EQ(run("cat", {at("dir/inner")}).output, "inner");
    // The space a file takes, as `du` counts it, is what the file-system process reports: for the
    // double's tree whole blocks of 512 bytes, for a directory the real file's.
    struct stat inner {};
    ASSERT_EQ(::stat(at("dir/inner").c_str(), &inner), 0) << std::strerror(errno);
    blkcnt_t innerBlocks = 1;
    if (GetParam().directory) {
        struct stat real {};
        ASSERT_EQ(::stat((served / "dir" / "inner").c_str(), &real), 0) << std::strerror(errno);
        innerBlocks = real.st_blocks;
    }
    EXPECT_GT(inner.st_blocks, 0);
    EXPECT_EQ(inner.st_blocks, innerBlocks);

    // A file of several maximum-size writes, with bytes that differ everywhere, in and out again.
    std::mt19937_64 random(std::random_device{}());
    std::string bytes(8 * 1024 * 1024 + 12345, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    const auto original = environment.root() / "original";
    const auto copy = environment.root() / "copy";
    writeFile(original, bytes);
    const auto in = run("cp", {original.string(), at("big")});
    ASSERT_EQ(in.status, 0) << in.errorOutput;
    EXPECT_EQ(fs::file_size(at("big")), bytes.size());
    const auto out = run("cp", {at("big"), copy.string()});
    ASSERT_EQ(out.status, 0) << out.errorOutput;
    EXPECT_EQ(checksum(copy), checksum(original));

    // mv over an existing file replaces it.
    writeFile(environment.root() / "replacement", "replaced\n");
    ASSERT_EQ(run("cp", {(environment.root() / "replacement").string(), at("new")}).status, 0);
    const auto moved = run("mv", {at("new"), at("file")});
    EXPECT_EQ(moved.status, 0) << moved.errorOutput;
    EXPECT_EQ(run("cat", {at("file")}).output, "replaced\n");
    EXPECT_FALSE(fs::exists(at("new")));

    // mkdir and rmdir; a directory with something in it stays.
    EXPECT_EQ(run("mkdir", {at("made")}).status, 0);
    EXPECT_TRUE(fs::is_directory(at("made")));
    EXPECT_EQ(run("rmdir", {at("made")}).status, 0);
    EXPECT_FALSE(fs::exists(at("made")));
    const auto notEmpty = run("rmdir", {at("dir")});
    EXPECT_NE(notEmpty.status, 0);
    EXPECT_THAT(notEmpty.errorOutput, HasSubstr("Directory not empty"));
    EXPECT_TRUE(fs::is_directory(at("dir")));

    // Symbolic and hard links.
    EXPECT_EQ(run("ln", {"-s", "file", at("symbolic")}).status, 0);
    EXPECT_EQ(run("readlink", {at("symbolic")}).output, "file\n");
    EXPECT_EQ(run("cat", {at("symbolic")}).output, "replaced\n");
    const auto linked = run("ln", {at("file"), at("hard")});
    EXPECT_EQ(linked.status, 0) << linked.errorOutput;
    struct stat first {};
    struct stat second {};
    ASSERT_EQ(::stat(at("file").c_str(), &first), 0);
    ASSERT_EQ(::stat(at("hard").c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(second.st_nlink, 2u);
    EXPECT_EQ(run("cat", {at("hard")}).output, "replaced\n");

    // Extended attributes, set and read back; one never set is missing.
    if (fs::exists("/usr/bin/setfattr")) {
        const auto set = run("setfattr", {"-n", "user.colour", "-v", "blue", at("file")});
        EXPECT_EQ(set.status, 0) << set.errorOutput;
        EXPECT_EQ(run("getfattr", {"--only-values", "-n", "user.colour", at("file")}).output, "blue");
        const auto absent = run("getfattr", {"-n", "user.absent", at("file")});
        EXPECT_THAT(absent.errorOutput, HasSubstr("No such attribute"));
    } else {
        std::printf("note: setfattr is missing (the attr package): extended attributes not tried\n");
    }
    // An empty value is a value, set where there was none and over one.
    const auto file = at("file");
    ASSERT_EQ(::setxattr(file.c_str(), "user.empty", "", 0, 0), 0) << std::strerror(errno);
    ASSERT_EQ(::setxattr(file.c_str(), "user.shade", "dark", 4, 0), 0) << std::strerror(errno);
    ASSERT_EQ(::setxattr(file.c_str(), "user.shade", "", 0, 0), 0) << std::strerror(errno);
    for (const char* name : {"user.empty", "user.shade"}) {
        EXPECT_EQ(::getxattr(file.c_str(), name, nullptr, 0), 0) << name << ": " << std::strerror(errno);
    }

    // The statistics the double gives: for its tree 2^20 blocks of 4 KiB, 2^18 of them
    // available; for a directory, the size of the file system it is on.
    const auto df = run("df", {"-P", primary.mountPoint.string()});
    EXPECT_EQ(df.status, 0) << df.errorOutput;
    EXPECT_THAT(df.output, HasSubstr(primary.mountPoint.string()));
    struct statvfs statistics {};
    ASSERT_EQ(::statvfs(primary.mountPoint.c_str(), &statistics), 0) << std::strerror(errno);
    std::uint64_t totalBytes = std::uint64_t{4} << 30;
    if (GetParam().directory) {
        struct statvfs real {};
        ASSERT_EQ(::statvfs(served.c_str(), &real), 0) << std::strerror(errno);
        totalBytes = std::uint64_t{real.f_blocks} * real.f_frsize;
    } else {
        EXPECT_EQ(std::uint64_t{statistics.f_bavail} * statistics.f_frsize, std::uint64_t{1} << 30);
    }
    EXPECT_EQ(std::uint64_t{statistics.f_blocks} * statistics.f_frsize, totalBytes);
    // The longest name is the one the file-system process takes; a name of that length works.
    EXPECT_EQ(statistics.f_namemax, 255u);
    const auto longest = std::string(statistics.f_namemax, 'n');
    writeFile(at(longest), "long");
    EXPECT_EQ(run("cat", {at(longest)}).output, "long");
    EXPECT_EQ(run("rm", {at(longest)}).status, 0);

    ASSERT_NO_FATAL_FAILURE(unmount(primary));
    expectEverythingEnded();

    // What the tools did reached the real files, not only the kernel's caches.
    if (GetParam().directory) {
        EXPECT_EQ(checksum(served / "big"), checksum(original));
        EXPECT_EQ(run("cat", {(served / "file").string()}).output, "replaced\n");
        EXPECT_FALSE(fs::exists(served / "new"));
        EXPECT_FALSE(fs::exists(served / "made"));
        EXPECT_EQ(fs::read_symlink(served / "symbolic"), "file");
        EXPECT_EQ(fs::hard_link_count(served / "hard"), 2u);
        if (fs::exists("/usr/bin/getfattr")) {
            EXPECT_EQ(run("getfattr", {"--only-values", "-n", "user.colour", (served / "file").string()}).output, "blue");
        }
        EXPECT_EQ(::getxattr((served / "file").c_str(), "user.shade", nullptr, 0), 0) << std::strerror(errno);
    }
}

std::string contents(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What people do to files every day: overwrite them from the shell, copy a short file over a
// longer one, truncate on open, write while the file is held open for reading, and read and
// append in turn. Each leaves exactly what was written last, on the mount and behind it.
TEST_P(MountLifeTest, OverwritesAndWritesLeaveExactlyWhatWasWrittenLast)
{
    if (GetParam().directory) {
        makeServedDirectory();
        ASSERT_NO_FATAL_FAILURE(mount(served));
    } else {
        ASSERT_NO_FATAL_FAILURE(mount());
    }

    // The shell's redirection opens with O_TRUNC.
    const auto shell = run("sh", {"-c", "printf 'long original content\\n' > \"$1\"; printf 'x\\n' > \"$1\"", "sh",
                                  at("overwritten").string()});
    ASSERT_EQ(shell.status, 0) << shell.errorOutput;
    EXPECT_EQ(contents(at("overwritten")), "x\n");

    writeFile(environment.root() / "long", std::string(5000, 'L'));
    writeFile(environment.root() / "short", "short\n");
    ASSERT_EQ(run("cp", {(environment.root() / "long").string(), at("copied")}).status, 0);
    const auto copy = run("cp", {(environment.root() / "short").string(), at("copied")});
    ASSERT_EQ(copy.status, 0) << copy.errorOutput;
    EXPECT_EQ(contents(at("copied")), "short\n");

    writeFile(at("ten-thousand"), std::string(10000, 't'));
    ASSERT_EQ(fs::file_size(at("ten-thousand")), 10000u);
    int fd = ::open(at("ten-thousand").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat record {};
    ASSERT_EQ(::fstat(fd, &record), 0);
    EXPECT_EQ(record.st_size, 0);
    EXPECT_EQ(::write(fd, "new", 3), 3) << std::strerror(errno);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(contents(at("ten-thousand")), "new");

    // Held open for reading while another open writes and truncates.
    writeFile(at("held"), "0123456789");
    const int reader = ::open(at("held").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const int writer = ::open(at("held").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    EXPECT_EQ(::pwrite(writer, "ab", 2, 0), 2) << std::strerror(errno);
    EXPECT_EQ(::ftruncate(writer, 6), 0) << std::strerror(errno);
    char seen[16]{};
    EXPECT_EQ(::pread(reader, seen, sizeof seen, 0), 6) << std::strerror(errno);
    EXPECT_EQ(std::string(seen, 6), "ab2345");
    EXPECT_EQ(::truncate(at("held").c_str(), 4), 0) << std::strerror(errno);
    ::close(writer);
    ::close(reader);
    EXPECT_EQ(contents(at("held")), "ab23");

    // Reads and appends in turn: the kernel releases each close's open after the close returns,
    // often after the next open.
    int failures = 0;
    for (int round = 0; round < 500; ++round) {
        fd = ::open(at("appended").c_str(), O_RDONLY | O_CREAT, 0644);
        char buffer[1024];
        if (fd < 0 || ::read(fd, buffer, sizeof buffer) < 0) ++failures;
        if (fd >= 0) ::close(fd);
        fd = ::open(at("appended").c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 || ::write(fd, "y", 1) != 1) ++failures;
        if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(contents(at("appended")), std::string(500, 'y'));

    ASSERT_NO_FATAL_FAILURE(unmount(primary));
    expectEverythingEnded();
    EXPECT_THAT(primary.extension->errorOutput(), Not(HasSubstr("Mismatch of open and close calls")));

    // Behind the mount, the same.
    if (GetParam().directory) {
        EXPECT_EQ(contents(served / "overwritten"), "x\n");
        EXPECT_EQ(contents(served / "copied"), "short\n");
        EXPECT_EQ(contents(served / "ten-thousand"), "new");
        EXPECT_EQ(contents(served / "held"), "ab23");
        EXPECT_EQ(contents(served / "appended"), std::string(500, 'y'));
    }
}

INSTANTIATE_TEST_SUITE_P(, MountLifeTest, ::testing::Values(Backing{"MemoryTree", false}, Backing{"Directory", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second user of the machine, exactly as on a local file system: the superuser makes one tree
// on a tmpfs and on the mount, then the user tries the same calls on both. Each ends as on tmpfs,
// errno included, and what the user makes is the user's, with the group of a set-group-ID
// directory.
class MountPermissionTest : public MountTest, public ::testing::WithParamInterface<Backing> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs the superuser";
        MountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The second user reaches both trees through the test's own folder.
        fs::permissions(environment.root().path(), fs::perms::others_exec, fs::perm_options::add);
        fs::create_directory(tmpfs);
        ASSERT_EQ(::mount("tmpfs", tmpfs.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << std::strerror(errno);
        tmpfsMounted = true;
    }

    void TearDown() override
    {
        if (tmpfsMounted) ::umount2(tmpfs.c_str(), MNT_DETACH);
        MountTest::TearDown();
    }

    fs::path tmpfs = environment.root() / "tmpfs";
    fs::path served = environment.root() / "served";
    bool tmpfsMounted = false;
};

constexpr uid_t secondUser = 65534;
constexpr gid_t secondGroup = 65534;
constexpr gid_t sharedGroup = 4242; // the second user's supplementary group

// The superuser's tree: what it is, its mode, owner and group.
struct TreeEntry {
    const char* path;
    bool directory;
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

const std::vector<TreeEntry> permissionTree{
    {"closed", true, 0755, 0, 0},           {"closed/readable", false, 0644, 0, 0},
    {"closed/secret", false, 0600, 0, 0},   {"closed/empty", true, 0755, 0, 0},
    {"private", true, 0700, 0, 0},          {"private/hidden", false, 0644, 0, 0},
    {"open", true, 0777, 0, 0},             {"open/writable", false, 0666, 0, 0},
    {"open/roots", false, 0644, 0, 0},      {"group", true, 0770, 0, sharedGroup},
    {"group/shared", false, 0660, 0, sharedGroup},
    {"mine", true, 0755, secondUser, secondGroup},
    {"mine/own", false, 0600, secondUser, secondGroup},
    {"sticky", true, 01777, 0, 0},          {"sticky/roots", false, 0666, 0, 0},
    {"sticky/users", false, 0644, secondUser, secondGroup},
    {"setgid", true, 02777, 0, sharedGroup},
};

// Makes the tree under `base`; empty, or what failed.
std::string makePermissionTree(const fs::path& base)
{
    for (const auto& entry : permissionTree) {
        const auto path = base / entry.path;
        if (entry.directory) {
            if (::mkdir(path.c_str(), 0700) != 0) return "mkdir " + path.string() + ": " + std::strerror(errno);
        } else {
            writeFile(path, entry.path);
        }
        // Owner first: a change of owner may clear set-ID bits.
        if (::chown(path.c_str(), entry.uid, entry.gid) != 0 || ::chmod(path.c_str(), entry.mode) != 0) {
            return "owning " + path.string() + ": " + std::strerror(errno);
        }
    }
    return {};
}

using CVTestSupport::outcomeOf;
using CVTestSupport::ownershipOf;

std::string closing(int fd)
{
    if (fd >= 0) ::close(fd);
    return outcomeOf(fd);
}

std::string readOne(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return outcomeOf(fd);
    char byte;
    const auto outcome = outcomeOf(::read(fd, &byte, 1));
    ::close(fd);
    return outcome;
}

std::string writeOne(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return outcomeOf(fd);
    const auto outcome = outcomeOf(::write(fd, "x", 1));
    ::close(fd);
    return outcome;
}

std::string list(const fs::path& path)
{
    DIR* listing = ::opendir(path.c_str());
    if (!listing) return outcomeOf(-1);
    ::closedir(listing);
    return "0";
}

struct PermissionCase {
    const char* name;
    std::function<std::string(const fs::path& base)> call;
    const char* expected;
};

const std::vector<PermissionCase> permissionCases{
    {"read a readable file", [](auto b) { return readOne(b / "closed/readable"); }, "0"},
    {"read a private file", [](auto b) { return readOne(b / "closed/secret"); }, "EACCES"},
    {"read in an unsearchable directory", [](auto b) { return readOne(b / "private/hidden"); }, "EACCES"},
    {"list an unreadable directory", [](auto b) { return list(b / "private"); }, "EACCES"},
    {"write a world-writable file", [](auto b) { return writeOne(b / "open/writable"); }, "0"},
    {"write a read-only file", [](auto b) { return writeOne(b / "closed/readable"); }, "EACCES"},
    {"write a file of a supplementary group", [](auto b) { return writeOne(b / "group/shared"); }, "0"},
    {"create in a world-writable directory",
     [](auto b) { return closing(::open((b / "open/new").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640)); }, "0"},
    {"owner of that file", [](auto b) { return ownershipOf(b / "open/new"); }, "65534:65534 0640"},
    {"create in a closed directory",
     [](auto b) { return closing(::open((b / "closed/new").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640)); }, "EACCES"},
    {"create in an unsearchable directory",
     [](auto b) { return closing(::open((b / "private/new").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640)); }, "EACCES"},
    {"create in a directory of a supplementary group",
     [](auto b) { return closing(::open((b / "group/new").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640)); }, "0"},
    {"owner of that file", [](auto b) { return ownershipOf(b / "group/new"); }, "65534:65534 0640"},
    {"mkdir in a world-writable directory", [](auto b) { return outcomeOf(::mkdir((b / "open/made").c_str(), 0777)); }, "0"},
    {"owner of that directory", [](auto b) { return ownershipOf(b / "open/made"); }, "65534:65534 0755"},
    {"mkdir in a closed directory", [](auto b) { return outcomeOf(::mkdir((b / "closed/made").c_str(), 0777)); }, "EACCES"},
    {"symlink in a world-writable directory", [](auto b) { return outcomeOf(::symlink("new", (b / "open/link").c_str())); }, "0"},
    {"owner of that link", [](auto b) { return ownershipOf(b / "open/link"); }, "65534:65534"},
    {"symlink in a closed directory", [](auto b) { return outcomeOf(::symlink("new", (b / "closed/link").c_str())); }, "EACCES"},
    {"chmod an own file", [](auto b) { return outcomeOf(::chmod((b / "mine/own").c_str(), 0640)); }, "0"},
    {"chmod another's file", [](auto b) { return outcomeOf(::chmod((b / "closed/readable").c_str(), 0666)); }, "EPERM"},
    {"chown an own file to another user", [](auto b) { return outcomeOf(::chown((b / "mine/own").c_str(), 0, -1)); }, "EPERM"},
    {"chgrp an own file to a supplementary group",
     [](auto b) { return outcomeOf(::chown((b / "mine/own").c_str(), -1, sharedGroup)); }, "0"},
    {"owner of that file", [](auto b) { return ownershipOf(b / "mine/own"); }, "65534:4242 0640"},
    {"chgrp an own file to a group not the user's", [](auto b) { return outcomeOf(::chown((b / "mine/own").c_str(), -1, 0)); },
     "EPERM"},
    {"chown another's file", [](auto b) { return outcomeOf(::chown((b / "open/writable").c_str(), secondUser, -1)); }, "EPERM"},
    {"touch a world-writable file", [](auto b) { return outcomeOf(::utimensat(AT_FDCWD, (b / "open/writable").c_str(), nullptr, 0)); },
     "0"},
    {"set the times of another's file",
     [](auto b) {
         const timespec times[2] = {{1, 0}, {1, 0}};
         return outcomeOf(::utimensat(AT_FDCWD, (b / "open/writable").c_str(), times, 0));
     },
     "EPERM"},
    {"truncate a read-only file", [](auto b) { return outcomeOf(::truncate((b / "closed/readable").c_str(), 0)); }, "EACCES"},
    {"unlink in a closed directory", [](auto b) { return outcomeOf(::unlink((b / "closed/readable").c_str())); }, "EACCES"},
    {"unlink another's file in a world-writable directory", [](auto b) { return outcomeOf(::unlink((b / "open/roots").c_str())); },
     "0"},
    {"unlink another's file in a sticky directory", [](auto b) { return outcomeOf(::unlink((b / "sticky/roots").c_str())); },
     "EPERM"},
    {"unlink an own file in a sticky directory", [](auto b) { return outcomeOf(::unlink((b / "sticky/users").c_str())); }, "0"},
    {"rename in a world-writable directory",
     [](auto b) { return outcomeOf(::rename((b / "open/writable").c_str(), (b / "open/renamed").c_str())); }, "0"},
    {"rename out of a closed directory",
     [](auto b) { return outcomeOf(::rename((b / "closed/readable").c_str(), (b / "open/taken").c_str())); }, "EACCES"},
    {"rename another's file in a sticky directory",
     [](auto b) { return outcomeOf(::rename((b / "sticky/roots").c_str(), (b / "sticky/moved").c_str())); }, "EPERM"},
    {"rmdir in a closed directory", [](auto b) { return outcomeOf(::rmdir((b / "closed/empty").c_str())); }, "EACCES"},
    {"create in a set-group-ID directory",
     [](auto b) { return closing(::open((b / "setgid/file").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640)); }, "0"},
    {"owner of that file", [](auto b) { return ownershipOf(b / "setgid/file"); }, "65534:4242 0640"},
    {"mkdir in a set-group-ID directory", [](auto b) { return outcomeOf(::mkdir((b / "setgid/made").c_str(), 0777)); }, "0"},
    {"owner of that directory", [](auto b) { return ownershipOf(b / "setgid/made"); }, "65534:4242 02755"},
    {"symlink in a set-group-ID directory", [](auto b) { return outcomeOf(::symlink("file", (b / "setgid/link").c_str())); }, "0"},
    {"owner of that link", [](auto b) { return ownershipOf(b / "setgid/link"); }, "65534:4242"},
};

// What each case gave as the second user, in the table's order.
std::vector<std::string> asSecondUser(const fs::path& base)
{
    std::vector<std::function<std::string()>> calls;
    for (const auto& testCase : permissionCases) calls.push_back([&testCase, base] { return testCase.call(base); });
    return CVTestSupport::runAs({secondUser, secondGroup, {secondGroup, sharedGroup}}, calls);
}

TEST_P(MountPermissionTest, ASecondUserMayDoWhatTheModesAllowAndNothingElseExactlyAsOnTmpfs)
{
    if (GetParam().directory) {
        fs::create_directory(served);
        fs::permissions(served, fs::perms(0755));
        ASSERT_NO_FATAL_FAILURE(mount(served));
    } else {
        ASSERT_NO_FATAL_FAILURE(mount());
    }
    const auto onTmpfs = tmpfs / "tree";
    const auto onMount = at("tree");
    ASSERT_EQ(::mkdir(onTmpfs.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(onMount.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(makePermissionTree(onTmpfs), "");
    ASSERT_EQ(makePermissionTree(onMount), "");

    const auto expected = asSecondUser(onTmpfs);
    const auto seen = asSecondUser(onMount);
    ASSERT_EQ(expected.size(), permissionCases.size());
    ASSERT_EQ(seen.size(), permissionCases.size());
    for (std::size_t index = 0; index < permissionCases.size(); ++index) {
        const auto& testCase = permissionCases[index];
        EXPECT_EQ(expected[index], testCase.expected) << testCase.name << ", on tmpfs";
        EXPECT_EQ(seen[index], expected[index]) << testCase.name << ", on the mount";
    }

    ASSERT_NO_FATAL_FAILURE(unmount(primary));
    expectEverythingEnded();
    if (GetParam().directory) {
        // What the user made is the user's in the served directory too.
        EXPECT_EQ(ownershipOf(served / "tree/setgid/made"), "65534:4242 02755");
        EXPECT_EQ(ownershipOf(served / "tree/setgid/link"), "65534:4242");
        EXPECT_EQ(ownershipOf(served / "tree/open/new"), "65534:65534 0640");
    }
}

INSTANTIATE_TEST_SUITE_P(, MountPermissionTest, ::testing::Values(Backing{"MemoryTree", false}, Backing{"Directory", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every way of ending the mount that a user has ends the whole life cleanly.
struct Ending {
    const char* name;
    std::vector<std::string> tool; // unmounts with this command and the mount point, or
    int signal;                    // sends this signal to fsmodule-ext
    friend void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }
};

class MountEndingTest : public MountTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(MountEndingTest, UnmountsAndEndsEveryProcess)
{
    ASSERT_NO_FATAL_FAILURE(mount());
    EXPECT_EQ(run("cat", {at("file")}).output, "hello");
    if (!GetParam().tool.empty()) {
        const auto& command = GetParam().tool;
        std::vector<std::string> arguments(command.begin() + 1, command.end());
        arguments.push_back(primary.mountPoint.string());
        const auto unmounted = run(command.front(), arguments);
        ASSERT_EQ(unmounted.status, 0) << unmounted.errorOutput;
    } else {
        primary.extension->signal(GetParam().signal);
    }
    EXPECT_TRUE(CVTestProcess::waitForMount(primary.mountPoint, false, primary.extension->process()));
    expectEverythingEnded();
    EXPECT_FALSE(CVTestProcess::isMounted(primary.mountPoint));
}

INSTANTIATE_TEST_SUITE_P(, MountEndingTest,
                         ::testing::Values(Ending{"umount", {"umount"}, 0}, Ending{"fusermount3", {"fusermount3", "-u"}, 0},
                                           Ending{"SIGTERM", {}, SIGTERM}, Ending{"SIGINT", {}, SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MountTest, UnmountingRemovesTheDeviceAndItsImage)
{
    ASSERT_NO_FATAL_FAILURE(mount());
    EXPECT_EQ(run("cat", {at("file")}).output, "hello");
    ASSERT_NO_FATAL_FAILURE(unmount(primary));
    ASSERT_NO_FATAL_FAILURE(expectVolumeEnded(primary));
    expectDeviceGone(primary);
    const std::string daemonLog = services->daemon->stop();
    EXPECT_THAT(daemonLog, HasSubstr("Received 'device-deactivate'"));
    EXPECT_THAT(daemonLog, HasSubstr("Remove disk image "));
}

// fsmodule-ext killed outright: the mount answers with an error instead of hanging, the double
// sees its channel close, and the mount can still be taken away.
TEST_F(MountTest, AKilledExtensionLeavesAMountThatFailsAndCanBeRemoved)
{
    ASSERT_NO_FATAL_FAILURE(mount());
    primary.extension->signal(SIGKILL);
    ASSERT_TRUE(primary.extension->waitForExit());
    EXPECT_EQ(primary.extension->status(), 128 + SIGKILL);
    struct stat info {};
    const int result = ::stat(at("file").c_str(), &info);
    const int error = errno;
    EXPECT_NE(result, 0);
    EXPECT_EQ(error, ENOTCONN) << std::strerror(error);
    ASSERT_TRUE(primary.fileSystemProcess->waitForExit());
    EXPECT_EQ(primary.fileSystemProcess->status(), 0) << primary.fileSystemProcess->errorOutput();
    EXPECT_EQ(primary.fileSystemProcess->output(), "discovered\nchannel\nserved\n");
    const auto unmounted = run("fusermount3", {"-u", primary.mountPoint.string()});
    EXPECT_EQ(unmounted.status, 0) << unmounted.errorOutput;
    EXPECT_FALSE(CVTestProcess::isMounted(primary.mountPoint));
}

// The file-system process killed in the middle of a copy that would never end by itself: the copy
// fails with an error instead of hanging, and the volume still unmounts and its device goes.
TEST_F(MountTest, AKilledFileSystemProcessFailsTheCopyAndTheVolumeStillUnmounts)
{
    ASSERT_NO_FATAL_FAILURE(mount());
    const CVTestProcess::Descriptor changes(::inotify_init1(IN_CLOEXEC), "inotify_init1");
    ASSERT_GE(::inotify_add_watch(changes.get(), primary.mountPoint.c_str(), IN_MODIFY), 0) << std::strerror(errno);
    CVTestProcess::ChildProcess copying("/usr/bin/cp", {"/dev/zero", at("endless").string()});
    const auto copy = CVTestProcess::watchProcess(copying.pid());

    // The first write through the mount has landed: the copy is under way.
    pollfd fds[2] = {{changes.get(), POLLIN, 0}, {copy.get(), POLLIN, 0}};
    ASSERT_GT(::poll(fds, 2, static_cast<int>(std::chrono::milliseconds(CVTestProcess::eventTimeout).count())), 0);
    ASSERT_NE(fds[0].revents, 0) << "the copy ended before it wrote";
    primary.fileSystemProcess->signal(SIGKILL);

    ASSERT_TRUE(CVTestProcess::waitForExit(copy)) << "the copy hangs after the file-system process died";
    const auto copied = copying.wait();
    EXPECT_NE(copied.status, 0);
    EXPECT_THAT(copied.errorOutput, HasSubstr("endless"));
    ASSERT_TRUE(primary.fileSystemProcess->waitForExit());
    EXPECT_EQ(primary.fileSystemProcess->status(), 128 + SIGKILL);

    ASSERT_NO_FATAL_FAILURE(unmount(primary));
    expectExtensionEnded(primary);
    expectServicesEnd();
}

// Two devices mounted at once, each by its own fsmodule-ext and served by its own double: what
// is written on one is not seen on the other, and each unmounts on its own.
TEST_F(MountTest, TwoVolumesOnTwoDevicesLiveSideBySide)
{
    ASSERT_NO_FATAL_FAILURE(mount(primary));
    ASSERT_NO_FATAL_FAILURE(mount(secondary));
    EXPECT_NE(primary.bsdName, secondary.bsdName);

    writeFile(environment.root() / "one", "one");
    writeFile(environment.root() / "two", "two");
    EXPECT_EQ(run("cp", {(environment.root() / "one").string(), primary.at("own").string()}).status, 0);
    EXPECT_EQ(run("cp", {(environment.root() / "two").string(), secondary.at("own").string()}).status, 0);
    EXPECT_EQ(run("cat", {primary.at("own")}).output, "one");
    EXPECT_EQ(run("cat", {secondary.at("own")}).output, "two");
    EXPECT_EQ(run("rm", {primary.at("file")}).status, 0);
    EXPECT_FALSE(fs::exists(primary.at("file")));
    EXPECT_EQ(run("cat", {secondary.at("file")}).output, "hello");

    // The first goes; the second still serves.
    ASSERT_NO_FATAL_FAILURE(unmount(primary));
    ASSERT_NO_FATAL_FAILURE(expectVolumeEnded(primary));
    EXPECT_EQ(run("cat", {secondary.at("own")}).output, "two");
    ASSERT_NO_FATAL_FAILURE(unmount(secondary));
    ASSERT_NO_FATAL_FAILURE(expectVolumeEnded(secondary));
    expectServicesEnd();
}

// Sequential reads on the mount come in large requests: the kernel reads ahead 4 MiB on it (a
// setting only root may change), not its default of 128 KiB.
TEST_F(MountTest, TheMountReadsAheadInLargeRequests)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root may set how far the kernel reads ahead";
    ASSERT_NO_FATAL_FAILURE(mount());
    // Set once the kernel has taken the session's first answer, so after its first request.
    EXPECT_EQ(run("cat", {at("file")}).output, "hello");
    std::string device;
    {
        std::ifstream table("/proc/self/mountinfo");
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string id, parent, numbers, root, point;
            if (fields >> id >> parent >> numbers >> root >> point && point == primary.mountPoint.string()) device = numbers;
        }
    }
    ASSERT_FALSE(device.empty()) << "the mount is not in the mount table";
    std::ifstream setting("/sys/class/bdi/" + device + "/read_ahead_kb");
    std::string kibibytes;
    std::getline(setting, kibibytes);
    EXPECT_EQ(kibibytes, "4096");
    ASSERT_NO_FATAL_FAILURE(unmount(primary));
    expectEverythingEnded();
}

// A bounded random mix of reads and writes over several files, with every block written carrying
// a checksum that fio checks when it reads the block back: nothing corrupted, nothing lost.
TEST_F(MountTest, RandomReadsAndWritesKeepEveryBlockIntact)
{
    if (!fs::exists("/usr/bin/fio")) GTEST_SKIP() << "fio is missing: scripts/bootstrap installs it";
    ASSERT_NO_FATAL_FAILURE(mount());
    const auto fio = run("fio", {"--name=integrity", "--directory=" + primary.mountPoint.string(), "--nrfiles=4",
                                 "--size=16m", "--rw=randrw", "--rwmixread=50", "--bsrange=512-128k", "--numjobs=4",
                                 "--ioengine=psync", "--verify=crc32c", "--verify_fatal=1", "--do_verify=1",
                                 "--randrepeat=0", "--verify_state_save=0", "--group_reporting", "--output-format=terse"});
    EXPECT_EQ(fio.status, 0) << fio.output << fio.errorOutput;
    EXPECT_THAT(fio.errorOutput, Not(HasSubstr("verify")));
    ASSERT_NO_FATAL_FAILURE(unmount(primary));
    expectEverythingEnded();
}

// One bad reply from the file-system process, asked of the double through its control file, fails
// the one request it answers; the file, the listing and the mount go on as before.
class BadReplyTest : public MountTest {
protected:
    void SetUp() override
    {
        MountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const auto failure = primary.mount(environment, programs, std::nullopt, {"--corrupt-once", control.string()});
        if (!failure.empty()) FAIL() << failure;
    }

    // Has the double corrupt the next reply that `order` names.
    void corruptOnce(const std::string& order)
    {
        const auto written = environment.root() / "corrupt.new";
        writeFile(written, order + "\n");
        fs::rename(written, control);
    }

    // Whether the double has sent the bad reply (it removes the control file then).
    bool corrupted() const { return !fs::exists(control); }

    struct stat statOf(const std::string& name)
    {
        struct stat info {};
        EXPECT_EQ(::stat(at(name).c_str(), &info), 0) << name << ": " << std::strerror(errno);
        return info;
    }

    const fs::path control = environment.root() / "corrupt";
};

// The attributes of a LOOKUP reply name another inode than its node id: that lookup fails, and
// the file is found by name ever after, also once the kernel has dropped what it cached.
TEST_F(BadReplyTest, AnEntryOfAnotherInodeFailsOnceAndTheFileStaysReachable)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root may drop the kernel's caches";
    corruptOnce("inode file");
    struct stat info {};
    EXPECT_EQ(::stat(at("file").c_str(), &info), -1);
    EXPECT_EQ(errno, EIO) << std::strerror(errno);
    EXPECT_TRUE(corrupted());
    EXPECT_EQ(run("cat", {at("file")}).output, "hello");
    {
        std::ofstream drop("/proc/sys/vm/drop_caches");
        drop << "3\n" << std::flush;
        ASSERT_TRUE(drop) << "the kernel's caches were not dropped";
    }
    EXPECT_EQ(run("cat", {at("file")}).output, "hello");
    info = statOf("file");
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_size, 5);
    ASSERT_NO_FATAL_FAILURE(unmount(primary));
    expectEverythingEnded();
}

// The root's attributes report a regular file once: that request fails, and the mount serves on.
TEST_F(BadReplyTest, TheRootReportedAsAFileFailsOnceAndTheMountServesOn)
{
    corruptOnce("type 1");
    struct statx info {};
    // Forced, so the kernel asks the volume instead of answering from its cache.
    EXPECT_EQ(::statx(AT_FDCWD, primary.mountPoint.c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &info), -1);
    EXPECT_EQ(errno, EIO) << std::strerror(errno);
    EXPECT_TRUE(corrupted());
    ASSERT_EQ(::statx(AT_FDCWD, primary.mountPoint.c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &info), 0)
        << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(info.stx_mode));
    EXPECT_EQ(run("ls", {primary.mountPoint.string()}).output, "dir\nfile\nlink\n");
    EXPECT_EQ(run("cat", {at("file")}).output, "hello");
    EXPECT_TRUE(S_ISDIR(statOf("dir").st_mode));
    ASSERT_NO_FATAL_FAILURE(unmount(primary));
    expectEverythingEnded();
}

// A READDIR record whose name holds a '/': the listing shows every other entry, and the next one
// all of them.
TEST_F(BadReplyTest, ANameWithASlashIsLeftOutOfTheListing)
{
    corruptOnce("slash link");
    const auto listing = run("ls", {primary.mountPoint.string()});
    EXPECT_EQ(listing.status, 0) << listing.errorOutput;
    EXPECT_EQ(listing.output, "dir\nfile\n");
    EXPECT_TRUE(corrupted());
    EXPECT_EQ(run("ls", {primary.mountPoint.string()}).output, "dir\nfile\nlink\n");
    ASSERT_NO_FATAL_FAILURE(unmount(primary));
    expectEverythingEnded();
}

} // namespace
