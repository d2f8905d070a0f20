// Building a volume: block 0 of the device, INIT and its version and flags, STATFS and the
// statistics FSKit sees, and what a failed construction leaves behind.

#include "tests/FSModule/VolumeTestSupport.hpp"

#include "Channel/Messages/OperationRecords.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace CVFSModuleTest {
namespace {

using CVChannel::fuse_init_in;
using CVChannel::FUSE_INIT;
using CVChannel::FUSE_STATFS;

// One scripted run of readVolumeUUID: the device's block size, the reads it answers, the calls it
// must receive, and the POSIX error construction must end with.
struct BlockZeroCase {
    const char* name;
    std::uint64_t blockSize;
    // Answered in call order; each gives the byte count returned and, as a second value, an errno
    // to fail the call with.
    std::vector<ScriptedDevice::Read> reads;
    // The offset and length of every read the device sees, in order, so missing or extra retries
    // show.
    std::vector<std::pair<off_t, std::size_t>> expectedCalls;
    int expectedError; // 0: the UUID is read
};

// gtest prints parameters through PrintTo; printing only the name keeps failure output and test
// names readable instead of a byte dump.
void PrintTo(const BlockZeroCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class BlockZeroTest : public ::testing::TestWithParam<BlockZeroCase> {};

// Traces the read loop: after a short read the next call starts where the last one ended and asks
// for the rest. For example, 100 bytes of 512 leads to a second call at offset 100 for 412 bytes.
TEST_P(BlockZeroTest, ReadsTheWholeBlockOrFails)
{
    const auto& testCase = GetParam();
    ScriptedDevice device(testCase.blockSize, testCase.reads);
    std::optional<CVFoundation::UUID> uuid;
    int error = 0;
    try {
        uuid = Volume::readVolumeUUID(device);
    } catch (const FSKit::FSError& failure) {
        // A failure without a POSIX code becomes -1, which no case expects, so it cannot pass for
        // success or for a listed errno.
        error = failure.posixCode().value_or(-1);
    }
    EXPECT_EQ(error, testCase.expectedError);
    // The UUID is checked only when the case expects success; a failing case leaves uuid empty.
    if (testCase.expectedError == 0) {
        ASSERT_TRUE(uuid.has_value());
        EXPECT_EQ(uuid->uuidString(), scriptedUUID);
    }
    // Only offset and length of each recorded call are compared, in order.
    std::vector<std::pair<off_t, std::size_t>> calls;
    for (const auto& call : device.calls) {
        calls.emplace_back(call.offset, call.length);
    }
    EXPECT_EQ(calls, testCase.expectedCalls);
}

// ManyShortReads traces the loop: block 64, first read gives 1 byte, then offset 1 asks 63 and
// gets 15, then offset 16 asks 48 and gets all. Block sizes 8 and 0 both ask 16 bytes, so the read
// is never shorter than 16. A zero-byte read ends with EIO instead of being retried, and a device
// errno passes through unchanged, even after a short read.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockZeroTest,
    ::testing::Values(
        BlockZeroCase{"WholeBlockAtOnce", 512, {{512}}, {{0, 512}}, 0},
        BlockZeroCase{"ShortReadIsFollowedByTheRest", 512, {{100}, {412}}, {{0, 512}, {100, 412}}, 0},
        BlockZeroCase{"ManyShortReads", 64, {{1}, {15}, {48}}, {{0, 64}, {1, 63}, {16, 48}}, 0},
        BlockZeroCase{"BlockSizeEightReadsSixteen", 8, {{16}}, {{0, 16}}, 0},
        BlockZeroCase{"BlockSizeZeroReadsSixteen", 0, {{10}, {6}}, {{0, 16}, {10, 6}}, 0},
        BlockZeroCase{"ZeroByteReadFailsWithEIO", 512, {{100}, {0}}, {{0, 512}, {100, 412}}, EIO},
        BlockZeroCase{"EmptyDeviceFailsWithEIO", 512, {{0}}, {{0, 512}}, EIO},
        BlockZeroCase{"ReadErrorPassesOn", 512, {{0, EACCES}}, {{0, 512}}, EACCES},
        BlockZeroCase{"ReadErrorAfterShortRead", 512, {{10}, {0, ENXIO}}, {{0, 512}, {10, 502}}, ENXIO}),
    [](const auto& info) { return std::string(info.param.name); });

// A volume built against the peer double; the tree answers INIT and STATFS.
class ConstructionTest : public ::testing::Test {
protected:
    // The tree must answer the peer before build, because construction waits on its INIT and
    // STATFS replies.
    void SetUp() override { tree.serve(*peered.peer); }

    // The device answers its one read with a whole 512-byte block; blockOn waits for the
    // asynchronous init and lets its exception propagate to the caller.
    std::shared_ptr<Volume> build()
    {
        return Concurrency::blockOn(Volume::init(std::make_shared<ScriptedDevice>(512, std::vector<ScriptedDevice::Read>{{512}}),
                                                 peered.connector()));
    }

    // Hands back the exception construction threw so a test can check its type; a construction
    // that succeeds is recorded as a non-fatal failure.
    std::exception_ptr buildFailure()
    {
        try {
            build();
        } catch (...) {
            return std::current_exception();
        }
        ADD_FAILURE() << "construction succeeded";
        return nullptr;
    }

    MemoryTree tree;
    PeeredChannel peered;
};

// Construction sends exactly two requests, INIT on node 0 and then STATFS on node 1 with an empty
// body.
TEST_F(ConstructionTest, SendsInitWithTheSystemsVersionAndFlagsThenStatfs)
{
    auto volume = build();
    ASSERT_NE(volume, nullptr);
    const auto requests = peered.peer->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header.opcode, FUSE_INIT);
    EXPECT_EQ(requests[0].header.nodeid, 0u);
    // The body size is checked first, so bodyRecord reads a full fuse_init_in.
    ASSERT_EQ(requests[0].body().size(), sizeof(fuse_init_in));
    const auto init = requests[0].bodyRecord<fuse_init_in>();
    EXPECT_EQ(init.major, 7u);
    EXPECT_EQ(init.minor, 19u);
    EXPECT_EQ(init.max_readahead, 0x01000000u);
    EXPECT_EQ(init.flags, 0x67800000u);
    EXPECT_EQ(requests[1].header.opcode, FUSE_STATFS);
    EXPECT_EQ(requests[1].header.nodeid, 1u);
    EXPECT_TRUE(requests[1].body().empty());
    // The volume ID comes from the UUID in block 0 of the scripted device, compared byte for byte.
    EXPECT_EQ(volume->volumeID().uuid(), CVFoundation::UUID::parse(scriptedUUID)->bytes());
    EXPECT_EQ(volume->name().string(), "Corvane Volume");
    EXPECT_NE(volume->channel(), nullptr);
    // The peer records protocol violations it notices; none may have occurred during construction.
    EXPECT_TRUE(peered.peer->violations().empty());
}

// The INIT reply's version and flags, whether construction must accept them, and the three
// capabilities the flags must turn on.
struct InitCase {
    const char* name;
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t flags;
    bool accepted;
    bool caseInsensitive;
    bool renameAllowed;
    bool extendedAccess;
};

void PrintTo(const InitCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class InitTest : public ConstructionTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitTest, VersionDecidesAndFlagsAdjustTheVolume)
{
    const auto& testCase = GetParam();
    tree.setInitReply({testCase.major, testCase.minor, testCase.flags});
    // A refused version must throw exactly unsupportedBinaryInterface for that version, with a
    // message naming it against 7.19.
    if (!testCase.accepted) {
        try {
            build();
            FAIL() << "accepted " << testCase.major << "." << testCase.minor;
        } catch (const Volume::VError& error) {
            EXPECT_EQ(error, Volume::VError::unsupportedBinaryInterface(testCase.major, testCase.minor));
            EXPECT_EQ(std::string(error.what()), "the file-system process speaks FUSE " + std::to_string(testCase.major) +
                                                     "." + std::to_string(testCase.minor) + ", older than 7.19");
        }
        return;
    }
    auto volume = build();
    // The case flag selects insensitiveCasePreserving, otherwise sensitive; the other two flags
    // lift the rename and extended-access inhibitions.
    EXPECT_EQ(volume->supportedVolumeCapabilities().caseFormat,
              testCase.caseInsensitive ? FSKit::FSVolumeCaseFormat::insensitiveCasePreserving : FSKit::FSVolumeCaseFormat::sensitive);
    EXPECT_EQ(volume->isVolumeRenameInhibited(), !testCase.renameAllowed);
    EXPECT_EQ(volume->isExtendedAccessInhibited(), !testCase.extendedAccess);
}

// 8.0 is accepted and 7.18 refused, so the major version decides before the minor. In this table
// 0x20000000 turns on case insensitivity, 0x40000000 rename and 0x00800000 extended access; every
// other bit of 0x1F7FFFFF changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitTest,
    ::testing::Values(InitCase{"Version7_19", 7, 19, 0, true, false, false, false},
                      InitCase{"Version7_31", 7, 31, 0, true, false, false, false},
                      InitCase{"Version8_0", 8, 0, 0, true, false, false, false},
                      InitCase{"Version7_18", 7, 18, 0, false, false, false, false},
                      InitCase{"Version6_99", 6, 99, 0, false, false, false, false},
                      InitCase{"Version0_0", 0, 0, 0, false, false, false, false},
                      InitCase{"AllThreeFlags", 7, 19, 0x20000000 | 0x40000000 | 0x00800000, true, true, true, true},
                      InitCase{"CaseFlagOnly", 7, 19, 0x20000000, true, true, false, false},
                      InitCase{"RenameFlagOnly", 7, 19, 0x40000000, true, false, true, false},
                      InitCase{"ExtendedAccessFlagOnly", 7, 19, 0x00800000, true, false, false, true},
                      InitCase{"OtherFlagsChangeNothing", 7, 19, 0x1F7FFFFF & ~0x00800000u, true, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConstructionTest, ShortInitReplyFailsWithInsufficientData)
{
    // Sixteen bytes are fewer than a whole init reply, so decoding it must fail.
    peered.peer->setHandler(FUSE_INIT, [](const FUSEPeer::ReceivedRequest&) {
        return FUSEPeer::Response::reply(CVTestSupport::Bytes(16));
    });
    const auto failure = buildFailure();
    EXPECT_THROW(std::rethrow_exception(failure), CVChannel::ConsumableError);
}

// STATFS maps frsize to blockSize and bsize to ioSize; counts pass unchanged, with type name
// dorvikfs and subtype 0.
TEST_F(ConstructionTest, StatfsRepliesConvertToStatistics)
{
    CVChannel::fuse_kstatfs statistics{};
    statistics.blocks = 1000;
    statistics.bfree = 300;
    statistics.bavail = 200;
    statistics.files = 50;
    statistics.ffree = 40;
    // bsize and frsize differ so the test shows which field feeds which statistic.
    statistics.bsize = 65536;
    statistics.frsize = 4096;
    tree.setStatistics(statistics);
    auto volume = build();
    const auto result = volume->volumeStatistics();
    EXPECT_EQ(result->fileSystemTypeName(), "dorvikfs");
    EXPECT_EQ(result->fileSystemSubType, 0);
    EXPECT_EQ(result->blockSize, 4096u);
    EXPECT_EQ(result->ioSize, 65536u);
    EXPECT_EQ(result->totalBlocks, 1000u);
    EXPECT_EQ(result->freeBlocks, 300u);
    EXPECT_EQ(result->availableBlocks, 200u);
    EXPECT_EQ(result->totalFiles, 50u);
    EXPECT_EQ(result->freeFiles, 40u);
}

// The longest name the volume takes: the file-system process's own limit when its STATFS gives a
// smaller one, so that tools that ask the limit do not make names the process refuses.
struct NameLengthCase {
    const char* name;
    std::uint32_t namelen; // in the STATFS reply
    // The maximumNameLength the volume must report.
    std::int64_t expected;
};

void PrintTo(const NameLengthCase& testCase, std::ostream* out) { *out << testCase.name; }

class NameLengthTest : public ConstructionTest, public ::testing::WithParamInterface<NameLengthCase> {};

// The limit is the smaller of namelen and 256, with 0 giving 256: 14 stays 14, 1024 becomes 256.
TEST_P(NameLengthTest, IsTheProcesssLimitWhenSmaller)
{
    CVChannel::fuse_kstatfs statistics{};
    statistics.namelen = GetParam().namelen;
    tree.setStatistics(statistics);
    auto volume = build();
    EXPECT_EQ(volume->maximumNameLength(), GetParam().expected);

    // Each refresh decides again.
    statistics.namelen = 0;
    tree.setStatistics(statistics);
    // The refresh sends a new STATFS; its namelen of 0 brings the limit back to 256, so the
    // smaller value from construction is not kept.
    Concurrency::blockOn(volume->updateVolumeStatistics());
    EXPECT_EQ(volume->maximumNameLength(), 256);
}

INSTANTIATE_TEST_SUITE_P(Cases, NameLengthTest,
                         ::testing::Values(NameLengthCase{"Smaller255", 255, 255}, NameLengthCase{"Smaller14", 14, 14},
                                           NameLengthCase{"Equal256", 256, 256}, NameLengthCase{"Larger1024", 1024, 256},
                                           NameLengthCase{"ZeroSaysNothing", 0, 256}),
                         [](const auto& info) { return std::string(info.param.name); });

// Built directly from a device and a UUID, with no init and so no channel.
TEST(VolumeStatisticsTest, BeforeTheFirstStatfsAVolumeReportsATebibyteWithNothingFree)
{
    auto volume = std::make_shared<Volume>(std::make_shared<ScriptedDevice>(512, std::vector<ScriptedDevice::Read>{}),
                                           *CVFoundation::UUID::parse(scriptedUUID));
    const auto result = volume->volumeStatistics();
    EXPECT_EQ(result->fileSystemTypeName(), "dorvikfs");
    EXPECT_EQ(result->blockSize, 4096u);
    EXPECT_EQ(result->ioSize, 1048576u);
    // 268435456 blocks of 4096 bytes is 2^40 bytes, a tebibyte.
    EXPECT_EQ(result->totalBlocks, 268435456u);
    EXPECT_EQ(result->freeBlocks, 0u);
    EXPECT_EQ(result->availableBlocks, 0u);
    // All bits set in the file count.
    EXPECT_EQ(result->totalFiles, ~std::uint64_t{0});
    EXPECT_EQ(result->freeFiles, 0u);
    // The refresh it started fails without a channel; the answer stays the cached one.
    Concurrency::waitForIdle();
    // Compares the pointers: the very same statistics object comes back after the failed refresh.
    EXPECT_EQ(volume->volumeStatistics(), result);
}

// A construction that fails after the channel exists closes it: the file-system process sees the
// end of the stream, so no descriptor of the socket is left open in this process.
struct FailedStartCase {
    const char* name;
    // The one opcode whose handler answers -EIO; the other is served by the tree.
    std::uint32_t failingOpcode;
};

void PrintTo(const FailedStartCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class FailedStartTest : public ConstructionTest, public ::testing::WithParamInterface<FailedStartCase> {};

// Whether INIT or STATFS fails, construction throws a system_error carrying EIO in the generic
// category, and the peer must stop.
TEST_P(FailedStartTest, ClosesTheChannel)
{
    peered.peer->setHandler(GetParam().failingOpcode, [](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::error(-EIO); });
    const auto failure = buildFailure();
    try {
        // An exception of any other type escapes the catch and gtest reports the test as failed.
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::error_code(EIO, std::generic_category()));
    }
    EXPECT_TRUE(peered.peer->waitUntilStopped());
    EXPECT_TRUE(peered.peer->violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedStartTest,
                         ::testing::Values(FailedStartCase{"Init", FUSE_INIT}, FailedStartCase{"Statfs", FUSE_STATFS}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConstructionTest, UnsupportedVersionClosesTheChannel)
{
    // A refused version also closes the channel, although INIT itself was answered normally.
    tree.setInitReply({7, 18, 0});
    EXPECT_NE(buildFailure(), nullptr);
    EXPECT_TRUE(peered.peer->waitUntilStopped());
}

} // namespace
} // namespace CVFSModuleTest
