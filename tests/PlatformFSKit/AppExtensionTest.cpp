/*
 * Runs the fake extension program as a child process against a temporary image reached through a
 * device link, then checks its exit status, its standard output and the mount table.
 * ExtensionProcess spawns the child with its standard output and error on pipes and reaps it,
 * mounted reads the kernel's mount table, and the fixtures make and remove a fresh directory for
 * each test. A served run must print its "Serving" line first; after a stop signal or an outside
 * unmount it must print "deactivate" and "unload" and exit 0. A refused command line must print
 * nothing to standard output, and tests that need a kernel mount are skipped without /dev/fuse.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <cstring>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// The fake extension program as a child with its standard output and error on pipes.
class ExtensionProcess {
public:
    explicit ExtensionProcess(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), CV_FSKIT_FAKE_EXTENSION_PATH);
        // The fake extension's path goes in front as argv[0], and the child inherits this
        // process's environment. Both pipes are close-on-exec, so the child keeps only the copies
        // placed on descriptors 1 and 2. The parent closes its own write ends, so reading a pipe
        // reaches end of file once the child has closed its copies, normally by exiting.
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // posix_spawn returns its error number instead of setting errno, which is why spawned is
        // what the system_error below is built from.
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        output_ = out[0];
        errors_ = err[0];
        if (spawned != 0) throw std::system_error(spawned, std::generic_category());
    }
    // A child that wait has not yet reaped (pid_ still positive) is killed and reaped here, so a
    // failed test leaves no process running.
    ~ExtensionProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(output_);
        ::close(errors_);
    }

    // The next line of standard output, without its end; empty at the end of the output.
    std::string readLine()
    {
        std::string line;
        char c;
        while (::read(output_, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }
    std::string readRest(int fd)
    {
        std::string rest;
        char buffer[256];
        // Loops until read returns 0 or an error, so this blocks while any write end is open: call
        // it once the child has exited.
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) rest.append(buffer, static_cast<std::size_t>(n));
        return rest;
    }
    std::string restOfOutput() { return readRest(output_); }
    std::string errors() { return readRest(errors_); }

    void signal(int number) { ::kill(pid_, number); }
    // The exit status; -1 when a signal ended the child.
    int wait()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Marking the child reaped keeps the destructor from killing or waiting for it again.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    int errors_ = -1;
};

// Whether the mount table has a mount on `path`.
bool mounted(const std::string& path)
{
    std::ifstream table("/proc/self/mounts");
    std::string source, target, rest;
    // Each line of /proc/self/mounts starts with the source and the target; the rest of the line
    // is read and discarded, and only the target is compared.
    while (table >> source >> target && std::getline(table, rest)) {
        if (target == path) return true;
    }
    return false;
}

class AppExtensionProcess : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "fskit-extension-XXXXXX").string();
        // mkdtemp writes the created name into the string's own buffer in place of XXXXXX, which
        // is why data() is passed and pattern is used afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory = pattern;
        std::ofstream(directory / "image.dmg") << std::string(512, '\0');
        // The child is handed the link disk4 as its device (see device()), not the image file
        // itself.
        std::filesystem::create_symlink(directory / "image.dmg", directory / "disk4");
        std::filesystem::create_directory(mountPoint());
    }
    void TearDown() override
    {
        // A test that failed half way may have left its mount behind.
        ::umount2(mountPoint().c_str(), MNT_DETACH);
        std::filesystem::remove_all(directory);
    }

    std::string device() const { return (directory / "disk4").string(); }
    std::string mountPoint() const { return (directory / "mount").string(); }

    std::filesystem::path directory;
};

TEST_P(AppExtensionProcess, ServesTheDeviceUntilAStopSignalThenDeactivatesUnloadsAndExitsZero)
{
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing: no kernel mounts here";
    ExtensionProcess extension({device(), mountPoint()});
    // The "Serving" line shows that the mount is in place, so the mount table is checked only
    // after it.
    ASSERT_EQ(extension.readLine(), "Serving " + device() + " on " + mountPoint()) << extension.errors();
    EXPECT_TRUE(mounted(mountPoint()));

    extension.signal(GetParam());
    EXPECT_EQ(extension.wait(), 0) << extension.errors();
    // Read after wait: the child has exited, so this returns its remaining output without
    // blocking.
    EXPECT_EQ(extension.restOfOutput(), "deactivate\nunload\n");
    EXPECT_FALSE(mounted(mountPoint()));
}

INSTANTIATE_TEST_SUITE_P(StopSignals, AppExtensionProcess, testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// Uses the same per-test directory and mount point as AppExtensionProcess, but with TEST_F and no
// parameter.
class AppExtensionUnmount : public AppExtensionProcess {};

TEST_F(AppExtensionUnmount, AnUnmountFromOutsideEndsTheServeAndTheProgramExitsZero)
{
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing: no kernel mounts here";
    ExtensionProcess extension({device(), mountPoint()});
    ASSERT_EQ(extension.readLine(), "Serving " + device() + " on " + mountPoint()) << extension.errors();

    // An ordinary unmount (no flags) from outside the child; the child must notice it, end its
    // serve and exit by itself.
    ASSERT_EQ(::umount2(mountPoint().c_str(), 0), 0) << std::strerror(errno);
    EXPECT_EQ(extension.wait(), 0) << extension.errors();
    EXPECT_EQ(extension.restOfOutput(), "deactivate\nunload\n");
}

TEST_F(AppExtensionUnmount, AMountPointTheKernelRefusesLetsTheLoadedVolumeGoAndExitsOne)
{
    // The "absent" directory is never created, so the mount is refused after the volume was
    // loaded, which is why deactivate and unload are still expected along with status 1.
    ExtensionProcess extension({device(), (directory / "absent").string()});
    EXPECT_EQ(extension.wait(), 1);
    const auto errors = extension.errors();
    EXPECT_NE(errors.find("cannot mount on"), std::string::npos) << errors;
    EXPECT_EQ(extension.restOfOutput(), "deactivate\nunload\n");
}

// arguments follow the program path; status is the expected exit code, and error is text that
// standard error must contain.
struct RefusalCase {
    std::string name;
    std::vector<std::string> arguments;
    int status;
    std::string error;
    friend void PrintTo(const RefusalCase& testCase, std::ostream* out) { *out << testCase.name; }
};

class AppExtensionRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(AppExtensionRefusal, ExitsWithTheStatusAndSaysWhy)
{
    ExtensionProcess extension(GetParam().arguments);
    EXPECT_EQ(extension.wait(), GetParam().status);
    const auto errors = extension.errors();
    EXPECT_NE(errors.find(GetParam().error), std::string::npos) << errors;
    EXPECT_EQ(extension.restOfOutput(), "") << "nothing was served, so nothing reached the volume";
}

// The first three cases give the wrong number of arguments and expect status 64 with a usage
// message; missingDevice has the right count but a device path that does not exist, and it expects
// status 1 with the ENOENT text.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, AppExtensionRefusal,
    testing::Values(RefusalCase{"noDevice", {}, 64, "usage:"},
                    RefusalCase{"noMountPoint", {"/dev/null"}, 64, "usage:"},
                    RefusalCase{"oneTooMany", {"/dev/null", "/tmp", "/tmp"}, 64, "usage:"},
                    RefusalCase{"missingDevice", {"/nonexistent/disk9", "/tmp"}, 1, "No such file or directory"}),
    [](const auto& info) { return info.param.name; });

} // namespace
