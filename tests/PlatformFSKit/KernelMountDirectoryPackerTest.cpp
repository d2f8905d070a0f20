#include "Platform/FSKit/Host/KernelMountDirectoryPacker.hpp"
#include "Platform/FSKit/Host/KernelMountReadBuffers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace FSKit;

// The names in a listing of the kernel's format: {ino, off, namelen, type, name} records, each
// padded to 8 bytes.
std::vector<std::string> namesIn(const char* data, std::size_t size)
{
    constexpr std::size_t head = 24;
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at + head <= size) {
        std::uint32_t length = 0;
        std::memcpy(&length, data + at + 16, sizeof length);
        if (at + head + length > size) {
            ADD_FAILURE() << "an entry runs past the listing";
            break;
        }
        names.emplace_back(data + at + head, length);
        at += (head + length + 7) / 8 * 8;
    }
    EXPECT_EQ(at, size) << "bytes after the last entry";
    return names;
}

// The offsets at which the listing goes on after each entry, in order.
std::vector<std::int64_t> offsetsIn(const char* data, std::size_t size)
{
    constexpr std::size_t head = 24;
    std::vector<std::int64_t> offsets;
    for (std::size_t at = 0; at + head <= size;) {
        std::int64_t offset = 0;
        std::uint32_t length = 0;
        std::memcpy(&offset, data + at + 8, sizeof offset);
        std::memcpy(&length, data + at + 16, sizeof length);
        offsets.push_back(offset);
        at += (head + length + 7) / 8 * 8;
    }
    return offsets;
}

bool pack(KernelMountDirectoryPacker& packer, const std::string& name, FSDirectoryCookie next)
{
    return packer.packEntry(FSFileName::initWithString(name), FSItemType::file, 100 + next, next, nullptr);
}

// Buffers go back to the pool after each listing: a listing in a buffer that held a longer one
// shows its own entries only.
TEST(KernelMountDirectoryPacker, AReusedBufferListsOnlyItsOwnEntries)
{
    KernelMountReadBuffers buffers;
    const char* earlier = nullptr;
    {
        KernelMountDirectoryPacker packer(nullptr, 4096, buffers.take(4096));
        for (FSDirectoryCookie i = 1; i <= 20; ++i) ASSERT_TRUE(pack(packer, std::string(100, 'x') + std::to_string(i), i));
        earlier = packer.data();
        buffers.give(packer.buffer());
    }
    KernelMountDirectoryPacker packer(nullptr, 4096, buffers.take(4096));
    ASSERT_EQ(packer.data(), earlier) << "the buffer was not reused";
    ASSERT_TRUE(pack(packer, "one", 1));
    EXPECT_EQ(namesIn(packer.data(), packer.size()), std::vector<std::string>{"one"});
}

// Kept buffers are larger than the kernel's readdir buffer: the listing stays within what the
// kernel asked for.
TEST(KernelMountDirectoryPacker, TheKernelsRoomBoundsTheListingInALargerBuffer)
{
    KernelMountReadBuffers buffers;
    auto buffer = buffers.take(100);
    ASSERT_GT(buffer->length(), 100u);
    KernelMountDirectoryPacker packer(nullptr, 100, buffer);
    const std::string name(20, 'n'); // 48 bytes an entry
    EXPECT_TRUE(pack(packer, name + "1", 1));
    EXPECT_TRUE(pack(packer, name + "2", 2));
    EXPECT_FALSE(pack(packer, name + "3", 3));
    EXPECT_LE(packer.size(), 100u);
    EXPECT_EQ(namesIn(packer.data(), packer.size()), (std::vector<std::string>{name + "1", name + "2"}));
    EXPECT_EQ(packer.endOffset(), std::nullopt) << "a refused entry: the directory goes on";
}

// A listing that took every entry offered holds the directory's end: the offset of its last entry.
TEST(KernelMountDirectoryPacker, AListingThatTookEveryEntryEndsAtItsLastOffset)
{
    KernelMountReadBuffers buffers;
    KernelMountDirectoryPacker empty(nullptr, 4096, buffers.take(4096));
    EXPECT_EQ(empty.endOffset(), std::nullopt) << "no entry: nothing to go on from";
    KernelMountDirectoryPacker packer(nullptr, 4096, buffers.take(4096));
    ASSERT_TRUE(pack(packer, "one", 7));
    ASSERT_TRUE(pack(packer, "two", 9));
    EXPECT_EQ(packer.endOffset(), 9u);
}

// Names the kernel cannot show: it takes names as C strings and refuses a whole listing in which
// one name holds a '/'. Left out, such an entry is passed over: the entry before it leads past it.
struct UnshowableCase {
    const char* name;
    std::string entry;
    friend void PrintTo(const UnshowableCase& testCase, std::ostream* out) { *out << testCase.name; }
};

class UnshowableNameTest : public testing::TestWithParam<UnshowableCase> {};

TEST_P(UnshowableNameTest, IsLeftOutAndTheListingGoesOn)
{
    KernelMountReadBuffers buffers;
    KernelMountDirectoryPacker packer(nullptr, 4096, buffers.take(4096));
    EXPECT_TRUE(pack(packer, GetParam().entry, 1)) << "taken, so the enumeration goes on";
    ASSERT_TRUE(pack(packer, "before", 2));
    EXPECT_TRUE(pack(packer, GetParam().entry, 3));
    ASSERT_TRUE(pack(packer, "after", 4));
    EXPECT_TRUE(pack(packer, GetParam().entry, 5));
    EXPECT_EQ(namesIn(packer.data(), packer.size()), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(offsetsIn(packer.data(), packer.size()), (std::vector<std::int64_t>{3, 5}));
    EXPECT_EQ(packer.endOffset(), 5u) << "past the entry left out at the end";
}

INSTANTIATE_TEST_SUITE_P(, UnshowableNameTest,
                         testing::Values(UnshowableCase{"Slash", "a/b"}, UnshowableCase{"LeadingSlash", "/etc"},
                                         UnshowableCase{"OnlySlash", "/"}, UnshowableCase{"Nul", std::string("a\0b", 3)},
                                         UnshowableCase{"Empty", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
