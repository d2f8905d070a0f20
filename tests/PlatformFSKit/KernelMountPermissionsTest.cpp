// What the kernel-mount host decides about users and permissions on its own: the mount options
// that open the mount to every user with the kernel checking permissions, the owner and group a
// new item is asked for, and the kernel's answer to an access check.

#include "Platform/FSKit/Host/KernelMountAccess.hpp"
#include "Platform/FSKit/Host/KernelMountAttributes.hpp"
#include "Platform/FSKit/Host/KernelMountOptions.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <sstream>
#include <string>

namespace {

using namespace FSKit;

// One row of mount-option cases: the calling user, the text of a configuration file, the mount
// source, and the option string expected back.
struct OptionsCase {
    const char* name;
    uid_t user;
    const char* configuration;
    const char* source;
    const char* expected;
    // Prints only the case name in gtest failure output.
    friend void PrintTo(const OptionsCase& c, std::ostream* out) { *out << c.name; }
};

class KernelMountOptionsTest : public testing::TestWithParam<OptionsCase> {};

TEST_P(KernelMountOptionsTest, AlwaysLetTheKernelCheckAndOpenToOthersWhereAllowed)
{
    // The configuration is handed over as a stream, so each case supplies its file text inline.
    std::istringstream configuration(GetParam().configuration);
    EXPECT_EQ(kernelMountOptions(GetParam().source, GetParam().user, configuration), GetParam().expected);
}

// default_permissions always comes first. The superuser always gets allow_other. Any other user
// gets it only when some line, once trimmed of surrounding blanks, is exactly user_allow_other, so
// a commented-out line or a longer word does not count. An empty source is named fskit.
INSTANTIATE_TEST_SUITE_P(
    Users, KernelMountOptionsTest,
    testing::Values(
        OptionsCase{"SuperuserWithoutConfiguration", 0, "", "/dev/disk3", "default_permissions,allow_other,fsname=/dev/disk3"},
        OptionsCase{"UserWithoutConfiguration", 1000, "", "/dev/disk3", "default_permissions,fsname=/dev/disk3"},
        OptionsCase{"UserAllowedByConfiguration", 1000, "# comment\nmount_max = 1000\n  user_allow_other \n", "d",
                    "default_permissions,allow_other,fsname=d"},
        OptionsCase{"CommentedOutIsNotAllowed", 1000, "#user_allow_other\n", "d", "default_permissions,fsname=d"},
        OptionsCase{"AnotherWordIsNotAllowed", 1000, "user_allow_others\n", "d", "default_permissions,fsname=d"},
        OptionsCase{"NoSourceNamesTheHost", 0, "", "", "default_permissions,allow_other,fsname=fskit"}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of new-item cases: the mode the kernel asks for, the parent directory's last-shown mode,
// and the mode and group expected back.
struct NewItemCase {
    const char* name;
    mode_t mode;          // as the kernel asks, file-type bits included
    mode_t directoryMode; // as the kernel was shown it
    mode_t expectedMode;
    gid_t expectedGroup;
    friend void PrintTo(const NewItemCase& c, std::ostream* out) { *out << c.name; }
};

class NewItemAttributesTest : public testing::TestWithParam<NewItemCase> {};

TEST_P(NewItemAttributesTest, TheCallerOwnsTheItemWithTheGroupOfASetGroupIDDirectory)
{
    const auto& c = GetParam();
    // The caller is uid 1000 with gid 100, and the directory's group is 4242.
    const auto request = newItemAttributes(c.mode, 1000, 100, c.directoryMode, 4242);
    // All three attributes must be marked valid in the request.
    EXPECT_TRUE(request->isValid(FSItemAttribute::uid));
    EXPECT_TRUE(request->isValid(FSItemAttribute::gid));
    EXPECT_TRUE(request->isValid(FSItemAttribute::mode));
    EXPECT_EQ(request->uid(), 1000u);
    EXPECT_EQ(request->gid(), c.expectedGroup);
    EXPECT_EQ(request->mode(), c.expectedMode);
}

// File-type bits are stripped from the requested mode. A directory with the setgid bit (02000)
// gives its group 4242 instead of the caller's 100. A new directory inside such a directory also
// gains 02000, so 0750 becomes 02750, but files and links do not. Setuid and sticky bits pass as
// asked. A directory mode of 0, never shown, has no setgid bit, so the caller's group is used.
INSTANTIATE_TEST_SUITE_P(
    Items, NewItemAttributesTest,
    testing::Values(NewItemCase{"FileInAPlainDirectory", S_IFREG | 0640, S_IFDIR | 0777, 0640, 100},
                    NewItemCase{"DirectoryInAPlainDirectory", S_IFDIR | 0750, S_IFDIR | 0777, 0750, 100},
                    NewItemCase{"FileInASetGroupIDDirectory", S_IFREG | 0640, S_IFDIR | 02770, 0640, 4242},
                    NewItemCase{"DirectoryInASetGroupIDDirectory", S_IFDIR | 0750, S_IFDIR | 02770, 02750, 4242},
                    NewItemCase{"SymbolicLinkInASetGroupIDDirectory", S_IFLNK | 0777, S_IFDIR | 02777, 0777, 4242},
                    NewItemCase{"StickyAndSetUserIDBitsPassUnchanged", S_IFREG | 04755, S_IFDIR | 01777, 04755, 100},
                    NewItemCase{"DirectoryNeverShownGivesNoGroup", S_IFDIR | 0755, 0, 0755, 100}),
    [](const auto& info) { return std::string(info.param.name); });

// Pairs the volume's answer to an access check with the errno-style value the kernel is given,
// where 0 means allowed.
struct AccessCase {
    const char* name;
    FSResult<bool> volumeAnswer;
    int kernelAnswer;
    friend void PrintTo(const AccessCase& c, std::ostream* out) { *out << c.name; }
};

class KernelAccessAnswerTest : public testing::TestWithParam<AccessCase> {};

TEST_P(KernelAccessAnswerTest, TellsTheKernelWhatTheVolumeDecided)
{
    EXPECT_EQ(kernelAccessAnswer(GetParam().volumeAnswer), GetParam().kernelAnswer);
}

// Allowed gives 0 and refused gives EACCES. ENOTSUP from the volume becomes ENOSYS. Other POSIX
// codes pass as they are, and an error with no POSIX code becomes EIO.
INSTANTIATE_TEST_SUITE_P(
    Answers, KernelAccessAnswerTest,
    testing::Values(AccessCase{"Allowed", true, 0}, AccessCase{"Refused", false, EACCES},
                    AccessCase{"VolumeCannotCheckIsNotImplemented", std::unexpected(fs_errorForPOSIXError(ENOTSUP)), ENOSYS},
                    AccessCase{"OtherCodesStay", std::unexpected(fs_errorForPOSIXError(EPERM)), EPERM},
                    AccessCase{"NoPOSIXCodeIsEIO",
                               std::unexpected(FSError(std::error_code(1, bridgedErrorCategory()), "bridged")), EIO}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
