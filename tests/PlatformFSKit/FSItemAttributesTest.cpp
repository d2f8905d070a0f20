/*
 * Checks the bookkeeping of the attribute container and its request types. Each setter must store
 * its value and set exactly its own valid bit. Invalidation clears the bits but keeps the values,
 * and a copy carries both. The raw bit values must match what the wire conversions expect. The get
 * and set requests keep their wanted and consumed masks apart from the valid mask. The directory
 * entry collector accepts entries only up to its capacity. One generic test body runs over a table
 * of setter cases, so covering a new attribute only takes a new row.
 */
#include "Platform/FSKit/FSItemAttributes.hpp"
#include "Platform/FSKit/Host/DirectoryEntryCollector.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace FSKit;

namespace {

// One row of the parameterized suite. It holds the bit its setter must mark, a lambda that stores
// a distinctive value, and a lambda that checks the value reads back. The name also becomes the
// generated test name.
struct SetterCase {
    std::string name;
    FSItemAttribute attribute;
    std::function<void(FSItemAttributes&)> set;
    std::function<bool(const FSItemAttributes&)> holdsValue;
    // gtest calls PrintTo when it reports a failing parameter, so failures show the row's name
    // instead of the raw bytes of the struct.
    friend void PrintTo(const SetterCase& testCase, std::ostream* out) { *out << testCase.name; }
};

class AttributeValidBits : public testing::TestWithParam<SetterCase> {};

TEST_P(AttributeValidBits, SetterStoresTheValueAndMarksOnlyItsAttributeValid)
{
    FSItemAttributes attributes;
    EXPECT_TRUE(attributes.validAttributes().isEmpty());
    GetParam().set(attributes);
    EXPECT_TRUE(GetParam().holdsValue(attributes));
    // The whole mask is compared with the single bit rather than only testing that bit. This
    // catches a setter that also marks some other attribute.
    EXPECT_EQ(attributes.validAttributes(), GetParam().attribute);
    EXPECT_TRUE(attributes.isValid(GetParam().attribute));

    // Invalidation must clear the bit but leave the stored value in place, so holdsValue still
    // passes two lines below.
    attributes.invalidateAllProperties();
    EXPECT_FALSE(attributes.isValid(GetParam().attribute));
    EXPECT_TRUE(GetParam().holdsValue(attributes)) << "invalidating keeps the value";
}

// sameTime compares both fields exactly, so the time rows pass only if the setters store this
// timespec unchanged, nanosecond field included.
const timespec sampleTime{1'700'000'000, -5};

bool sameTime(timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The values are chosen so that a narrowing store would show. For example, 1ull << 40 for size and
// 0x200000000 for fileID both need more than 32 bits. The final lambda names each generated test
// after its row.
INSTANTIATE_TEST_SUITE_P(
    EachAttribute, AttributeValidBits,
    testing::Values(
        SetterCase{"type", FSItemAttribute::type, [](auto& a) { a.setType(FSItemType::symlink); },
                   [](const auto& a) { return a.type() == FSItemType::symlink; }},
        SetterCase{"mode", FSItemAttribute::mode, [](auto& a) { a.setMode(0644); }, [](const auto& a) { return a.mode() == 0644; }},
        SetterCase{"linkCount", FSItemAttribute::linkCount, [](auto& a) { a.setLinkCount(3); },
                   [](const auto& a) { return a.linkCount() == 3; }},
        SetterCase{"uid", FSItemAttribute::uid, [](auto& a) { a.setUid(501); }, [](const auto& a) { return a.uid() == 501; }},
        SetterCase{"gid", FSItemAttribute::gid, [](auto& a) { a.setGid(20); }, [](const auto& a) { return a.gid() == 20; }},
        SetterCase{"flags", FSItemAttribute::flags, [](auto& a) { a.setFlags(0x8000); }, [](const auto& a) { return a.flags() == 0x8000; }},
        SetterCase{"size", FSItemAttribute::size, [](auto& a) { a.setSize(1ull << 40); },
                   [](const auto& a) { return a.size() == 1ull << 40; }},
        SetterCase{"allocSize", FSItemAttribute::allocSize, [](auto& a) { a.setAllocSize(4096); },
                   [](const auto& a) { return a.allocSize() == 4096; }},
        SetterCase{"fileID", FSItemAttribute::fileID, [](auto& a) { a.setFileID(0x200000000); },
                   [](const auto& a) { return a.fileID() == 0x200000000; }},
        SetterCase{"parentID", FSItemAttribute::parentID, [](auto& a) { a.setParentID(FSItemIdentifier::parentOfRoot); },
                   [](const auto& a) { return a.parentID() == FSItemIdentifier::parentOfRoot; }},
        SetterCase{"supportsLimitedXAttrs", FSItemAttribute::supportsLimitedXAttrs,
                   [](auto& a) { a.setSupportsLimitedXAttrs(true); }, [](const auto& a) { return a.supportsLimitedXAttrs(); }},
        SetterCase{"inhibitKernelOffloadedIO", FSItemAttribute::inhibitKernelOffloadedIO,
                   [](auto& a) { a.setInhibitKernelOffloadedIO(true); },
                   [](const auto& a) { return a.inhibitKernelOffloadedIO(); }},
        SetterCase{"accessTime", FSItemAttribute::accessTime, [](auto& a) { a.setAccessTime(sampleTime); },
                   [](const auto& a) { return sameTime(a.accessTime(), sampleTime); }},
        SetterCase{"modifyTime", FSItemAttribute::modifyTime, [](auto& a) { a.setModifyTime(sampleTime); },
                   [](const auto& a) { return sameTime(a.modifyTime(), sampleTime); }},
        SetterCase{"changeTime", FSItemAttribute::changeTime, [](auto& a) { a.setChangeTime(sampleTime); },
                   [](const auto& a) { return sameTime(a.changeTime(), sampleTime); }},
        SetterCase{"birthTime", FSItemAttribute::birthTime, [](auto& a) { a.setBirthTime(sampleTime); },
                   [](const auto& a) { return sameTime(a.birthTime(), sampleTime); }},
        SetterCase{"backupTime", FSItemAttribute::backupTime, [](auto& a) { a.setBackupTime(sampleTime); },
                   [](const auto& a) { return sameTime(a.backupTime(), sampleTime); }},
        SetterCase{"addedTime", FSItemAttribute::addedTime, [](auto& a) { a.setAddedTime(sampleTime); },
                   [](const auto& a) { return sameTime(a.addedTime(), sampleTime); }}),
    [](const auto& info) { return info.param.name; });

// Pins the raw bit of each attribute that the wire conversions depend on. A change to the
// declaration of these bits fails here first. Each value is a distinct power of two, so masks
// combine with | without overlap.
TEST(AttributeBits, HaveThePlatformValuesThatTheWireConversionsRelyOn)
{
    EXPECT_EQ(FSItemAttribute::mode.rawValue, 2u);
    EXPECT_EQ(FSItemAttribute::uid.rawValue, 8u);
    EXPECT_EQ(FSItemAttribute::gid.rawValue, 16u);
    EXPECT_EQ(FSItemAttribute::flags.rawValue, 32u);
    EXPECT_EQ(FSItemAttribute::size.rawValue, 64u);
    EXPECT_EQ(FSItemAttribute::accessTime.rawValue, 1024u);
    EXPECT_EQ(FSItemAttribute::modifyTime.rawValue, 2048u);
    EXPECT_EQ(FSItemAttribute::changeTime.rawValue, 4096u);
    EXPECT_EQ(FSItemAttribute::birthTime.rawValue, 8192u);
    EXPECT_EQ(FSItemAttribute::backupTime.rawValue, 16384u);
}

TEST(AttributeCopy, CarriesValuesAndValidBits)
{
    FSItemAttributes original;
    original.setFileID(7);
    original.setMode(0755);
    // After this, fileID and mode are stored but invalid, and only size is valid. The copy must
    // reproduce exactly that split.
    original.invalidateAllProperties();
    original.setSize(10);

    const FSItemAttributes copy(original);
    EXPECT_EQ(copy.fileID(), 7u);
    EXPECT_EQ(copy.mode(), 0755u);
    EXPECT_EQ(copy.size(), 10u);
    EXPECT_EQ(copy.validAttributes(), FSItemAttribute::size);
}

TEST(GetAttributesRequest, WantsExactlyTheGivenAttributes)
{
    // A default request wants nothing. Below, isAttributeWanted with a combined mask is true only
    // when every bit in it is wanted: size | uid gives false because uid is not wanted.
    const FSItemGetAttributesRequest none;
    EXPECT_FALSE(none.isAttributeWanted(FSItemAttribute::size));
    EXPECT_TRUE(none.wantedAttributes.isEmpty());

    const FSItemGetAttributesRequest some(FSItemAttribute::size | FSItemAttribute::mode);
    EXPECT_TRUE(some.isAttributeWanted(FSItemAttribute::size));
    EXPECT_TRUE(some.isAttributeWanted(FSItemAttribute::mode));
    EXPECT_FALSE(some.isAttributeWanted(FSItemAttribute::uid));
    EXPECT_FALSE(some.isAttributeWanted(FSItemAttribute::size | FSItemAttribute::uid));
}

TEST(SetAttributesRequest, ConsumedAttributesAreSeparateFromValidOnes)
{
    // consumedAttributes is a mask of its own. The setters touch only the valid mask, so nothing
    // is consumed until size is marked by hand. uid stays valid yet unconsumed.
    FSItemSetAttributesRequest request;
    request.setSize(1);
    request.setUid(2);
    EXPECT_FALSE(request.wasAttributeConsumed(FSItemAttribute::size));

    request.consumedAttributes |= FSItemAttribute::size;
    EXPECT_TRUE(request.wasAttributeConsumed(FSItemAttribute::size));
    EXPECT_FALSE(request.wasAttributeConsumed(FSItemAttribute::uid));
    EXPECT_TRUE(request.isValid(FSItemAttribute::uid));
}

TEST(DirectoryEntryCollector, SaysNoMoreRoomOnceFullAndKeepsWhatItTook)
{
    // With capacity 2, the first two packEntry calls return true. The third returns false and
    // counts one refusal.
    DirectoryEntryCollector packer(2);
    FSItemAttributes attributes;
    attributes.setSize(42);

    EXPECT_TRUE(packer.packEntry(FSFileName::initWithString("a"), FSItemType::file, 3, 1, nullptr));
    // The attributes are passed by pointer. Setting size to 99 afterwards must not reach the
    // stored entry, which still reads 42.
    EXPECT_TRUE(packer.packEntry(FSFileName::initWithString("b"), FSItemType::directory, 4, 2, &attributes));
    attributes.setSize(99); // the packer copied what it keeps
    EXPECT_FALSE(packer.packEntry(FSFileName::initWithString("c"), FSItemType::file, 5, 3, nullptr));

    const auto entries = packer.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, FSFileName::initWithString("a"));
    EXPECT_EQ(entries[0].itemID, 3u);
    EXPECT_EQ(entries[0].nextCookie, 1u);
    // A null attributes pointer stores an entry whose optional attributes are empty.
    EXPECT_FALSE(entries[0].attributes.has_value());
    EXPECT_EQ(entries[1].itemType, FSItemType::directory);
    ASSERT_TRUE(entries[1].attributes.has_value());
    EXPECT_EQ(entries[1].attributes->size(), 42u);
    EXPECT_EQ(packer.refusals(), 1u);
}

TEST(DirectoryEntryCollector, WithoutRoomRefusesTheFirstEntry)
{
    // With capacity 0 even the first entry is refused, and nothing is stored.
    DirectoryEntryCollector packer(0);
    EXPECT_FALSE(packer.packEntry(FSFileName::initWithString("a"), FSItemType::file, 3, 1, nullptr));
    EXPECT_TRUE(packer.entries().empty());
}

} // namespace
