// The in-memory file-system double on its own: requests whose offsets or sizes no file could reach
// are refused with an error reply, and the file stays as it was.

#include "tests/FSModule/VolumeTestSupport.hpp"

#include "Channel/Messages/OperationRecords.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <ostream>

namespace CVFSModuleTest {
namespace {

using CVTestSupport::Bytes;

// Largest 64-bit value: any nonzero length added to it as an offset wraps past zero.
constexpr std::uint64_t farthest = std::numeric_limits<std::uint64_t>::max();

struct HugeRequestCase {
    const char* name;
    std::uint32_t opcode; // FUSE_WRITE or FUSE_SETATTR
    std::uint64_t at;     // the write's offset, or the size SETATTR asks for
};

std::ostream& operator<<(std::ostream& stream, const HugeRequestCase& testCase) { return stream << testCase.name; }

class MemoryTreeHugeRequestTest : public ::testing::TestWithParam<HugeRequestCase> {
protected:
    MemoryTree tree;
    // Each case gets a fresh tree holding one 5-byte file, "hello", added under node 1.
    const std::uint64_t file = tree.add(1, "file", MemoryTree::Kind::file, "hello");
};

TEST_P(MemoryTreeHugeRequestTest, IsRefusedAsTooLargeAndChangesNothing)
{
    // Opens with flags 2 to obtain a handle for the write cases; the reply must be exactly one
    // fuse_open_out.
    const auto opened = tree.answer(synthetic(CVChannel::FUSE_OPEN, file, CVTestSupport::bytesOf(CVChannel::fuse_open_in{2, 0})));
    ASSERT_EQ(opened.headerError, 0);
    ASSERT_TRUE(opened.payload);
    CVChannel::fuse_open_out open{};
    ASSERT_EQ(opened.payload->size(), sizeof(open));
    std::memcpy(&open, opened.payload->data(), sizeof(open));

    Bytes body;
    if (GetParam().opcode == CVChannel::FUSE_WRITE) {
        // A 2-byte write at the case's offset on the opened handle, followed by the data "xy".
        body = CVTestSupport::bytesOf(CVChannel::fuse_write_in{open.fh, GetParam().at, 2, 0, 0, 0, 0});
        const Bytes data = CVTestSupport::bytesOfText("xy");
        body.insert(body.end(), data.begin(), data.end());
    } else {
        CVChannel::fuse_setattr_in in{};
        in.valid = 1u << 3; // size
        in.size = GetParam().at;
        body = CVTestSupport::bytesOf(in);
    }
    const auto reply = tree.answer(synthetic(GetParam().opcode, file, body));
    // Every case, the wrapping one included, must be refused with -EFBIG and leave the content at
    // "hello".
    EXPECT_EQ(reply.headerError, -EFBIG);
    EXPECT_EQ(tree.content(file), "hello");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, MemoryTreeHugeRequestTest,
    ::testing::Values(HugeRequestCase{"WriteWhoseEndWrapsAround", CVChannel::FUSE_WRITE, farthest},
                      HugeRequestCase{"WriteFarBeyondAnyFile", CVChannel::FUSE_WRITE, std::uint64_t{1} << 62},
                      HugeRequestCase{"WriteAtTheLargestOffset", CVChannel::FUSE_WRITE, farthest >> 1},
                      HugeRequestCase{"TruncationToTheLargestSize", CVChannel::FUSE_SETATTR, farthest},
                      HugeRequestCase{"TruncationFarBeyondAnyFile", CVChannel::FUSE_SETATTR, std::uint64_t{1} << 62}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace CVFSModuleTest
