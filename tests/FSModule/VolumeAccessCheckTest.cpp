// Access checks and volume renaming: FSKit's rights as the ACCESS mask, with and without the
// extended rights, the process's answers as allowed, refused or failed, and the volume's name.

#include "tests/FSModule/VolumeTestSupport.hpp"

#include "Channel/Messages/OperationRecords.hpp"
#include "Platform/Log/LogCapture.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace CVFSModuleTest {
namespace {

using CVChannel::fuse_access_in;
using CVChannel::FUSE_ACCESS;
using CVChannel::FUSE_SETVOLUMENAME;
using CVTestSupport::Bytes;
using FSKit::FSAccessMask;

// One row of the mask table: `requested` is the FSKit right as raw bits, and the expected ACCESS
// mask depends on whether the volume took the extended rights. Each extended value keeps the plain
// bits and adds one extended bit for each right.
struct MaskCase {
    const char* name;
    std::uint64_t requested;
    std::uint32_t mask;         // the extended rights inhibited
    std::uint32_t extendedMask; // the process took the extended rights
};

// gtest prints a case by its name alone in failure messages.
void PrintTo(const MaskCase& testCase, std::ostream* out) { *out << testCase.name; }

// Parameterized over every mask case crossed with a flag that says whether the process offers the
// extended rights.
class AccessMaskTest : public LoadedVolumeTest, public ::testing::WithParamInterface<std::tuple<MaskCase, bool>> {
protected:
    void SetUp() override
    {
        // The init reply has to be set before the base SetUp loads the volume from it. Without the
        // extended flag, the volume keeps the extended rights inhibited.
        if (std::get<1>(GetParam())) {
            tree.setInitReply({7, 19, Volume::extendedAccessFlag});
        }
        LoadedVolumeTest::SetUp();
    }
};

TEST_P(AccessMaskTest, RightsBecomeTheMask)
{
    const auto& [testCase, extended] = GetParam();
    // The volume's inhibited state must match the init reply before any mask is checked.
    ASSERT_EQ(volume->isExtendedAccessInhibited(), !extended);
    // Every right is granted: the process answers without error.
    peer().setHandler(FUSE_ACCESS, [](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::reply(); });
    auto file = lookup(root(), "file");
    auto result = await(host->checkAccess(file, FSAccessMask(testCase.requested)));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    const auto sent = requestsOf(peer(), FUSE_ACCESS);
    ASSERT_EQ(sent.size(), 1u);
    // The request goes to the looked-up file's node, not the root.
    EXPECT_EQ(sent[0].header.nodeid, fileNode);
    ASSERT_EQ(sent[0].body().size(), sizeof(fuse_access_in));
    // Worked example: WriteData (0x4) is sent as 2 on a plain volume and as 2 | 0x400 on an
    // extended one.
    EXPECT_EQ(sent[0].bodyRecord<fuse_access_in>().mask, extended ? testCase.extendedMask : testCase.mask);
    // The padding field of the record must go out zeroed.
    EXPECT_EQ(sent[0].bodyRecord<fuse_access_in>().padding, 0u);
    expectLedgerBalanced();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccessMaskTest,
    ::testing::Combine(::testing::Values(MaskCase{"Nothing", 0, 0, 0}, MaskCase{"ReadData", 0x2, 4, 4 | 0x200},
                                         MaskCase{"WriteData", 0x4, 2, 2 | 0x400}, MaskCase{"Execute", 0x8, 1, 1 | 0x800},
                                         MaskCase{"Delete", 0x10, 2, 2 | 0x1000}, MaskCase{"ReadAttributes", 0x80, 4, 4 | 0x8000},
                                         MaskCase{"WriteSecurity", 0x1000, 2, 2 | 0x100000},
                                         MaskCase{"TakeOwnershipOnlyExtended", 0x2000, 0, 0x200000},
                                         MaskCase{"BitZeroAndHighBitsIgnored", 0x1 | 0x4000 | (std::uint64_t{1} << 40), 0, 0},
                                         MaskCase{"ReadWriteExecute", 0xE, 7, 7 | 0xE00}),
                       ::testing::Bool()),
    [](const auto& info) {
        // Test names join the case name with Extended or Plain, for example ReadDataExtended.
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Extended" : "Plain");
    });

// The process's answer: refusals are a false answer, ENOSYS is FSKit's ENOTSUP, anything else fails.
struct AnswerCase {
    const char* name;
    // The positive errno the process answers with; the handler negates it, and 0 gives a plain
    // success reply.
    std::int32_t error;
    std::optional<bool> allowed; // none: the call fails with `failure`
    int failure;
};

void PrintTo(const AnswerCase& testCase, std::ostream* out) { *out << testCase.name; }

class AccessAnswerTest : public LoadedVolumeTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AccessAnswerTest, TheReplyBecomesTheAnswer)
{
    const auto& testCase = GetParam();
    const auto error = testCase.error;
    peer().setHandler(FUSE_ACCESS, [error](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::error(-error); });
    auto file = lookup(root(), "file");
    auto result = await(host->checkAccess(file, FSAccessMask(0x2)));
    if (testCase.allowed) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, *testCase.allowed);
    } else {
        // A failing case yields no answer, so only the POSIX code is compared. For example, 5000
        // is not a POSIX code and comes out as ENXIO.
        EXPECT_EQ(posixCode(result), testCase.failure);
    }
    expectLedgerBalanced();
}

INSTANTIATE_TEST_SUITE_P(Cases, AccessAnswerTest,
                         ::testing::Values(AnswerCase{"Allowed", 0, true, 0}, AnswerCase{"EACCES", EACCES, false, 0},
                                           AnswerCase{"ETXTBSY", ETXTBSY, false, 0}, AnswerCase{"EROFS", EROFS, false, 0},
                                           AnswerCase{"ENOSYSIsENOTSUP", ENOSYS, std::nullopt, ENOTSUP},
                                           AnswerCase{"EPERMFails", EPERM, std::nullopt, EPERM},
                                           AnswerCase{"ENOENTFails", ENOENT, std::nullopt, ENOENT},
                                           AnswerCase{"NotAPOSIXCodeIsENXIO", 5000, std::nullopt, ENXIO}),
                         [](const auto& info) { return std::string(info.param.name); });

class AccessCheckTest : public LoadedVolumeTest {};

TEST_F(AccessCheckTest, AccessIsCheckedAgainstTheNodesMode)
{
    // Captures log output so that the info line from checkAccess() can be checked.
    os::LogCapture log;
    // The file is made read-only and no FUSE_ACCESS handler is set. Reading data plus attributes
    // is granted and writing data is refused, as that mode allows.
    tree.setMode(fileNode, 0444);
    auto file = lookup(root(), "file");
    auto reading = await(host->checkAccess(file, FSAccessMask(0x2 | 0x80)));
    ASSERT_TRUE(reading.has_value());
    EXPECT_TRUE(*reading);
    auto writing = await(host->checkAccess(file, FSAccessMask(0x4)));
    ASSERT_TRUE(writing.has_value());
    EXPECT_FALSE(*writing);
    EXPECT_TRUE(log.contains(os::LogLevel::info, "fsmodule", "checkAccess() has been called"));
    expectLedgerBalanced();
}

TEST_F(AccessCheckTest, RenamingTheVolumeSendsTheNameToNodeZeroAndTakesIt)
{
    const auto before = volume->name();
    auto result = await(host->setVolumeName(FSKit::FSFileName::initWithString("Renamed")));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, FSKit::FSFileName::initWithString("Renamed"));
    EXPECT_EQ(volume->name(), FSKit::FSFileName::initWithString("Renamed"));
    EXPECT_EQ(tree.volumeName(), "Renamed");
    const auto sent = requestsOf(peer(), FUSE_SETVOLUMENAME);
    ASSERT_EQ(sent.size(), 1u);
    // The rename goes to node zero rather than to any item's node.
    EXPECT_EQ(sent[0].header.nodeid, 0u);
    // The body is the name followed by a terminating NUL byte, eight bytes for "Renamed".
    EXPECT_EQ(Bytes(sent[0].body().begin(), sent[0].body().end()), CVTestSupport::bytesOfText(std::string("Renamed\0", 8)));

    // From here on, the process refuses renames with EPERM.
    peer().setHandler(FUSE_SETVOLUMENAME, [](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::error(-EPERM); });
    EXPECT_EQ(posixCode(await(host->setVolumeName(FSKit::FSFileName::initWithString("Refused")))), EPERM);
    // A refused rename leaves the volume with the name taken by the first rename.
    EXPECT_EQ(volume->name(), FSKit::FSFileName::initWithString("Renamed"));
    EXPECT_NE(before, volume->name());
    expectLedgerBalanced();
}

} // namespace
} // namespace CVFSModuleTest
