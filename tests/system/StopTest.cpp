// fsmodule-ext when the file-system process is slow, stopped or missing: the mount waits for a
// stopped process as long as it takes and goes on once it continues; an unmount or a stop signal
// meanwhile ends the program once the process continues or dies, and a second stop signal ends it
// at once; without any file-system process a stop signal ends the load at once, and the load that
// nobody takes fails saying so in words.

#include "tests/system/StackTest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <sys/statvfs.h>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using CVTestProcess::ChildProcess;
using CVTestProcess::MountedVolume;

// Blocks until the child `pid` of this process has stopped (SIGSTOP has taken effect).
bool waitUntilStopped(pid_t pid)
{
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT) < 0) {
        if (errno != EINTR) return false;
    }
    return info.si_code == CLD_STOPPED;
}

// Blocks until `pid` waits in the kernel for a FUSE file system's answer; false when the time runs
// out first. The kernel gives no notice of that, so where the process waits is looked at until it
// is there.
bool waitUntilWaitingForTheFileSystem(pid_t pid)
{
    const auto deadline = CVTestProcess::Clock::now() + CVTestProcess::eventTimeout;
    const auto where = "/proc/" + std::to_string(pid) + "/wchan";
    while (CVTestProcess::Clock::now() < deadline) {
        std::ifstream wchan(where);
        std::string function;
        if (std::getline(wchan, function) && function == "request_wait_answer") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Whether the child `pid` of this process has ended, without waiting or reaping it.
bool hasEnded(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

class StopTest : public CVTestProcess::StackTest {
protected:

    void TearDown() override
    {
        // A double left stopped would never see its channel close.
        if (volume.fileSystemProcess) volume.fileSystemProcess->signal(SIGCONT);
        volume.tearDown();
        StackTest::TearDown();
    }

    void mount()
    {
        const auto failure = volume.mount(environment, programs);
        if (!failure.empty()) FAIL() << failure;
    }

    void stopFileSystemProcess()
    {
        volume.fileSystemProcess->signal(SIGSTOP);
        ASSERT_TRUE(waitUntilStopped(volume.fileSystemProcess->pid()));
    }

    // A reader of the double's file: it waits for the double as long as that is stopped. Returns
    // once its request is with the mount, so that what follows finds it in flight.
    void startReading(std::optional<ChildProcess>& reading) const
    {
        reading.emplace("/usr/bin/cat", std::vector<std::string>{volume.at("file").string()});
        ASSERT_TRUE(waitUntilWaitingForTheFileSystem(reading->pid())) << "the reader never waited for the mount";
    }

    // fsmodule-ext ended by itself, cleanly, and device-daemon removed the device and its image.
    void expectEndedAndDeviceGone()
    {
        ASSERT_TRUE(volume.extension->waitForExit()) << "fsmodule-ext still runs";
        EXPECT_EQ(volume.extension->status(), 0) << volume.extension->errorOutput();
        EXPECT_THAT(volume.extension->errorOutput(), Not(HasSubstr("hang guard")));
        EXPECT_TRUE(CVTestProcess::waitUntilGone({volume.device, environment.temporaryDirectory() /
                                                                     (volume.uuid.uuidString() + ".dmg")}))
            << "the device or its image is still there; fsmodule-ext logged:\n" << volume.extension->errorOutput();
    }

    // Takes the mount away as the case says and waits until it has gone.
    void unmountWith(const std::vector<std::string>& command)
    {
        if (command.empty()) {
            volume.extension->signal(SIGTERM);
        } else {
            auto arguments = std::vector<std::string>(command.begin() + 1, command.end());
            arguments.push_back(volume.mountPoint.string());
            const auto unmounted = CVTestProcess::runProgram(command.front(), arguments);
            ASSERT_EQ(unmounted.status, 0) << unmounted.errorOutput;
        }
        ASSERT_TRUE(CVTestProcess::waitForMount(volume.mountPoint, false, volume.extension->process()));
    }

    MountedVolume volume;
};

// A request waits for the stopped process without limit while the mount answers what needs no
// reply from it; once the process continues, the request gets its answer and the life goes on.
TEST_F(StopTest, TheMountWaitsForAStoppedFileSystemProcessAndGoesOnOnceItContinues)
{
    ASSERT_NO_FATAL_FAILURE(mount());
    // Opened now: with the process stopped, even finding the mount point's attributes could wait.
    std::optional<CVTestProcess::Descriptor> root;
    root.emplace(::open(volume.mountPoint.c_str(), O_PATH | O_CLOEXEC), "open mount point");
    ASSERT_NO_FATAL_FAILURE(stopFileSystemProcess());
    std::optional<ChildProcess> reading;
    ASSERT_NO_FATAL_FAILURE(startReading(reading));

    struct statvfs statistics {};
    ASSERT_EQ(::fstatvfs(root->get(), &statistics), 0) << std::strerror(errno);
    EXPECT_EQ(std::uint64_t{statistics.f_blocks} * statistics.f_frsize, std::uint64_t{4} << 30);
    EXPECT_FALSE(hasEnded(reading->pid())) << "the file was read without the file-system process";
    EXPECT_FALSE(hasEnded(volume.extension->pid()));

    volume.fileSystemProcess->signal(SIGCONT);
    const auto read = reading->wait();
    EXPECT_EQ(read.status, 0) << read.errorOutput;
    EXPECT_EQ(read.output, "hello");
    root.reset(); // the mount is busy while it is open
    ASSERT_NO_FATAL_FAILURE(unmountWith({"/usr/bin/fusermount3", "-u"}));
    ASSERT_TRUE(volume.fileSystemProcess->waitForExit());
    EXPECT_EQ(volume.fileSystemProcess->status(), 0) << volume.fileSystemProcess->errorOutput();
    expectEndedAndDeviceGone();
}

// The mount taken away while the file-system process is stopped: fsmodule-ext ends cleanly once
// the process continues, or dies.
struct EndingWhileStopped {
    const char* name;
    std::vector<std::string> unmount; // the command, or empty for SIGTERM to fsmodule-ext
    bool reading;                     // a request waits for the process meanwhile
    int thenSignal;                   // what the process gets afterwards: SIGCONT or SIGKILL
    friend void PrintTo(const EndingWhileStopped& ending, std::ostream* out) { *out << ending.name; }
};

class StopEndingTest : public StopTest, public ::testing::WithParamInterface<EndingWhileStopped> {};

TEST_P(StopEndingTest, EndsCleanlyOnceTheFileSystemProcessContinuesOrDies)
{
    const auto& ending = GetParam();
    ASSERT_NO_FATAL_FAILURE(mount());
    ASSERT_NO_FATAL_FAILURE(stopFileSystemProcess());
    std::optional<ChildProcess> reading;
    if (ending.reading) {
        ASSERT_NO_FATAL_FAILURE(startReading(reading));
    }
    ASSERT_NO_FATAL_FAILURE(unmountWith(ending.unmount));

    volume.fileSystemProcess->signal(ending.thenSignal);
    ASSERT_TRUE(volume.fileSystemProcess->waitForExit());
    if (ending.thenSignal == SIGKILL) {
        EXPECT_EQ(volume.fileSystemProcess->status(), 128 + SIGKILL);
    } else {
        EXPECT_EQ(volume.fileSystemProcess->status(), 0) << volume.fileSystemProcess->errorOutput();
        EXPECT_EQ(volume.fileSystemProcess->output(), "discovered\nchannel\nserved\n");
    }
    if (reading) reading->wait();
    expectEndedAndDeviceGone();
}

INSTANTIATE_TEST_SUITE_P(
    , StopEndingTest,
    ::testing::Values(EndingWhileStopped{"SIGTERMThenContinued", {}, true, SIGCONT},
                      EndingWhileStopped{"UnmountThenContinued", {"/usr/bin/fusermount3", "-u"}, false, SIGCONT},
                      EndingWhileStopped{"SIGTERMThenKilled", {}, true, SIGKILL}),
    [](const auto& info) { return std::string(info.param.name); });

// A file-system process that stays stopped holds a clean end for ever: a second stop signal ends
// fsmodule-ext at once, saying so. The kernel then fails what waited, nothing stays mounted, and
// the process, once continued, finds its channel closed; the device was not deactivated.
TEST_F(StopTest, ASecondStopSignalEndsTheProgramAtOnceWhileTheFileSystemProcessStaysStopped)
{
    ASSERT_NO_FATAL_FAILURE(mount());
    ASSERT_NO_FATAL_FAILURE(stopFileSystemProcess());
    std::optional<ChildProcess> reading;
    ASSERT_NO_FATAL_FAILURE(startReading(reading));
    ASSERT_NO_FATAL_FAILURE(unmountWith({}));

    volume.extension->signal(SIGTERM);
    ASSERT_TRUE(volume.extension->waitForExit());
    EXPECT_EQ(volume.extension->status(), 1);
    EXPECT_THAT(volume.extension->errorOutput(),
                HasSubstr(volume.device.string() + ": SIGTERM while waiting for the volume to answer the requests in "
                                                   "flight: exiting at once\n"));
    const auto read = reading->wait();
    EXPECT_NE(read.status, 0);
    EXPECT_FALSE(CVTestProcess::isMounted(volume.mountPoint));

    volume.fileSystemProcess->signal(SIGCONT);
    ASSERT_TRUE(volume.fileSystemProcess->waitForExit());
    EXPECT_EQ(volume.fileSystemProcess->status(), 0) << volume.fileSystemProcess->errorOutput();
    EXPECT_TRUE(fs::exists(volume.device));
}

// fsmodule-ext started for a device that no file-system process asks for, with its log followed.
class LoadWithoutFileSystemProcessTest : public StopTest {
protected:
    void start()
    {
        const auto reply = CVTestSupport::deviceActivate(CVTestSupport::daemonMachService(), volume.uuid);
        ASSERT_TRUE(reply) << reply.error().description();
        const auto name = reply->get<std::string>("BSDName");
        ASSERT_TRUE(name);
        volume.device = environment.deviceDirectory() / *name;
        const auto mountPoint = environment.root() / "mnt";
        fs::create_directory(mountPoint);
        extension.emplace(programs.fsmodule, std::vector<std::string>{volume.device.string(), mountPoint.string()},
                          environment.variables());
        log.emplace(extension->errorOutputDescriptor());
    }

    // Once it has ended: its exit status, with everything it logged read.
    int finish()
    {
        log->readToEnd();
        return extension->wait().status;
    }

    // The device and its image are still there: a load that did not finish undoes nothing.
    void expectDeviceKept() const
    {
        EXPECT_TRUE(fs::exists(volume.device));
        EXPECT_TRUE(fs::exists(environment.temporaryDirectory() / (volume.uuid.uuidString() + ".dmg")));
    }

    std::optional<ChildProcess> extension;
    std::optional<CVTestSupport::ServiceLog> log;
};

class LoadStopTest : public LoadWithoutFileSystemProcessTest, public ::testing::WithParamInterface<int> {};

// A stop signal while the load waits for its file-system process ends the program at once: the
// broker's 10 seconds never run out.
TEST_P(LoadStopTest, EndsTheLoadAtOnceAndSaysSo)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(log->waitFor("Info", "fsmodule", "Advertising volume " + volume.uuid.uuidString())) << log->text();
    extension->signal(GetParam());
    EXPECT_EQ(finish(), 1) << log->text();
    const std::string name = GetParam() == SIGINT ? "SIGINT" : "SIGTERM";
    EXPECT_THAT(log->text(), HasSubstr(volume.device.string() + ": load: stopped by " + name +
                                       " before the volume was loaded\n"));
    EXPECT_THAT(log->text(), Not(HasSubstr("has not been discovered")));
    expectDeviceKept();
}

INSTANTIATE_TEST_SUITE_P(, LoadStopTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

// Nobody asks for the volume: after the broker's 10 seconds the load fails saying so.
TEST_F(LoadWithoutFileSystemProcessTest, FailsSayingThatNoFileSystemProcessAskedForTheVolume)
{
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(finish(), 1);
    EXPECT_THAT(log->text(), HasSubstr(volume.device.string() + ": load: no file-system process asked for volume " +
                                       volume.uuid.uuidString() + " within 10 s"));
    EXPECT_THAT(log->text(), Not(HasSubstr("bridged")));
    expectDeviceKept();
}

} // namespace
