// The packet format: what is encoded decodes to the same values, and every malformed packet is
// refused with its descriptors closed.

#include "PacketBuilder.hpp"

#include "Platform/XPC/Internal/Wire.hpp"
#include "Platform/XPC/XPCObject.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace CVPlatformXPC;
using namespace PacketBuilder;

// One refused packet: how its bytes are built, what descriptors travel with it, and a substring
// the refusal reason must contain.
struct MalformedCase {
    const char* name;
    std::function<std::vector<std::uint8_t>()> build;
    int attachedPipes;    // write ends of fresh pipes sent along
    bool attachSocket;    // a seqpacket socket instead (for endpoints)
    const char* expected; // part of the reason given
};

// gtest calls this to print a parameter, so failure messages show the case name rather than raw
// bytes.
void PrintTo(const MalformedCase& c, std::ostream* stream) { *stream << c.name; }

// Builds `depth` one-element arrays around a single null: depth 2 yields array(1)[array(1)[null]].
Bytes nested(int depth) {
    Bytes value;
    for (int level = 0; level < depth; ++level) {
        value.u8(Wire::tagArray).u32(1);
    }
    value.u8(Wire::tagNull);
    return value;
}

// Each case breaks exactly one rule. The descriptor count in the header and the number of attached
// pipes are varied independently: announced 1 with 0 attached, announced 0 with 1 attached,
// announced 2 with 2 attached but none referenced. The endpoint case attaches a pipe end where an
// acceptor socket is required.
const MalformedCase malformedCases[] = {
    {"truncated header", [] { return std::vector<std::uint8_t>(10, 0); }, 0, false, "truncated header"},
    {"bad magic", [] { return packet(Bytes().u8(Wire::tagDictionary).u32(0), {.magic = 0x12345678}); }, 0, false,
     "bad magic"},
    {"unknown flag", [] { return packet(Bytes().u8(Wire::tagDictionary).u32(0), {.flags = 0x100}); }, 0, false,
     "unknown flags"},
    {"body length longer than the packet",
     [] { return packet(Bytes().u8(Wire::tagDictionary).u32(0), {.lengthAdjustment = 40}); }, 0, false, "body length"},
    {"descriptor announced but none attached",
     [] { return packet(Bytes().u8(Wire::tagDictionary).u32(0), {.descriptorCount = 1}); }, 0, false,
     "descriptor count"},
    {"descriptor attached but not announced", [] { return packet(Bytes().u8(Wire::tagDictionary).u32(0)); }, 1, false,
     "descriptor count"},
    {"body that is not a dictionary", [] { return packet(Bytes().u8(Wire::tagString).text("x")); }, 0, false,
     "not a dictionary"},
    {"unknown value tag", [] { return packet(Bytes::entry("k", Bytes().u8(99))); }, 0, false, "unknown value tag"},
    {"string length beyond the packet",
     [] { return packet(Bytes::entry("k", Bytes().u8(Wire::tagString).u32(1000).raw("abc", 3))); }, 0, false,
     "beyond the packet"},
    {"key length beyond the packet",
     [] { return packet(Bytes().u8(Wire::tagDictionary).u32(1).u32(5000).raw("k", 1)); }, 0, false,
     "beyond the packet"},
    {"dictionary count beyond the packet",
     [] { return packet(Bytes().u8(Wire::tagDictionary).u32(1000000).text("k").u8(Wire::tagNull)); }, 0, false,
     "count beyond the packet"},
    {"array count beyond the packet",
     [] { return packet(Bytes::entry("k", Bytes().u8(Wire::tagArray).u32(0xFFFFFFFF).u8(Wire::tagNull))); }, 0,
     false, "count beyond the packet"},
    {"truncated int64", [] { return packet(Bytes::entry("k", Bytes().u8(Wire::tagInt64).u32(1))); }, 0, false,
     "truncated int64"},
    {"bool that is neither 0 nor 1", [] { return packet(Bytes::entry("k", Bytes().u8(Wire::tagBool).u8(2))); }, 0,
     false, "neither 0 nor 1"},
    {"string with a NUL byte",
     [] { return packet(Bytes::entry("k", Bytes().u8(Wire::tagString).text(std::string("a\0b", 3)))); }, 0, false,
     "NUL"},
    {"duplicate key",
     [] {
         // Count 2 with the key "k" twice, each holding a null.
         return packet(Bytes().u8(Wire::tagDictionary).u32(2).text("k").u8(Wire::tagNull).text("k").u8(Wire::tagNull));
     },
     0, false, "duplicate key"},
    {"descriptor index out of range",
     [] { return packet(Bytes::entry("k", Bytes().u8(Wire::tagFd).u32(5)), {.descriptorCount = 1}); }, 1, false,
     "out of range"},
    {"descriptor used twice",
     [] {
         // One attached descriptor, referenced at index 0 by both "a" and "b".
         return packet(Bytes().u8(Wire::tagDictionary).u32(2).text("a").u8(Wire::tagFd).u32(0).text("b").u8(Wire::tagFd).u32(0),
                       {.descriptorCount = 1});
     },
     1, false, "used twice"},
    {"descriptor attached but not referenced",
     [] { return packet(Bytes().u8(Wire::tagDictionary).u32(0), {.descriptorCount = 2}); }, 2, false,
     "not referenced"},
    {"endpoint that is no acceptor socket",
     [] { return packet(Bytes::entry("k", Bytes().u8(Wire::tagEndpoint).u32(0)), {.descriptorCount = 1}); }, 1, false,
     "not an acceptor socket"},
    {"nesting too deep", [] { return packet(Bytes::entry("k", nested(Wire::maximumDepth + 2))); }, 0, false,
     "too deep"},
    {"bytes after the body",
     [] { return packet(Bytes().u8(Wire::tagDictionary).u32(0).u8(Wire::tagNull)); }, 0, false, "bytes after"},
};

class MalformedPackets : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedPackets, AreRefusedAndTheirDescriptorsClosed) {
    const auto& testCase = GetParam();
    std::vector<int> readEnds;
    std::vector<int> attached;
    for (int index = 0; index < testCase.attachedPipes; ++index) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        readEnds.push_back(ends[0]);
        attached.push_back(ends[1]);
    }
    // The pipes exist before the bytes are built, so the attached descriptors are live whenever
    // decoding looks at them.
    auto bytes = testCase.build();
    {
        // The inner block ends the lifetime of `descriptors` and the result before the reads
        // below, so any closing tied to either has already happened.
        Wire::ReceivedDescriptors descriptors(attached);
        auto message = Wire::decode(bytes, descriptors);
        ASSERT_FALSE(message.has_value());
        // A substring match keeps each case tied to its own reason; the full reason is printed on
        // failure.
        EXPECT_NE(message.error().find(testCase.expected), std::string::npos) << message.error();
    }
    // Each write end was closed with the refused packet: its reader sees the end at once.
    for (int readEnd : readEnds) {
        char byte;
        // `read` returns 0 only once every write end is closed; if one were still open it would
        // block here instead of returning.
        EXPECT_EQ(::read(readEnd, &byte, 1), 0);
        ::close(readEnd);
    }
}

INSTANTIATE_TEST_SUITE_P(Wire, MalformedPackets, ::testing::ValuesIn(malformedCases),
                         [](const auto& info) {
                             // gtest test names allow only letters, digits and underscores: "bad
                             // magic" becomes "bad_magic".
                             std::string name = info.param.name;
                             for (char& character : name) {
                                 // The cast avoids passing a negative `char` to `isalnum`, which
                                 // is undefined.
                                 if (!std::isalnum(static_cast<unsigned char>(character))) {
                                     character = '_';
                                 }
                             }
                             return name;
                         });

// Encodes one dictionary holding every kind of value, feeds the encoded attachments back as
// received descriptors, and checks each value after decoding.
TEST(Wire, EveryKindSurvivesTheRoundTrip) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    int acceptor[2];
    // A seqpacket socket pair gives a descriptor that passes for an acceptor socket when the
    // endpoint is decoded.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, acceptor), 0);
    const std::uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

    auto message = XPCObject::adopting(xpc_dictionary_create_empty());
    xpc_dictionary_set_string(message.get(), "string", "text");
    xpc_dictionary_set_int64(message.get(), "int64", -5);
    xpc_dictionary_set_bool(message.get(), "bool", true);
    xpc_dictionary_set_uuid(message.get(), "uuid", uuid);
    xpc_dictionary_set_data(message.get(), "data", "\0\1\2", 3);
    xpc_dictionary_set_fd(message.get(), "fd", pipeEnds[1]);
    auto null = XPCObject::adopting(xpc_null_create());
    auto array = XPCObject::adopting(xpc_array_create_empty());
    xpc_array_append_value(array.get(), null.get());
    xpc_dictionary_set_value(message.get(), "array", array.get());
    // An endpoint is a descriptor of an acceptor socket; a connection made from it is not needed here.
    auto listener = XPCObject::adopting(xpc_connection_create(nullptr, nullptr));
    auto endpoint = XPCObject::adopting(xpc_endpoint_create(listener.get()));
    xpc_dictionary_set_value(message.get(), "endpoint", endpoint.get());
    xpc_connection_cancel(listener.get());

    // A non-zero message ID and the expects-reply flag make the header round trip checkable.
    auto encoded = Wire::encode({.flags = Wire::expectsReply, .messageID = 9, .replyTo = 0}, message.get());
    ASSERT_TRUE(encoded) << encoded.error();
    // Two attachments: the pipe's write end and the endpoint.
    ASSERT_EQ(encoded->attachments.size(), 2u);
    std::vector<int> received;
    for (const auto& attachment : encoded->attachments) {
        // The received descriptors keep the order of the attachments, because the body refers to
        // descriptors by position. A descriptor gets a dup of its pipe end; the endpoint gets a
        // dup of the acceptor socket.
        int fd = xpc_get_type(attachment.get()) == XPC_TYPE_FD ? xpc_fd_dup(attachment.get())
                                                               : ::dup(acceptor[0]); // stands in for the endpoint's
        received.push_back(fd);
    }
    Wire::ReceivedDescriptors descriptors(received);
    auto decoded = Wire::decode(encoded->bytes, descriptors);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->header.messageID, 9u);
    EXPECT_EQ(decoded->header.flags, std::uint32_t(Wire::expectsReply));
    xpc_object_t copy = decoded->dictionary.get();
    EXPECT_STREQ(xpc_dictionary_get_string(copy, "string"), "text");
    EXPECT_EQ(xpc_dictionary_get_int64(copy, "int64"), -5);
    EXPECT_TRUE(xpc_dictionary_get_bool(copy, "bool"));
    EXPECT_EQ(std::memcmp(xpc_dictionary_get_uuid(copy, "uuid"), uuid, 16), 0);
    std::size_t length = 0;
    const void* data = xpc_dictionary_get_data(copy, "data", &length);
    ASSERT_EQ(length, 3u);
    EXPECT_EQ(std::memcmp(data, "\0\1\2", 3), 0);
    EXPECT_EQ(xpc_get_type(xpc_dictionary_get_value(copy, "endpoint")), XPC_TYPE_ENDPOINT);
    xpc_object_t decodedArray = xpc_dictionary_get_value(copy, "array");
    ASSERT_EQ(xpc_array_get_count(decodedArray), 1u);
    EXPECT_EQ(xpc_get_type(xpc_array_get_value(decodedArray, 0)), XPC_TYPE_NULL);
    // Writing through the decoded descriptor and reading the byte from the original pipe's read
    // end shows that it is the same pipe.
    int writer = xpc_dictionary_dup_fd(copy, "fd");
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "x", 1), 1);
    char byte = 0;
    ASSERT_EQ(::read(pipeEnds[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    // Closes the test's own descriptors: the duplicate from the decoded dictionary and both pairs
    // made at the start.
    for (int fd : {writer, pipeEnds[0], pipeEnds[1], acceptor[0], acceptor[1]}) {
        ::close(fd);
    }
}

// Encoding refuses objects it cannot carry before any bytes exist, each with its own reason.
TEST(Wire, ObjectsThatCannotTravelAreRefusedBeforeSending) {
    struct Case {
        const char* name;
        std::function<XPCObject()> build;
        const char* expected;
    };
    const Case cases[] = {
        {"a connection",
         [] {
             auto message = XPCObject::adopting(xpc_dictionary_create_empty());
             // A connection object has no wire form.
             auto connection = XPCObject::adopting(xpc_connection_create_mach_service("x", nullptr, 0));
             xpc_dictionary_set_value(message.get(), "c", connection.get());
             return message;
         },
         "cannot be sent"},
        {"an error",
         [] {
             auto message = XPCObject::adopting(xpc_dictionary_create_empty());
             // An error object, here a library constant, cannot be sent either.
             xpc_dictionary_set_value(message.get(), "e", XPC_ERROR_CONNECTION_INVALID);
             return message;
         },
         "cannot be sent"},
        {"nesting too deep",
         [] {
             auto message = XPCObject::adopting(xpc_dictionary_create_empty());
             xpc_object_t current = message.get();
             // Puts `maximumDepth + 1` dictionaries under the top-level one, each stored under
             // "d".
             for (int level = 0; level < Wire::maximumDepth + 1; ++level) {
                 auto inner = XPCObject::adopting(xpc_dictionary_create_empty());
                 xpc_dictionary_set_value(current, "d", inner.get());
                 current = inner.get();
             }
             return message;
         },
         "nesting"},
        {"too large",
         [] {
             auto message = XPCObject::adopting(xpc_dictionary_create_empty());
             // The data value alone is one byte over the packet limit, before any header or key is
             // counted.
             std::vector<char> bytes(Wire::maximumPacketSize + 1);
             xpc_dictionary_set_data(message.get(), "d", bytes.data(), bytes.size());
             return message;
         },
         "larger than"},
        {"not a dictionary", [] { return XPCObject::adopting(xpc_int64_create(1)); }, "must be a dictionary"},
    };
    for (const auto& testCase : cases) {
        // `SCOPED_TRACE` labels any failure with the case name; `ASSERT_FALSE` ends the loop at
        // the first case that encodes.
        SCOPED_TRACE(testCase.name);
        auto message = testCase.build();
        auto encoded = Wire::encode({}, message.get());
        ASSERT_FALSE(encoded.has_value());
        EXPECT_NE(encoded.error().find(testCase.expected), std::string::npos) << encoded.error();
    }
}

} // namespace
