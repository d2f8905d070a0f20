/*
 * Checks FSBlockDeviceResource against a temporary image file reached through a symbolic link: its
 * name and block size, reads at offsets inside and beyond the 1000-byte image, refused arguments,
 * and how open and read failures reach the caller as FSError POSIX codes. The fixture builds a
 * fresh directory for each test, and expectPOSIXError turns a thrown FSError into a checked code.
 */
#include "Platform/FSKit/FSError.hpp"
#include "Platform/FSKit/FSResource.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace FSKit;

namespace {

// An image file of 1000 bytes (byte i holds i % 251) and a device link "disk7" to it, as the
// disk-image tool makes them.
class BlockDevice : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "fskit-device-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory = pattern;
        image = directory / "image.dmg";
        link = directory / "disk7";
        std::ofstream out(image, std::ios::binary);
        // Byte i holds i % 251, so consecutive bytes differ and a read from the wrong offset shows
        // up as a mismatch.
        for (int i = 0; i < size; ++i) out.put(static_cast<char>(i % 251));
        out.close();
        std::filesystem::create_symlink(image, link);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    // Recomputes what the image holds at any offset, so no copy of the file is kept.
    static std::byte expected(std::size_t offset) { return static_cast<std::byte>(offset % 251); }

    static constexpr int size = 1000;
    std::filesystem::path directory, image, link;
};

TEST_F(BlockDevice, NamesTheDeviceByItsLinkAndReportsItsBlockSize)
{
    FSBlockDeviceResource device(link.string(), 4096);
    // The name is the link's last component, not the image's name; with no block size given, 512
    // is reported.
    EXPECT_EQ(device.BSDName(), "disk7");
    EXPECT_EQ(device.physicalBlockSize(), 4096u);
    EXPECT_EQ(FSBlockDeviceResource(link.string()).physicalBlockSize(), 512u);
}

struct ReadCase {
    std::string name;
    off_t offset;
    std::size_t length;
    std::size_t bufferSize;
    std::size_t expectedCount;
    friend void PrintTo(const ReadCase& testCase, std::ostream* out) { *out << testCase.name; }
};

class BlockDeviceRead : public BlockDevice, public testing::WithParamInterface<ReadCase> {};

TEST_P(BlockDeviceRead, ReadsTheBytesAtTheOffsetThroughTheLink)
{
    FSBlockDeviceResource device(link.string());
    const auto& c = GetParam();
    // 0xEE fills the buffer so that any byte the read writes beyond its returned count is caught
    // by the second loop.
    std::vector<std::byte> buffer(c.bufferSize, std::byte{0xEE});

    EXPECT_EQ(device.read(buffer, c.offset, c.length), c.expectedCount);
    for (std::size_t i = 0; i < c.expectedCount; ++i) {
        ASSERT_EQ(buffer[i], expected(static_cast<std::size_t>(c.offset) + i)) << "byte " << i;
    }
    for (std::size_t i = c.expectedCount; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], std::byte{0xEE}) << "byte " << i << " beyond the read was written";
    }
}

// For example, shortAtTheEnd asks for 900 + 512 bytes of a 1000-byte image and gets 100, while
// endsExactlyAtTheEnd (488 + 512 = 1000) gets all 512. partOfTheBuffer must leave 48 of its 64
// bytes untouched, and reads at or past the end, or of length 0, return 0.
INSTANTIATE_TEST_SUITE_P(
    Reads, BlockDeviceRead,
    testing::Values(ReadCase{"firstBlock", 0, 512, 512, 512},
                    ReadCase{"atAnOffset", 100, 412, 512, 412},
                    ReadCase{"partOfTheBuffer", 16, 16, 64, 16},
                    ReadCase{"shortAtTheEnd", 900, 512, 512, 100},
                    ReadCase{"endsExactlyAtTheEnd", 488, 512, 512, 512},
                    ReadCase{"atTheEnd", 1000, 16, 16, 0},
                    ReadCase{"pastTheEnd", 5000, 16, 16, 0},
                    ReadCase{"nothingAsked", 0, 0, 16, 0}),
    [](const auto& info) { return info.param.name; });

// Only FSError is caught: any other exception escapes to gtest and fails the test, and no
// exception at all is a failure too.
void expectPOSIXError(int code, const std::function<void()>& action)
{
    try {
        action();
        ADD_FAILURE() << "no error; expected " << code;
    } catch (const FSError& error) {
        EXPECT_EQ(error.posixCode(), std::optional<int>(code)) << error.what();
    }
}

TEST_F(BlockDevice, RefusesANegativeOffsetOrALengthBeyondTheBuffer)
{
    FSBlockDeviceResource device(link.string());
    std::vector<std::byte> buffer(16);
    expectPOSIXError(EINVAL, [&] { device.read(buffer, -1, 16); });
    // A length of 17 is one byte more than the 16-byte buffer holds.
    expectPOSIXError(EINVAL, [&] { device.read(buffer, 0, 17); });
}

TEST_F(BlockDevice, AMissingDeviceFailsWithTheOpenError)
{
    std::filesystem::remove(image); // the link dangles now
    // The constructor opens the device, so the dangling link fails at construction, not at the
    // first read.
    expectPOSIXError(ENOENT, [&] { FSBlockDeviceResource device(link.string()); });
}

TEST_F(BlockDevice, AReadThatFailsThrowsItsError)
{
    // A node that opens but cannot be read as a device: a directory.
    const auto folderLink = directory / "disk8";
    // A directory opens read-only without error, but reading it fails with EISDIR.
    std::filesystem::create_directory_symlink(directory, folderLink);
    FSBlockDeviceResource device(folderLink.string());
    std::vector<std::byte> buffer(16);
    expectPOSIXError(EISDIR, [&] { device.read(buffer, 0, 16); });
}

} // namespace
