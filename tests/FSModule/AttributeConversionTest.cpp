/*
 * Tests the conversions between FUSE wire records and FSKit values. These cover node numbers to
 * item identifiers and back, mode and directory-entry type bits to item types, a fuse_attr record
 * applied to FSItemAttributes, a set-attributes request written into a SETATTR body, and file
 * names turned into request parts ending in a zero byte. Most checks are table-driven: each case
 * feeds its input through one conversion and compares the result field by field. SETATTR bodies
 * are compared byte for byte against a zeroed body that the case fills in.
 */
#include "FSModule/Extensions/FUSEAttributeConversions.hpp"
#include "FSModule/Extensions/RequestNamePart.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace CVFSModuleTests {
namespace {

using CVChannel::fuse_attr;
using CVChannel::fuse_setattr_in;
using FSKit::FSItemAttribute;
using FSKit::FSItemAttributes;
using FSKit::FSItemSetAttributesRequest;
using FSKit::FSItemType;
using namespace CVFSModule;

// Every record starts zeroed except inode 41 and a regular file with mode 0644, so a case changes
// only what it tests.
fuse_attr recordWith(std::function<void(fuse_attr&)> change)
{
    fuse_attr record{};
    record.ino = 41;
    record.mode = 0100644;
    change(record);
    return record;
}

// ---- Identifiers ----

struct IdentifierCase {
    const char* name;
    std::uint64_t node;
    FSKit::FSItemID identifier;
    // Lets gtest print the case by name instead of its bytes.
    friend void PrintTo(const IdentifierCase& testCase, std::ostream* out) { *out << testCase.name; }
};

class ItemIdentifierTest : public ::testing::TestWithParam<IdentifierCase> {};

TEST_P(ItemIdentifierTest, NodeBecomesIdentifier)
{
    EXPECT_EQ(itemID(GetParam().node), GetParam().identifier);
}

// itemID adds one (0 to 1, 41 to 42). Node 0xFFFFFFFF is compared as a full 64-bit value and gives
// 0, so 0x1FFFFFFFF still maps to 0x200000000. UINT64_MAX also gives 0.
INSTANTIATE_TEST_SUITE_P(Conversion, ItemIdentifierTest,
    ::testing::Values(IdentifierCase{"RootNode", 1, 2}, IdentifierCase{"NodeZeroIsParentOfRoot", 0, 1},
        IdentifierCase{"Ordinary", 41, 42}, IdentifierCase{"ThirtyTwoBitMarkerIsInvalid", 0xFFFFFFFF, 0},
        IdentifierCase{"MarkerComparedAsSixtyFourBits", 0x1FFFFFFFF, 0x200000000},
        IdentifierCase{"BelowMarker", 0xFFFFFFFE, 0xFFFFFFFF},
        IdentifierCase{"LargestNodeHasNoSuccessor", UINT64_MAX, 0},
        IdentifierCase{"BelowLargest", UINT64_MAX - 1, UINT64_MAX}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ItemIdentifierConversion, RequestsAddressIdentifierMinusOne)
{
    // nodeID subtracts one, undoing itemID: 2 gives 1 and 1 gives 0.
    EXPECT_EQ(nodeID(2), 1u);
    EXPECT_EQ(nodeID(1), 0u);
    EXPECT_EQ(nodeID(0x200000000), 0x1FFFFFFFFu);
    // The invalid identifier came from node 0xFFFFFFFF and addresses it again.
    EXPECT_EQ(nodeID(itemID(0xFFFFFFFF)), 0xFFFFFFFFu);
}

// ---- Item types ----

struct TypeCase {
    const char* name;
    std::uint32_t value;
    FSItemType type;
    friend void PrintTo(const TypeCase& testCase, std::ostream* out) { *out << testCase.name; }
};

class ModeTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ModeTypeTest, FileTypeBitsGiveItemType)
{
    EXPECT_EQ(itemType(GetParam().value), GetParam().type);
    // Permission bits and bits above the file type do not change it.
    EXPECT_EQ(itemType(GetParam().value | 07777 | 0x10000), GetParam().type);
}

// Types use the 0xF000 field in steps of 0x1000. The unassigned values 0x3000 and 0xF000 give
// unknown, as does 0.
INSTANTIATE_TEST_SUITE_P(Conversion, ModeTypeTest,
    ::testing::Values(TypeCase{"Fifo", 0x1000, FSItemType::fifo}, TypeCase{"CharDevice", 0x2000, FSItemType::charDevice},
        TypeCase{"Directory", 0x4000, FSItemType::directory}, TypeCase{"BlockDevice", 0x6000, FSItemType::blockDevice},
        TypeCase{"File", 0x8000, FSItemType::file}, TypeCase{"Symlink", 0xA000, FSItemType::symlink},
        TypeCase{"Socket", 0xC000, FSItemType::socket}, TypeCase{"NoTypeBits", 0, FSItemType::unknown},
        TypeCase{"Unassigned3000", 0x3000, FSItemType::unknown}, TypeCase{"UnassignedF000", 0xF000, FSItemType::unknown}),
    [](const auto& info) { return std::string(info.param.name); });

class EntryTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(EntryTypeTest, DirectoryEntryTypeGivesItemType)
{
    EXPECT_EQ(itemTypeFromFUSE(GetParam().value), GetParam().type);
}

// Entry types are the mode's type field shifted down 12 bits (0x4000 gives 4). Values 16 and 20
// show that higher bits are not masked off; they make the result unknown.
INSTANTIATE_TEST_SUITE_P(Conversion, EntryTypeTest,
    ::testing::Values(TypeCase{"Fifo", 1, FSItemType::fifo}, TypeCase{"CharDevice", 2, FSItemType::charDevice},
        TypeCase{"Directory", 4, FSItemType::directory}, TypeCase{"BlockDevice", 6, FSItemType::blockDevice},
        TypeCase{"File", 8, FSItemType::file}, TypeCase{"Symlink", 10, FSItemType::symlink},
        TypeCase{"Socket", 12, FSItemType::socket}, TypeCase{"Zero", 0, FSItemType::unknown},
        TypeCase{"Three", 3, FSItemType::unknown}, TypeCase{"SixteenIsNotZero", 16, FSItemType::unknown},
        TypeCase{"DirectoryPlusSixteen", 20, FSItemType::unknown}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- FUSE attribute record to FSKit attributes ----

struct ApplyCase {
    const char* name;
    std::function<void(fuse_attr&)> record;
    std::function<void(const FSItemAttributes&)> check;
    friend void PrintTo(const ApplyCase& testCase, std::ostream* out) { *out << testCase.name; }
};

class ApplyAttributesTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyAttributesTest, RecordSetsAttributes)
{
    // Each case applies the record to a fresh, empty attributes object.
    FSItemAttributes attributes;
    apply(attributes, recordWith(GetParam().record));
    GetParam().check(attributes);
}

// The mode keeps every bit except the type field, so 0x10000|0100755 gives 0x10000|0755. The file
// ID follows itemID, and times and nanoseconds are copied as signed values.
INSTANTIATE_TEST_SUITE_P(Conversion, ApplyAttributesTest,
    ::testing::Values(
        ApplyCase{"RegularFileMode", [](fuse_attr& r) { r.mode = 0100644; },
            [](const FSItemAttributes& a) {
                EXPECT_EQ(a.mode(), 0644u);
                EXPECT_EQ(a.type(), FSItemType::file);
            }},
        ApplyCase{"DirectoryMode", [](fuse_attr& r) { r.mode = 040755; },
            [](const FSItemAttributes& a) {
                EXPECT_EQ(a.mode(), 0755u);
                EXPECT_EQ(a.type(), FSItemType::directory);
            }},
        ApplyCase{"UnknownTypeBits", [](fuse_attr& r) { r.mode = 0x3000 | 0600; },
            [](const FSItemAttributes& a) {
                EXPECT_EQ(a.mode(), 0600u);
                EXPECT_EQ(a.type(), FSItemType::unknown);
            }},
        ApplyCase{"BitsAboveFileTypePass", [](fuse_attr& r) { r.mode = 0x10000 | 0100755; },
            [](const FSItemAttributes& a) { EXPECT_EQ(a.mode(), 0x10000u | 0755u); }},
        ApplyCase{"RootInode", [](fuse_attr& r) { r.ino = 1; },
            [](const FSItemAttributes& a) { EXPECT_EQ(a.fileID(), 2u); }},
        ApplyCase{"InodeZero", [](fuse_attr& r) { r.ino = 0; },
            [](const FSItemAttributes& a) { EXPECT_EQ(a.fileID(), 1u); }},
        ApplyCase{"InvalidInode", [](fuse_attr& r) { r.ino = 0xFFFFFFFF; },
            [](const FSItemAttributes& a) { EXPECT_EQ(a.fileID(), 0u); }},
        ApplyCase{"WideInode", [](fuse_attr& r) { r.ino = 0x1FFFFFFFF; },
            [](const FSItemAttributes& a) { EXPECT_EQ(a.fileID(), 0x200000000u); }},
        ApplyCase{"OwnerSizeLinksFlags",
            [](fuse_attr& r) {
                r.uid = 501;
                r.gid = 20;
                r.size = 0x123456789;
                r.nlink = 3;
                r.flags = 0x8000;
            },
            [](const FSItemAttributes& a) {
                EXPECT_EQ(a.uid(), 501u);
                EXPECT_EQ(a.gid(), 20u);
                EXPECT_EQ(a.size(), 0x123456789u);
                EXPECT_EQ(a.linkCount(), 3u);
                EXPECT_EQ(a.flags(), 0x8000u);
            }},
        ApplyCase{"Times",
            [](fuse_attr& r) {
                r.atime = 1;
                r.atimensec = 2;
                r.mtime = 3;
                r.mtimensec = 4;
                r.ctime = 5;
                r.ctimensec = 6;
                r.crtime = -7;
                r.crtimensec = 8;
            },
            [](const FSItemAttributes& a) {
                EXPECT_EQ(a.accessTime().tv_sec, 1);
                EXPECT_EQ(a.accessTime().tv_nsec, 2);
                EXPECT_EQ(a.modifyTime().tv_sec, 3);
                EXPECT_EQ(a.modifyTime().tv_nsec, 4);
                EXPECT_EQ(a.changeTime().tv_sec, 5);
                EXPECT_EQ(a.changeTime().tv_nsec, 6);
                EXPECT_EQ(a.birthTime().tv_sec, -7);
                EXPECT_EQ(a.birthTime().tv_nsec, 8);
            }},
        ApplyCase{"AllocatedBlocksOf512Bytes", [](fuse_attr& r) { r.blocks = 9768; },
            [](const FSItemAttributes& a) { EXPECT_EQ(a.allocSize(), 9768u * 512); }},
        ApplyCase{"BlocksTooManyForBytesKeepTheMostWholeBlocks", [](fuse_attr& r) { r.blocks = ~std::uint64_t{0}; },
            [](const FSItemAttributes& a) { EXPECT_EQ(a.allocSize(), ~std::uint64_t{0} / 512 * 512); }},
        ApplyCase{"NegativeNanosecondsStayNegative", [](fuse_attr& r) { r.mtimensec = -5; },
            [](const FSItemAttributes& a) { EXPECT_EQ(a.modifyTime().tv_nsec, -5); }},
        ApplyCase{"FixedCapabilities", [](fuse_attr&) {},
            [](const FSItemAttributes& a) {
                EXPECT_FALSE(a.supportsLimitedXAttrs());
                EXPECT_TRUE(a.inhibitKernelOffloadedIO());
            }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApplyAttributes, MarksExactlyTheCarriedAttributesValid)
{
    FSItemAttributes attributes;
    apply(attributes, recordWith([](fuse_attr&) {}));
    // The 15 attributes a record carries; parent ID, added time and backup time are not among
    // them.
    const auto carried = FSItemAttribute::uid | FSItemAttribute::gid | FSItemAttribute::mode | FSItemAttribute::type |
        FSItemAttribute::linkCount | FSItemAttribute::flags | FSItemAttribute::size | FSItemAttribute::allocSize |
        FSItemAttribute::fileID | FSItemAttribute::supportsLimitedXAttrs | FSItemAttribute::inhibitKernelOffloadedIO |
        FSItemAttribute::modifyTime | FSItemAttribute::changeTime | FSItemAttribute::accessTime | FSItemAttribute::birthTime;
    EXPECT_EQ(attributes.validAttributes(), carried);
}

TEST(ApplyAttributes, LeavesParentAndUncarriedAttributes)
{
    FSItemAttributes attributes;
    // Preset values that apply must leave in place.
    attributes.setParentID(7);
    attributes.setAddedTime(timespec{9, 10});
    apply(attributes, recordWith([](fuse_attr& r) {
        // rdev and blksize have no FSKit attribute here, so they are dropped.
        r.rdev = 98;
        r.blksize = 97;
    }));
    EXPECT_EQ(attributes.parentID(), 7u);
    EXPECT_EQ(attributes.addedTime().tv_sec, 9);
    EXPECT_FALSE(attributes.isValid(FSItemAttribute::backupTime));
}

// ---- FSKit set-attributes request to a SETATTR body ----

struct SetCase {
    const char* name;
    FSItemAttribute attribute;
    std::function<void(FSItemSetAttributesRequest&)> set;
    // The whole body expected, written into a zeroed one.
    std::function<void(fuse_setattr_in&)> expected;
    friend void PrintTo(const SetCase& testCase, std::ostream* out) { *out << testCase.name; }
};

class SetAttributesTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetAttributesTest, OneValidAttributeIsCopiedMarkedAndConsumed)
{
    FSItemSetAttributesRequest request;
    GetParam().set(request);
    // Each case must set exactly one attribute, or the byte comparison below would expect the
    // wrong body.
    ASSERT_EQ(request.validAttributes(), GetParam().attribute);
    fuse_setattr_in body{};
    toFUSE(request, body);
    fuse_setattr_in expected{};
    GetParam().expected(expected);
    EXPECT_EQ(body.valid, expected.valid);
    // Comparing the whole struct catches a write to any field the attribute does not own.
    EXPECT_EQ(std::memcmp(&body, &expected, sizeof body), 0) << "fields outside the attribute were written";
    // consumedAttributes records which requested attributes were written into the body.
    EXPECT_EQ(request.consumedAttributes, GetParam().attribute);
}

// Valid bits by attribute are: mode 0x1, uid 0x2, gid 0x4, size 0x8, atime 0x10, mtime 0x20,
// crtime 0x10000000, chgtime 0x20000000, bkuptime 0x40000000 and flags 0x80000000. The mode is
// copied with its type bits (0100640 unchanged).
INSTANTIATE_TEST_SUITE_P(Conversion, SetAttributesTest,
    ::testing::Values(
        SetCase{"Uid", FSItemAttribute::uid, [](auto& r) { r.setUid(501); },
            [](fuse_setattr_in& b) {
                b.valid = 0x2;
                b.uid = 501;
            }},
        SetCase{"Gid", FSItemAttribute::gid, [](auto& r) { r.setGid(20); },
            [](fuse_setattr_in& b) {
                b.valid = 0x4;
                b.gid = 20;
            }},
        SetCase{"ModeUnmasked", FSItemAttribute::mode, [](auto& r) { r.setMode(0100640); },
            [](fuse_setattr_in& b) {
                b.valid = 0x1;
                b.mode = 0100640;
            }},
        SetCase{"Flags", FSItemAttribute::flags, [](auto& r) { r.setFlags(0x20); },
            [](fuse_setattr_in& b) {
                b.valid = 0x80000000;
                b.flags = 0x20;
            }},
        SetCase{"Size", FSItemAttribute::size, [](auto& r) { r.setSize(0x100000000); },
            [](fuse_setattr_in& b) {
                b.valid = 0x8;
                b.size = 0x100000000;
            }},
        SetCase{"AccessTime", FSItemAttribute::accessTime, [](auto& r) { r.setAccessTime({11, 12}); },
            [](fuse_setattr_in& b) {
                b.valid = 0x10;
                b.atime = 11;
                b.atimensec = 12;
            }},
        SetCase{"ChangeTime", FSItemAttribute::changeTime, [](auto& r) { r.setChangeTime({13, 14}); },
            [](fuse_setattr_in& b) {
                b.valid = 0x20000000;
                b.chgtime = 13;
                b.chgtimensec = 14;
            }},
        SetCase{"ModifyTime", FSItemAttribute::modifyTime, [](auto& r) { r.setModifyTime({-15, 16}); },
            [](fuse_setattr_in& b) {
                b.valid = 0x20;
                b.mtime = -15;
                b.mtimensec = 16;
            }},
        SetCase{"BirthTime", FSItemAttribute::birthTime, [](auto& r) { r.setBirthTime({17, 18}); },
            [](fuse_setattr_in& b) {
                b.valid = 0x10000000;
                b.crtime = 17;
                b.crtimensec = 18;
            }},
        SetCase{"BackupTime", FSItemAttribute::backupTime, [](auto& r) { r.setBackupTime({19, 20}); },
            [](fuse_setattr_in& b) {
                b.valid = 0x40000000;
                b.bkuptime = 19;
                b.bkuptimensec = 20;
            }}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnhandledCase {
    const char* name;
    std::function<void(FSItemSetAttributesRequest&)> set;
    friend void PrintTo(const UnhandledCase& testCase, std::ostream* out) { *out << testCase.name; }
};

class UnhandledSetAttributeTest : public ::testing::TestWithParam<UnhandledCase> {};

TEST_P(UnhandledSetAttributeTest, IsNeitherCopiedNorConsumed)
{
    FSItemSetAttributesRequest request;
    GetParam().set(request);
    fuse_setattr_in body{};
    toFUSE(request, body);
    fuse_setattr_in untouched{};
    // Attributes with no SETATTR field, and a request with nothing valid, leave the body all zero
    // and consume nothing.
    EXPECT_EQ(std::memcmp(&body, &untouched, sizeof body), 0);
    EXPECT_TRUE(request.consumedAttributes.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Conversion, UnhandledSetAttributeTest,
    ::testing::Values(UnhandledCase{"NothingValid", [](auto&) {}},
        UnhandledCase{"Type", [](auto& r) { r.setType(FSItemType::file); }},
        UnhandledCase{"LinkCount", [](auto& r) { r.setLinkCount(2); }},
        UnhandledCase{"FileID", [](auto& r) { r.setFileID(5); }},
        UnhandledCase{"ParentID", [](auto& r) { r.setParentID(5); }},
        UnhandledCase{"AddedTime", [](auto& r) { r.setAddedTime({1, 1}); }},
        UnhandledCase{"AllocSize", [](auto& r) { r.setAllocSize(512); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetAttributes, KeepsCallersFileHandleAndValidBits)
{
    FSItemSetAttributesRequest request;
    request.setSize(10);
    request.setUid(7);
    request.setType(FSItemType::directory);
    fuse_setattr_in body{};
    body.fh = 0xABCDEF;
    body.valid = 0x40;
    // toFUSE ORs its bits into valid and leaves fh alone: 0x40, 0x8 and 0x2 combine to 0x4A. The
    // type stays valid in the request but is not consumed.
    toFUSE(request, body);
    EXPECT_EQ(body.fh, 0xABCDEFu);
    EXPECT_EQ(body.valid, 0x40u | 0x8u | 0x2u);
    EXPECT_EQ(body.size, 10u);
    EXPECT_EQ(body.uid, 7u);
    EXPECT_EQ(request.consumedAttributes, FSItemAttribute::size | FSItemAttribute::uid);
    // The request's values are left as they were.
    EXPECT_EQ(request.size(), 10u);
    EXPECT_TRUE(request.isValid(FSItemAttribute::type));
}

TEST(SetAttributes, NanosecondsOutsideThirtyTwoBitsAreClamped)
{
    FSItemSetAttributesRequest request;
    request.setModifyTime(timespec{1, 5'000'000'000L});
    request.setAccessTime(timespec{1, -5'000'000'000L});
    fuse_setattr_in body{};
    toFUSE(request, body);
    // Nanoseconds are clamped to the 32-bit range, so 5000000000 gives INT32_MAX and -5000000000
    // gives INT32_MIN.
    EXPECT_EQ(body.mtimensec, INT32_MAX);
    EXPECT_EQ(body.atimensec, INT32_MIN);
}

// ---- Names on the wire ----

std::vector<std::byte> bytesOf(const CVChannel::Request::Part& part)
{
    // Joins the regions of an unmanaged part into one buffer. std::get throws bad_variant_access
    // if the part holds another alternative.
    std::vector<std::byte> bytes;
    for (const auto& region : std::get<CVChannel::Request::Part::Unmanaged>(part.value).data.regions()) {
        const auto span = region->bytes();
        bytes.insert(bytes.end(), span.begin(), span.end());
    }
    return bytes;
}

class NamePartTest : public ::testing::TestWithParam<std::string> {};

TEST_P(NamePartTest, NameBytesThenOneZeroByte)
{
    const auto name = FSKit::FSFileName::initWithString(GetParam());
    const auto part = namePart(name);
    // The count is the name's length plus the zero byte, so "file.txt" (8 bytes) gives 9.
    ASSERT_EQ(part.count(), static_cast<std::int64_t>(GetParam().size() + 1));
    auto expected = std::vector<std::byte>(name.data().begin(), name.data().end());
    expected.push_back(std::byte{0});
    EXPECT_EQ(bytesOf(part), expected);
}

// Lengths 0, 1, 8 and 255 are tested, and each instance is named after its length, such as
// Length255.
INSTANTIATE_TEST_SUITE_P(Conversion, NamePartTest, ::testing::Values("", "a", "file.txt", std::string(255, 'n')),
    [](const auto& info) { return "Length" + std::to_string(info.param.size()); });

TEST(NamePart, SharesTheNameAndTheZeroByteWithoutCopying)
{
    const auto name = FSKit::FSFileName::initWithString("shared");
    const auto part = namePart(name);
    const auto& regions = std::get<CVChannel::Request::Part::Unmanaged>(part.value).data.regions();
    // The part has two regions: the name's own storage and one shared zero-byte buffer. Comparing
    // addresses shows neither was copied.
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0]->bytes().data(), name.data().data());
    EXPECT_EQ(regions[1]->bytes().data(), nullByte()->data());
    EXPECT_EQ(namePart(FSKit::FSFileName::initWithString("other")).count(), 6);
    // nullByte returns the same buffer on every call, holding a single zero byte; "other" gives 5
    // + 1 = 6.
    EXPECT_EQ(nullByte(), nullByte());
    EXPECT_EQ(*nullByte(), std::vector<std::byte>{std::byte{0}});
}

} // namespace
} // namespace CVFSModuleTests
