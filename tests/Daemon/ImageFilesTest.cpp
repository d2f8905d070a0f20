// Which device names the daemon passes on and which image files it may remove.

#include "Daemon/ImageFiles.hpp"
#include "tests/system/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(ImageFilesTest, OnlyPlainDeviceNamesAreAccepted) {
    // Accepted names are "disk" plus digits, optionally followed by "s" and digits. The last case
    // has a NUL and "x" after "disk4" and is built with length 7, so a check that stopped at the
    // NUL would wrongly accept it.
    const struct {
        std::string name;
        bool plain;
    } cases[] = {
        {"disk0", true}, {"disk4", true}, {"disk12s3", true}, {"disk4s1", true},
        {"disk", false}, {"disks1", false}, {"disk4s", false}, {"disk4s1s2", false}, {"rdisk4", false},
        {"-disk4", false}, {"-rf", false}, {"disk4 ", false}, {" disk4", false}, {"disk4/..", false},
        {"../disk4", false}, {"/dev/disk4", false}, {"disk-4", false}, {"disk+4", false}, {"DISK4", false},
        {"", false}, {std::string("disk4\0x", 7), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CVDaemon::isPlainDeviceName(c.name), c.plain) << '"' << c.name << '"';
    }
}

TEST(ImageFilesTest, ImagesAreNamedByTheUpperCaseUUIDInTheTemporaryDirectory) {
    // The UUID is parsed from lower-case text, but the file name must use upper case.
    const auto uuid = *CVFoundation::UUID::parse("0011aabb-ccdd-eeff-0011-223344556677");
    EXPECT_EQ(CVDaemon::imageURL(uuid),
              std::filesystem::temp_directory_path() / "0011AABB-CCDD-EEFF-0011-223344556677.dmg");
}

TEST(ImageFilesTest, OnlyImagesOfTheDaemonCountAsItsOwn) {
    CVTestProcess::TemporaryDirectory temporary;
    CVTestProcess::TemporaryDirectory elsewhere;
    // Points the daemon's temporary directory at this test's directory for the cases below. It is
    // unset again at the end.
    ASSERT_EQ(::setenv("TMPDIR", temporary.path().c_str(), 1), 0);
    const std::string name = "0011AABB-CCDD-EEFF-0011-223344556677.dmg";
    const struct {
        std::filesystem::path image;
        bool own;
    } cases[] = {
        {temporary / name, true},
        {temporary.path() / "." / name, true},
        {temporary / "0011aabb-ccdd-eeff-0011-223344556677.dmg", false},
        {temporary / "0011AABB-CCDD-EEFF-0011-223344556677.img", false},
        {temporary / "0011AABB-CCDD-EEFF-0011-2233445566.dmg", false},
        {temporary / "notes.dmg", false},
        {temporary / ".dmg", false},
        {temporary / "sub" / name, false},
        {elsewhere / name, false},
        {std::filesystem::path("relative") / name, false},
    };
    // The remaining cases are rejected for the wrong case, extension, length or directory, or for
    // being relative.
    for (const auto& c : cases) {
        EXPECT_EQ(CVDaemon::isDaemonImage(c.image), c.own) << c.image;
    }
    ::unsetenv("TMPDIR");
}

} // namespace
