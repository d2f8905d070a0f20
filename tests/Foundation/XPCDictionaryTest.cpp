// Typed dictionary access for UUIDs, file handles and arrays, and the UUID value itself.

#include "Foundation/Extensions/XPCDictionary.hpp"

#include "Channel/Channel/FileHandle.hpp"
#include "Platform/XPC/XPCObject.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>

namespace {

using CVChannel::FileHandle;
using CVFoundation::UUID;

// Fails the build, rather than a test, if FileHandle stops satisfying the OwnedFileHandle concept
// that the FileHandle cases below use it through.
static_assert(CVFoundation::OwnedFileHandle<FileHandle>);

// fcntl(F_GETFD) succeeds on any open descriptor and returns -1 on a closed one, so it tests
// whether a number is still in use without changing it. The answer only means something right
// after a close, because a later open may be given the same number again.
bool isOpen(int descriptor)
{
    return ::fcntl(descriptor, F_GETFD) != -1;
}

// A connected pair of stream sockets: what one end writes, the other reads.
struct SocketPair {
    SocketPair()
    {
        int ends[2];
        // SOCK_CLOEXEC keeps both ends out of any process this one starts. EXPECT is used because
        // ASSERT can only appear in functions that return void.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        // Each end goes into an optional FileHandle so that a test can close one end early with
        // reset() while the other end stays open.
        first.emplace(ends[0]);
        second.emplace(ends[1]);
    }
    std::optional<FileHandle> first;
    std::optional<FileHandle> second;
};

// Writes through `writer` and reads the bytes back from `reader`.
std::string throughSocket(int writer, int reader, const std::string& text)
{
    // The size checks fail the test on a short write or read, rather than comparing a partly
    // filled buffer.
    EXPECT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string received(text.size(), '\0');
    EXPECT_EQ(::read(reader, received.data(), received.size()), static_cast<ssize_t>(text.size()));
    return received;
}

TEST(XPCDictionaryUUID, WrittenAndReadBackByteForByte)
{
    XPCDictionary dictionary;
    // A random UUID keeps the round trip from passing just because of one fixed value.
    const UUID uuid = UUID::random();
    dictionary.set<UUID>("Volume", uuid);

    auto read = dictionary.get<UUID>("Volume");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->bytes(), uuid.bytes());
    // Stored as a UUID object holding the same 16 bytes.
    xpc_object_t object = dictionary.value("Volume");
    // The key must hold a native UUID object, not some other encoding of the 16 bytes.
    ASSERT_EQ(xpc_get_type(object), XPC_TYPE_UUID);
    EXPECT_EQ(std::memcmp(xpc_uuid_get_bytes(object), uuid.bytes().data(), 16), 0);
}

TEST(XPCDictionaryValues, OtherKindsUnderTheKey)
{
    XPCDictionary dictionary;
    dictionary.set<std::string>("Key", "text");
    // Every byte is 0xAB, so the stored UUID is never the default value.
    UUID::Bytes bytes{};
    bytes.fill(0xAB);
    dictionary.set<UUID>("UUID", UUID(bytes));

    // Asking for a UUID under a string key gives nullopt, just as a missing key does, and does not
    // throw.
    EXPECT_EQ(dictionary.get<UUID>("Key"), std::nullopt);
    EXPECT_EQ(dictionary.get<UUID>("Missing"), std::nullopt);
    // A FileHandle read fails the same way under a string key, under a UUID key and under a
    // missing key.
    EXPECT_FALSE(dictionary.get<FileHandle>("Key").has_value());
    EXPECT_FALSE(dictionary.get<FileHandle>("UUID").has_value());
    EXPECT_FALSE(dictionary.get<FileHandle>("Missing").has_value());
    EXPECT_FALSE(dictionary.get<XPCArray>("Missing").has_value());

    // An array is taken as it is: here it wraps the string.
    auto array = dictionary.get<XPCArray>("Key");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(array->withUnsafeUnderlyingArray([](xpc_object_t object) { return object; }), dictionary.value("Key"));
    EXPECT_NE(array->debugDescription().find("text"), std::string::npos) << array->debugDescription();
}

TEST(XPCDictionaryFileHandle, EachReadIsANewDescriptorClosedWithItsHandle)
{
    SocketPair pair;
    XPCDictionary dictionary;
    // set keeps its own duplicate of the descriptor, so the caller's handle still owns its
    // original.
    dictionary.set<FileHandle>("FileHandle", pair.second);
    // The dictionary holds its own duplicate: the caller's handle still owns its descriptor.
    const int callers = pair.second->fileDescriptor();
    EXPECT_TRUE(isOpen(callers));
    // Closing the caller's descriptor leaves only the dictionary's duplicate connected to the far
    // end, so the reads and writes below go through that duplicate.
    pair.second.reset();

    int firstDescriptor = -1;
    int secondDescriptor = -1;
    {
        // Each get returns a fresh duplicate, which is why the two descriptor numbers differ.
        auto first = dictionary.get<FileHandle>("FileHandle");
        auto second = dictionary.get<FileHandle>("FileHandle");
        ASSERT_TRUE(first && second);
        firstDescriptor = first->fileDescriptor();
        secondDescriptor = second->fileDescriptor();
        EXPECT_NE(firstDescriptor, secondDescriptor);
        // The text goes from pair.first to the first copy and then from the second copy back to
        // pair.first. This shows both copies are the same socket end.
        EXPECT_EQ(throughSocket(pair.first->fileDescriptor(), firstDescriptor, "one"), "one");
        EXPECT_EQ(throughSocket(secondDescriptor, pair.first->fileDescriptor(), "two"), "two");
    }
    // Leaving the scope destroyed both handles, and each one closed its own descriptor.
    EXPECT_FALSE(isOpen(firstDescriptor));
    EXPECT_FALSE(isOpen(secondDescriptor));

    // The dictionary's object is still usable after all of that.
    auto third = dictionary.get<FileHandle>("FileHandle");
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(throughSocket(pair.first->fileDescriptor(), third->fileDescriptor(), "three"), "three");
}

TEST(XPCDictionaryFileHandle, AClosedHandleCannotBeStored)
{
    XPCDictionary dictionary;
    // A dup of stderr gives the test a real descriptor it owns, which it can close without
    // touching stderr.
    std::optional<FileHandle> closed(std::in_place, ::dup(STDERR_FILENO));
    closed->close();
    // Storing a closed handle throws std::runtime_error.
    EXPECT_THROW(dictionary.set<FileHandle>("FileHandle", closed), std::runtime_error);
    // A failed set leaves the dictionary empty.
    EXPECT_EQ(dictionary.count(), 0u);
}

TEST(XPCDictionaryArray, TheUnderlyingArrayIsStoredAsItIs)
{
    // adopting takes over the reference returned by the create call, so no extra release is
    // needed.
    auto object = XPCObject::adopting(xpc_array_create_empty());
    auto element = XPCObject::adopting(xpc_string_create("ro"));
    xpc_array_append_value(object.get(), element.get());
    const XPCArray array(object.get());

    XPCDictionary dictionary;
    dictionary.set<XPCArray>("Options", array);
    // The dictionary stores the very same array object, not a copy.
    EXPECT_EQ(dictionary.value("Options"), object.get());
    auto read = dictionary.get<XPCArray>("Options");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->withUnsafeUnderlyingArray([](xpc_object_t underlying) { return underlying; }), object.get());
}

// Assigning nothing removes a present key and leaves an absent one absent, for each kind.
template <class T>
void assignNothingTo(XPCDictionary& dictionary, const char* key)
{
    // An empty optional passed to set stands for "no value", and set then removes the key.
    const std::optional<T> nothing;
    dictionary.set<T>(key, nothing);
}

TEST(XPCDictionaryValues, AssigningNothingRemovesTheKey)
{
    SocketPair pair;
    // The table of function pointers lets one loop run the same checks on UUID, FileHandle and
    // XPCArray.
    struct Case {
        const char* key;
        void (*assign)(XPCDictionary&, const char*);
    };
    const Case cases[] = {{"UUID", assignNothingTo<UUID>},
                          {"FileHandle", assignNothingTo<FileHandle>},
                          {"Array", assignNothingTo<XPCArray>}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        XPCDictionary dictionary;
        dictionary.set<std::string>("Other", "kept");
        // The first pass checks that removing an absent key neither adds it nor touches "Other".
        c.assign(dictionary, c.key);
        EXPECT_EQ(dictionary.count(), 1u);

        dictionary.set<UUID>("UUID", UUID::random());
        // pair.first is stored again on each pass. This works because the dictionary keeps its own
        // duplicate.
        dictionary.set<FileHandle>("FileHandle", pair.first);
        dictionary.set<XPCArray>("Array", XPCArray());
        c.assign(dictionary, c.key);
        // With all three keys set, removing one leaves "Other" and the other two keys, 3 in all.
        EXPECT_EQ(dictionary.count(), 3u);
        EXPECT_EQ(dictionary.value(c.key), nullptr);
        EXPECT_EQ(dictionary.get<std::string>("Other"), "kept");
    }
}

TEST(UUIDText, CanonicalFormIsUpperCaseAndParsesBack)
{
    const UUID uuid(UUID::Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd,
                                0xee, 0xff});
    // The canonical text is 8-4-4-4-12 hex digits in upper case.
    EXPECT_EQ(uuid.uuidString(), "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(description(uuid), "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(UUID::parse("00112233-4455-6677-8899-AABBCCDDEEFF"), uuid);
    // Parsing accepts lower-case hex digits too.
    EXPECT_EQ(UUID::parse("00112233-4455-6677-8899-aabbccddeeff"), uuid);
    EXPECT_EQ(UUID().uuidString(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUIDText, AnythingButTheDashedHexFormIsRefused)
{
    // Refused inputs: empty text, no dashes, one digit too few, one digit too many, a dash in the
    // wrong place, a non-hex 'G', braces, and spaces instead of dashes.
    for (const char* text : {"", "00112233445566778899AABBCCDDEEFF", "00112233-4455-6677-8899-AABBCCDDEEF",
                             "00112233-4455-6677-8899-AABBCCDDEEFF0", "0011223-34455-6677-8899-AABBCCDDEEFF",
                             "00112233-4455-6677-8899-AABBCCDDEEFG", "{0112233-4455-6677-8899-AABBCCDDEEF}",
                             "00112233 4455 6677 8899 AABBCCDDEEFF"}) {
        EXPECT_EQ(UUID::parse(text), std::nullopt) << text;
    }
}

TEST(UUIDRandom, VersionFourAndDistinct)
{
    std::unordered_set<UUID> seen;
    for (int i = 0; i < 64; ++i) {
        const UUID uuid = UUID::random();
        // The high nibble of byte 6 must be 4, which is the version-4 marker.
        EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
        // The top two bits of byte 8 must be binary 10, which is the standard variant.
        EXPECT_EQ(uuid.bytes()[8] >> 6, 2);
        // insert returns false in .second for a duplicate, so 64 draws must give 64 distinct
        // values.
        EXPECT_TRUE(seen.insert(uuid).second);
    }
}

} // namespace
