// Loading a volume end to end: this test process is the file-system module (signed as it), with
// broker-service and the file-system process double as real processes, each test with a trust
// store and service directory of its own. FSKit is played by the in-process host.

#include "tests/FSModule/VolumeTestSupport.hpp"

#include "Common/BuildConfig.hpp"
#include "FSModule/FileSystem/FileSystem.hpp"
#include "FSModule/Service.hpp"
#include "Platform/Log/LogCapture.hpp"
#include "tests/support/ServiceClient.hpp"
#include "tests/system/ChildProcess.hpp"
#include "tests/system/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace CVFSModuleTest {
namespace {

using CVFSModule::FileSystem;

const std::string product(CVCommon::productIdentifier);
const std::string team(CVCommon::teamIdentifier);

class VolumeLoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("CV_XPC_SERVICE_DIR", (directory / "services").c_str(), 1);
        ::setenv("CV_TRUST_STORE", (directory / "code-identities").c_str(), 1);
        ::setenv("CV_LOG_PRIVATE", "1", 1);
        sign(std::filesystem::read_symlink("/proc/self/exe").string(), product + ".app.fsmodule.dorvikfs");
        // Its log is a few lines per request, well within the pipe it writes to, and the child
        // is ended with the test.
        broker.emplace(CV_BROKER_SERVICE_PATH, std::vector<std::string>{});
        ASSERT_TRUE(CVTestSupport::waitForService(CVFSModule::Service::broker.machService()));
        // The device: the volume UUID in its first 16 bytes, a block of 512.
        std::ofstream device(devicePath, std::ios::binary);
        device.write(reinterpret_cast<const char*>(volume.bytes().data()), 16);
        device.write(std::string(496, '\0').data(), 496);
    }

    void TearDown() override { host.reset(); }

    void sign(const std::string& program, const std::string& identifier)
    {
        const auto outcome = CVTestProcess::runProgram(
            CV_CODESIGN_PATH, {"--store", (directory / "code-identities").string(), "--team", team, "--identifier", identifier, program});
        ASSERT_EQ(outcome.status, 0) << outcome.errorOutput;
    }

    std::shared_ptr<FSKit::FSBlockDeviceResource> device()
    {
        return std::make_shared<FSKit::FSBlockDeviceResource>(devicePath.string(), 512);
    }

    template <class T>
    FSKit::FSResult<T> await(const FSKit::HostReply<T>& reply)
    {
        return Concurrency::blockOn(reply.value());
    }

    CVTestProcess::TemporaryDirectory directory;
    std::filesystem::path devicePath = directory / "disk9";
    CVFoundation::UUID volume = CVFoundation::UUID::random();
    std::optional<CVTestProcess::ChildProcess> broker;
    os::LogCapture log;
    std::optional<FSKit::InProcessHost> host{std::in_place, std::static_pointer_cast<FSKit::FSUnaryFileSystem>(FileSystem::shared()),
                                             failOnHostMessages()};
};

TEST_F(VolumeLoadTest, TheDoubleTakesTheVolumeAndServesItUntilDeactivation)
{
    sign(CV_FILESYSTEM_PROCESS_PATH, product + ".app");
    FakeService daemon(CVFSModule::Service::daemon.machService(), [](const XPCDictionary&, XPCDictionary&) {});

    const auto probe = await(host->probe(device()));
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->result, FSKit::FSProbeResult::Result::usable);
    EXPECT_EQ(probe->name, "Corvane Volume");
    EXPECT_EQ(probe->containerID, FileSystem::containerIdentifier());

    const auto load = host->load(device());
    CVTestProcess::ChildProcess fileSystemProcess(CV_FILESYSTEM_PROCESS_PATH,
                                                  {"--init-flags", "0x40000000", "--option", "-o", "--option", "ro", volume.uuidString()});
    const auto loaded = await(load);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().what();
    EXPECT_EQ(FileSystem::shared()->containerStatus(), FSKit::FSContainerStatus::ready);
    EXPECT_EQ((*loaded)->volumeID().uuid(), volume.bytes());
    EXPECT_TRUE(log.contains(os::LogLevel::info, "fsmodule", "Create volume with identifier " + volume.uuidString()));
    EXPECT_TRUE(log.contains(os::LogLevel::info, "fsmodule", "Advertising volume " + volume.uuidString()));
    EXPECT_TRUE(log.waitFor([](const os::LogRecord& record) { return record.message.starts_with("Mount options: ") && record.message.find("ro") != std::string::npos; }));

    // INIT's rename flag and the double's STATFS reached the volume.
    auto* loadedVolume = dynamic_cast<Volume*>(loaded->get());
    ASSERT_NE(loadedVolume, nullptr);
    EXPECT_FALSE(loadedVolume->isVolumeRenameInhibited());
    const auto statistics = host->statistics();
    EXPECT_EQ(statistics->totalBlocks, std::uint64_t{1} << 20);
    EXPECT_EQ(statistics->freeBlocks, std::uint64_t{1} << 19);
    EXPECT_EQ(statistics->availableBlocks, std::uint64_t{1} << 18);
    EXPECT_EQ(statistics->blockSize, 4096u);
    EXPECT_EQ(statistics->ioSize, 65536u);

    // The tree is there: a lookup, its attributes, a link, and the reclaim of what was looked up.
    const auto root = await(host->activate());
    ASSERT_TRUE(root.has_value());
    const auto file = await(host->lookup(*root, FSKit::FSFileName::initWithString("file")));
    ASSERT_TRUE(file.has_value());
    const auto attributes = await(host->getAttributes(file->item));
    ASSERT_TRUE(attributes.has_value());
    EXPECT_EQ((*attributes)->size(), 5u);
    EXPECT_EQ((*attributes)->type(), FSKit::FSItemType::file);
    const auto link = await(host->lookup(*root, FSKit::FSFileName::initWithString("link")));
    ASSERT_TRUE(link.has_value());
    const auto target = await(host->readSymbolicLink(link->item));
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->string(), "file");
    EXPECT_EQ(posixCode(await(host->lookup(*root, FSKit::FSFileName::initWithString("absent")))), ENOENT);
    const auto reclaimed = Concurrency::blockOn(host->reclaim(file->item));
    ASSERT_TRUE(reclaimed.has_value());
    EXPECT_TRUE(reclaimed->has_value());

    EXPECT_TRUE(await(host->deactivate()).has_value());
    const auto messages = daemon.waitForMessages(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].get<std::string>("BSDName"), "disk9");
    EXPECT_TRUE(await(host->unload(device())).has_value());

    // The double saw the end of its channel and spoke the protocol throughout.
    const auto outcome = fileSystemProcess.wait();
    EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.errorOutput;
    EXPECT_EQ(outcome.output, "discovered\nchannel\nserved\n");
}

// A double the endpoint does not admit: the broker pairs it (it may ask for volumes), but its
// setup request never reaches the volume's handler, and the load goes on waiting: nothing limits
// that wait, and nothing else can end it, so the test ends with it pending.
TEST_F(VolumeLoadTest, ADoubleSignedAsAnotherProgramIsRefusedAndTheLoadWaits)
{
    sign(CV_FILESYSTEM_PROCESS_PATH, product + ".app.xpcservice.installer");
    const auto load = host->load(device());
    CVTestProcess::ChildProcess fileSystemProcess(CV_FILESYSTEM_PROCESS_PATH, {volume.uuidString()});
    const auto outcome = fileSystemProcess.wait();
    EXPECT_EQ(outcome.status, 4) << outcome.output << outcome.errorOutput;
    EXPECT_EQ(outcome.output, "discovered\nno channel\n");
    EXPECT_TRUE(log.waitFor([&](const os::LogRecord& record) { return record.message == "Volume " + volume.uuidString() + " has been discovered"; }));
    Concurrency::waitForIdle();
    EXPECT_FALSE(load.hasArrived());
    for (const auto& record : log.records()) {
        EXPECT_FALSE(record.message.starts_with("Mount options")) << "the refused request reached the handler";
        EXPECT_NE(record.message, "Creating channel");
    }
}

// A double in no trust store is refused by the broker itself: it never learns the endpoint, and
// the advertisement fails when its time runs out (the broker's 10 seconds or the volume's own,
// whichever ends first).
TEST_F(VolumeLoadTest, AnUnsignedDoubleNeverReachesTheVolumeAndTheLoadFails)
{
    const auto load = host->load(device());
    CVTestProcess::ChildProcess fileSystemProcess(CV_FILESYSTEM_PROCESS_PATH, {volume.uuidString()});
    const auto outcome = fileSystemProcess.wait();
    EXPECT_EQ(outcome.status, 3) << outcome.output << outcome.errorOutput;
    const auto loaded = await(load);
    EXPECT_FALSE(loaded.has_value());
    for (const auto& record : log.records()) {
        EXPECT_FALSE(record.message.starts_with("Mount options"));
    }
}

TEST_F(VolumeLoadTest, ProbeAndLoadRefuseResourcesThatAreNoBlockDevice)
{
    struct OtherResource : FSKit::FSResource {};
    const auto resource = std::make_shared<OtherResource>();
    const auto probe = await(host->probe(resource));
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().code().category(), FSKit::bridgedErrorCategory());
    EXPECT_TRUE(std::string(probe.error().what()).starts_with("unsupported resource"));
    const auto load = await(host->load(resource));
    ASSERT_FALSE(load.has_value());
    EXPECT_EQ(load.error().code().category(), FSKit::bridgedErrorCategory());
    EXPECT_TRUE(std::string(load.error().what()).starts_with("unsupported resource"));
    EXPECT_TRUE(await(host->unload(resource)).has_value());
}

} // namespace
} // namespace CVFSModuleTest
