// device-daemon as a real process with the real disk-image tool, called over XPC like its clients.

#include "Common/BuildConfig.hpp"
#include "Foundation/Extensions/XPCDictionaryUUID.hpp"
#include "tests/support/ServiceClient.hpp"
#include "tests/system/ServiceProcess.hpp"
#include "tests/system/TemporaryDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <set>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using CVFoundation::UUID;
using CVTestProcess::ServiceProcess;
using CVTestProcess::TemporaryDirectory;
using ::testing::HasSubstr;
using ::testing::Not;

std::string readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Returns the permission bits, including setuid, setgid and sticky, or 0 when stat fails. stat
// follows symlinks, so for a device link this is the mode of the image it points to.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Gives each test its own root holding service, device, temporary and trust-store directories. It
// signs this test program into the trust store and starts a daemon configured only through its
// environment. Tests that need another tool or TMPDIR stop that daemon and call startDaemon again.
class DeviceDaemonTest : public ::testing::Test {
protected:
    // The directories must exist before the daemon starts, since its environment names them and
    // the tests later inspect them for emptiness.
    void SetUp() override {
        for (const auto& folder : {services, devices, temporary}) {
            fs::create_directories(folder);
        }
        // This test program is the daemon's client, so it must be one of the admitted identities.
        const auto signing = CVTestProcess::runProgram(
            CV_CODESIGN_PROGRAM, {"--store", trustStore.string(), "--team", std::string(CVCommon::teamIdentifier),
                                  "--identifier", std::string(CVCommon::productIdentifier) + ".app",
                                  fs::read_symlink("/proc/self/exe").string()});
        // A fatal failure here ends SetUp before a daemon is started, and gtest then skips the
        // test body.
        ASSERT_EQ(signing.status, 0) << signing.errorOutput;
        // This process and the daemon get the same service directory, so requests sent from here
        // reach the daemon's service.
        ASSERT_EQ(::setenv("CV_XPC_SERVICE_DIR", services.c_str(), 1), 0);
        // Every test begins with the real disk-image tool and the fixture's temporary directory as
        // TMPDIR.
        startDaemon(CV_HDIUTIL_PROGRAM);
    }

    // Keeps the fixture's own temporary directory, where image() expects the daemon's images.
    void startDaemon(const std::string& hdiutil) { startDaemon(hdiutil, temporary); }

    // Assigning the new ServiceProcess replaces the previous daemon object. A test that wants the
    // earlier daemon's log must call log() before starting another.
    void startDaemon(const std::string& hdiutil, const fs::path& temporaryDirectory) {
        daemon = std::make_unique<ServiceProcess>(
            CV_DEVICE_DAEMON_PROGRAM, std::map<std::string, std::string>{
                                          {"CV_XPC_SERVICE_DIR", services.string()},
                                          {"CV_TRUST_STORE", trustStore.string()},
                                          {"CV_DEV_DIR", devices.string()},
                                          {"CV_HDIUTIL", hdiutil},
                                          {"TMPDIR", temporaryDirectory.string()},
                                          {"CV_LOG_PRIVATE", "1"},
                                      });
        // This is an ASSERT in a void helper, so a failure leaves only this function; the failure
        // is still recorded for the test.
        ASSERT_TRUE(CVTestSupport::waitForService(CVTestSupport::daemonMachService()));
    }

    // Stops the daemon and returns its log; every answered request has been handled completely.
    std::string log() {
        const std::string text = daemon->stop();
        // The expected status encodes termination by SIGTERM as 128 plus the signal number (143
        // where SIGTERM is 15). Any other status means the daemon ended on its own before stop.
        EXPECT_EQ(daemon->status(), 128 + SIGTERM) << "the daemon did not run until it was stopped";
        return text;
    }

    // Sends a device-activate request for the volume and returns either the reply dictionary or
    // the error that ended the wait.
    CVTestSupport::ServiceReply activate(const UUID& volume) const {
        return CVTestSupport::deviceActivate(CVTestSupport::daemonMachService(), volume);
    }

    // Sends "device-deactivate" and returns once the daemon has handled it: it sends no reply and
    // closes the connection when its handler is done, which ends the wait with an error.
    void deactivate(XPCDictionary message) const {
        // Operation is set even on a message the caller built, so tests vary only the other keys.
        message.set<std::string>("Operation", std::string("device-deactivate"));
        const auto reply = CVTestSupport::sendRequest(CVTestSupport::daemonMachService(), message);
        ASSERT_FALSE(reply.has_value()) << "device-deactivate must not be answered";
    }

    // Builds the usual request, which carries only a BSDName string.
    void deactivate(const std::string& bsdName) const {
        XPCDictionary message;
        message.set<std::string>("BSDName", bsdName);
        deactivate(message);
    }

    // Attaches an image directly with the disk-image tool, as a user might; its device name.
    std::string attachDirectly(const fs::path& image) const {
        // Some test paths lie in directories not yet made, such as root/elsewhere or
        // temporary/sub.
        fs::create_directories(image.parent_path());
        // The tool gets the same device directory as the daemon, so its nodes appear where the
        // daemon and the tests look.
        const std::map<std::string, std::string> environment{{"CV_DEV_DIR", devices.string()}};
        // Creates a 4096-byte image with no partition layout, the same size as the images the
        // daemon makes.
        EXPECT_EQ(CVTestProcess::runProgram(CV_HDIUTIL_PROGRAM, {"create", "-size", "4096", "-layout", "NONE", image},
                                            environment).status, 0);
        const auto attached = CVTestProcess::runProgram(CV_HDIUTIL_PROGRAM, {"attach", "-nomount", image}, environment);
        EXPECT_EQ(attached.status, 0);
        // The attach output begins with the device path, up to the first tab. Its file name is
        // returned, so ".../dev/disk0" gives "disk0". Without a tab, find returns npos and the
        // whole output is used.
        return fs::path(attached.output.substr(0, attached.output.find('\t'))).filename();
    }

    // The path where the daemon is expected to put a volume's image: the UUID string plus ".dmg"
    // in the fixture's temporary directory, passed to the daemon as TMPDIR.
    fs::path image(const UUID& volume) const { return temporary / (volume.uuidString() + ".dmg"); }

    // The paths below are initialised from root in declaration order, so root must stay declared
    // before them.
    TemporaryDirectory root;
    fs::path services = root / "services";
    fs::path devices = root / "dev";
    fs::path temporary = root / "tmp";
    fs::path trustStore = root / "code-identities";
    // Empty until SetUp starts the first daemon; startDaemon replaces it.
    std::unique_ptr<ServiceProcess> daemon;
};

TEST_F(DeviceDaemonTest, ActivateMakesAStampedDeviceOpenToEveryone) {
    // Reads the whole file as raw bytes. A file that cannot be opened gives an empty string,
    // because the stream iterator then starts at its end.
    const UUID volume = UUID::random();
    const auto reply = activate(volume);
    ASSERT_TRUE(reply.has_value()) << reply.error().description();
    EXPECT_EQ(reply->get<bool>("Success"), true);
    // The first device made in an empty device directory is named disk0.
    EXPECT_EQ(reply->get<std::string>("BSDName"), "disk0");
    // A successful answer carries exactly two keys, Success and BSDName.
    EXPECT_EQ(reply->count(), 2u);

    const std::string content = readFile(image(volume));
    ASSERT_EQ(content.size(), 4096u);
    // The image starts with the volume's 16 raw UUID bytes, and the remaining 4080 bytes are zero.
    EXPECT_EQ(content.substr(0, 16), std::string(volume.bytes().begin(), volume.bytes().end()));
    EXPECT_EQ(content.substr(16), std::string(4096 - 16, '\0'));
    // Both the block node and the raw node must link to the image. modeOf follows the link, so the
    // 0666 check is on the image file itself.
    for (const char* node : {"disk0", "rdisk0"}) {
        EXPECT_EQ(fs::read_symlink(devices / node), image(volume)) << node;
        EXPECT_EQ(modeOf(devices / node), 0666u) << node;
    }

    // log() stops the daemon, so the log checks come after every file-system check.
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("Received 'device-activate' message for " + volume.uuidString()));
    EXPECT_THAT(text, HasSubstr("Activated device disk0 for " + volume.uuidString()));
}

TEST_F(DeviceDaemonTest, ActivateWithoutAUUIDIsAnsweredEmptyAndMakesNothing) {
    // Three requests carry no usable UUID: no Identifier, an Identifier holding the UUID as a
    // string, and an Identifier holding a bool.
    const std::function<void(XPCDictionary&)> identifiers[] = {
        [](XPCDictionary&) {},
        [](XPCDictionary& m) { m.set<std::string>("Identifier", std::string("0011AABB-CCDD-EEFF-0011-223344556677")); },
        [](XPCDictionary& m) { m.set<bool>("Identifier", true); },
    };
    for (const auto& identify : identifiers) {
        XPCDictionary message;
        message.set<std::string>("Operation", std::string("device-activate"));
        identify(message);
        const auto reply = CVTestSupport::sendRequest(CVTestSupport::daemonMachService(), message);
        ASSERT_TRUE(reply.has_value()) << reply.error().description();
        // An invalid activation is answered with an empty dictionary rather than left unanswered.
        EXPECT_EQ(reply->count(), 0u);
    }
    // Neither an image nor a device node was made for any of the three requests.
    EXPECT_TRUE(fs::is_empty(temporary));
    EXPECT_TRUE(fs::is_empty(devices));
    EXPECT_THAT(log(), HasSubstr("Received invalid 'device-activate' message"));
}

TEST_F(DeviceDaemonTest, AFailedActivationAnswersFalseAndUndoesNothing) {
    // An image of that name exists already: the tool refuses to create it, and it stays as it was.
    const UUID taken = UUID::random();
    // A file already at the path the daemon would use makes the tool's create fail.
    std::ofstream(image(taken)) << "user data";
    auto reply = activate(taken);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->get<bool>("Success"), false);
    EXPECT_FALSE(reply->get<std::string>("BSDName").has_value());
    // The daemon neither overwrites nor removes the existing file.
    EXPECT_EQ(readFile(image(taken)), "user data");
    EXPECT_TRUE(fs::is_empty(devices));
    EXPECT_THAT(log(), HasSubstr("Failed to activate device: createFailed(status: 1)"));

    // A tool that cannot be run fails the activation the same way.
    startDaemon((root / "missing-hdiutil").string());
    reply = activate(UUID::random());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->get<bool>("Success"), false);
    // A failed answer holds only Success, with no BSDName.
    EXPECT_EQ(reply->count(), 1u);
    EXPECT_THAT(log(), HasSubstr("Failed to activate device: cannot launch"));
}

// A TMPDIR the daemon cannot make images in; made under the test's root.
struct UnusableTemporaryDirectory {
    // Printed by PrintTo and used as the instance-name suffix.
    const char* name;
    // Builds the TMPDIR path under the given root and may create a file there first.
    std::function<fs::path(const fs::path& root)> make;
};

// Makes gtest print the parameter by its name instead of its raw bytes.
void PrintTo(const UnusableTemporaryDirectory& c, std::ostream* stream) { *stream << c.name; }

// Also derives from the fixture, so SetUp has already started a normal daemon that each case
// replaces.
class UnusableTemporaryDirectoryTest : public DeviceDaemonTest,
                                       public ::testing::WithParamInterface<UnusableTemporaryDirectory> {};

TEST_P(UnusableTemporaryDirectoryTest, FailsTheActivationWithAnAnswer) {
    // The daemon started by SetUp is stopped and its log discarded before a daemon with the
    // unusable TMPDIR is started.
    daemon->stop();
    startDaemon(CV_HDIUTIL_PROGRAM, GetParam().make(root.path()));
    const auto reply = activate(UUID::random());
    ASSERT_TRUE(reply.has_value()) << reply.error().description();
    EXPECT_EQ(reply->get<bool>("Success"), false);
    EXPECT_EQ(reply->count(), 1u);
    EXPECT_TRUE(fs::is_empty(devices));
    // Only the prefix is checked, because the error detail differs between a missing directory and
    // a file.
    EXPECT_THAT(log(), HasSubstr("Failed to activate device: "));
}

// The name generator gives instance names such as
// TMPDIR/UnusableTemporaryDirectoryTest.FailsTheActivationWithAnAnswer/Missing.
INSTANTIATE_TEST_SUITE_P(
    TMPDIR, UnusableTemporaryDirectoryTest,
    ::testing::Values(UnusableTemporaryDirectory{"Missing", [](const fs::path& root) { return root / "missing"; }},
                      UnusableTemporaryDirectory{"NamingAFile",
                                                 [](const fs::path& root) {
                                                     // A regular file stands where TMPDIR should name a
                                                     // directory.
                                                     const fs::path file = root / "a-file";
                                                     std::ofstream(file) << "not a directory";
                                                     return file;
                                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceDaemonTest, ADeviceWhoseNameIsNotADiskFailsButStaysAttached) {
    // A tool that attaches as usual but reports the device under another name.
    const fs::path tool = root / "renaming-hdiutil";
    // For attach, the script runs the real tool, takes the first tab-separated field (the real
    // node path) and links "sdz" to the same image. It prints only that path, so the daemon is
    // told the device is "sdz". Every other command is passed straight to the real tool.
    std::ofstream(tool) << "#!/bin/sh\n"
                           "if [ \"$1\" = attach ]; then\n"
                           "  node=$(\"" CV_HDIUTIL_PROGRAM "\" \"$@\" | cut -f1) || exit 1\n"
                           "  ln -s \"$(readlink \"$node\")\" \"$CV_DEV_DIR/sdz\" && echo \"$CV_DEV_DIR/sdz\"\n"
                           "else\n"
                           "  exec \"" CV_HDIUTIL_PROGRAM "\" \"$@\"\n"
                           "fi\n";
    // Gives the owner read, write and execute permission, so the daemon can run the script.
    fs::permissions(tool, fs::perms::owner_all);
    daemon->stop();
    startDaemon(tool.string());

    const UUID volume = UUID::random();
    const auto reply = activate(volume);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->get<bool>("Success"), false);
    EXPECT_FALSE(reply->get<std::string>("BSDName").has_value());
    // The real attach left disk0 in place: on this failure the daemon does not detach.
    EXPECT_TRUE(fs::is_symlink(devices / "disk0"));
    // The image was made and stamped before the device name was checked.
    EXPECT_EQ(readFile(image(volume)).substr(0, 16), std::string(volume.bytes().begin(), volume.bytes().end()));
    EXPECT_THAT(log(), HasSubstr("Failed to activate device: illegalDeviceName(bsdName: \"sdz\")"));
}

TEST_F(DeviceDaemonTest, DeactivateDetachesTheDeviceAndRemovesItsImage) {
    const UUID volume = UUID::random();
    const UUID other = UUID::random();
    // Two activations in a row get disk0 and then disk1.
    ASSERT_EQ(activate(volume)->get<std::string>("BSDName"), "disk0");
    ASSERT_EQ(activate(other)->get<std::string>("BSDName"), "disk1");

    deactivate("disk0");
    // symlink_status is used so that even a dangling link would count as still present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(devices / "disk0")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(devices / "rdisk0")));
    EXPECT_FALSE(fs::exists(image(volume)));
    EXPECT_TRUE(fs::is_symlink(devices / "disk1"));
    EXPECT_TRUE(fs::exists(image(other)));

    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("Received 'device-deactivate' message for disk0"));
    EXPECT_THAT(text, HasSubstr("Detach disk image"));
    EXPECT_THAT(text, HasSubstr("Remove disk image " + image(volume).string()));
}

TEST_F(DeviceDaemonTest, DeactivateOfAnUnknownDeviceOnlyLogsTheFailedDetach) {
    const UUID volume = UUID::random();
    ASSERT_EQ(activate(volume)->get<std::string>("BSDName"), "disk0");
    // disk7 is a well-formed name with no device behind it. The tool's detach fails, and the
    // daemon then removes nothing.
    deactivate("disk7");
    EXPECT_TRUE(fs::is_symlink(devices / "disk0"));
    EXPECT_TRUE(fs::exists(image(volume)));
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("Failed to detach disk image: detachFailed(status: 1)"));
    EXPECT_THAT(text, Not(HasSubstr("Remove disk image")));
}

TEST_F(DeviceDaemonTest, DeactivateIgnoresNamesThatAreNotPlainDeviceNames) {
    const UUID volume = UUID::random();
    ASSERT_EQ(activate(volume)->get<std::string>("BSDName"), "disk0");
    // Every name is rejected before the tool runs: option-like names, path pieces, the raw node,
    // trailing space, bare or half-formed disk names, another scheme, and the empty string.
    const std::string names[] = {"-rf", "--help", "-disk0", "../disk0", "disk0/../disk0", "/dev/disk0",
                                 devices / "disk0", "rdisk0", "disk0 ", "disk", "disk0s", "sda", ""};
    for (const auto& name : names) {
        deactivate(name);
    }
    // A request with no BSDName key at all.
    XPCDictionary withoutName;
    deactivate(withoutName);
    XPCDictionary withNumber;
    // A BSDName of the wrong type.
    withNumber.set<bool>("BSDName", true);
    deactivate(withNumber);

    EXPECT_TRUE(fs::is_symlink(devices / "disk0"));
    EXPECT_TRUE(fs::is_symlink(devices / "rdisk0"));
    EXPECT_TRUE(fs::exists(image(volume)));
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("Received invalid 'device-deactivate' message"));
    // Valid requests log "Received 'device-deactivate' message for", which the invalid-message
    // text does not contain. This check therefore shows that no request was accepted.
    EXPECT_THAT(text, Not(HasSubstr("Received 'device-deactivate'")));
    EXPECT_THAT(text, Not(HasSubstr("Detach disk image")));
}

TEST_F(DeviceDaemonTest, DeactivateDetachesButKeepsImagesItDidNotMake) {
    const std::string uuid = UUID::random().uuidString();
    std::string lower = uuid;
    // A lower-case form of the same UUID, which the daemon does not count as its own image name.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Each image breaks one rule for the daemon's own images: wrong directory, other name,
    // subdirectory, or lower-case UUID.
    const fs::path images[] = {
        root / "user.dmg",
        root / "elsewhere" / (uuid + ".dmg"),
        temporary / "notes.dmg",
        temporary / "sub" / (uuid + ".dmg"),
        temporary / (lower + ".dmg"),
    };
    for (const auto& file : images) {
        // Adds the image path to any failure message from this iteration.
        SCOPED_TRACE(file);
        const std::string name = attachDirectly(file);
        deactivate(name);
        EXPECT_FALSE(fs::exists(fs::symlink_status(devices / name)));
        // The device was detached, but the image file stays because the daemon did not make it.
        EXPECT_TRUE(fs::is_regular_file(file));
    }
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("Detach disk image"));
    EXPECT_THAT(text, Not(HasSubstr("Remove disk image")));
}

TEST_F(DeviceDaemonTest, ConcurrentActivationsGetTheirOwnDevices) {
    constexpr int count = 6;
    std::vector<UUID> volumes;
    std::vector<std::future<CVTestSupport::ServiceReply>> replies;
    for (int i = 0; i < count; ++i) {
        volumes.push_back(UUID::random());
        // Each lambda captures its own UUID by value, and launch::async runs each on its own
        // thread so the requests overlap.
        replies.push_back(std::async(std::launch::async, [this, volume = volumes.back()] { return activate(volume); }));
    }
    std::set<std::string> names;
    for (int i = 0; i < count; ++i) {
        const auto reply = replies[i].get();
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(reply->get<bool>("Success"), true);
        const std::string name = *reply->get<std::string>("BSDName");
        names.insert(name);
        const auto& bytes = volumes[i].bytes();
        // Reading through the device link gives the image's stamp, which shows each device belongs
        // to its own volume.
        EXPECT_EQ(readFile(devices / name).substr(0, 16), std::string(bytes.begin(), bytes.end())) << name;
        EXPECT_EQ(fs::read_symlink(devices / name), image(volumes[i]));
    }
    // The set drops duplicates, so six names means no device name was given out twice.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(count));
}

TEST_F(DeviceDaemonTest, ConcurrentActivationsOfOneVolumeMakeOneDevice) {
    const UUID volume = UUID::random();
    auto first = std::async(std::launch::async, [this, volume] { return activate(volume); });
    auto second = std::async(std::launch::async, [this, volume] { return activate(volume); });
    // Both futures are awaited before any check.
    const auto replies = {first.get(), second.get()};
    int succeeded = 0;
    for (const auto& reply : replies) {
        ASSERT_TRUE(reply.has_value());
        // The bool comparison adds 1 for a success and 0 otherwise.
        succeeded += reply->get<bool>("Success") == true;
    }
    // Exactly one of the two requests succeeds, and only disk0 exists afterwards.
    EXPECT_EQ(succeeded, 1);
    EXPECT_TRUE(fs::is_symlink(devices / "disk0"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(devices / "disk1")));
}

TEST_F(DeviceDaemonTest, VersionIsTheBundleVersion) {
    const auto reply = CVTestSupport::requestVersion(CVTestSupport::daemonMachService());
    ASSERT_TRUE(reply.has_value());
    // The version is answered as a 64-bit integer under Version.
    EXPECT_EQ(reply->get<std::int64_t>("Version"), 2);
}

} // namespace
