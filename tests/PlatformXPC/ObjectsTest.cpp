// The object calls of the C interface: typed getters, key removal, descriptors, singletons,
// replies, transactions and descriptions.

#include "Platform/XPC/XPCObject.hpp"
#include "Platform/XPC/xpc.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Sixteen bytes used as the uuid value. The getter test compares the stored copy byte for byte,
// and the description test expects them in its text.
const std::uint8_t uuidBytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

std::string description(xpc_object_t object) {
    // xpc_copy_description returns a malloc'd string. It is copied into the std::string before
    // being freed.
    char* text = xpc_copy_description(object);
    std::string result = text;
    std::free(text);
    return result;
}

// One dictionary holding a value of every kind, each under its own key.
class TypedGetters : public ::testing::Test {
protected:
    // Both pipe ends are closed right after set_fd because the dictionary keeps its own duplicate,
    // which the tests later dup.
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        xpc_dictionary_set_string(dictionary.get(), "string", "text");
        xpc_dictionary_set_int64(dictionary.get(), "int64", 42);
        xpc_dictionary_set_bool(dictionary.get(), "bool", true);
        xpc_dictionary_set_uuid(dictionary.get(), "uuid", uuidBytes);
        xpc_dictionary_set_data(dictionary.get(), "data", "abc", 3);
        xpc_dictionary_set_fd(dictionary.get(), "fd", ends[0]);
        ::close(ends[0]);
        ::close(ends[1]);
        auto array = XPCObject::adopting(xpc_array_create_empty());
        xpc_dictionary_set_value(dictionary.get(), "array", array.get());
    }

    // gtest builds a new fixture for each TEST_F, so every test starts from this full dictionary.
    XPCObject dictionary = XPCObject::adopting(xpc_dictionary_create_empty());
};

TEST_F(TypedGetters, EachGetterSeesOnlyItsOwnKind) {
    // "missing" checks that every getter returns its empty value for an absent key.
    const char* keys[] = {"string", "int64", "bool", "uuid", "data", "fd", "array", "missing"};
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        std::string name = key;
        const char* string = xpc_dictionary_get_string(dictionary.get(), key);
        EXPECT_EQ(string != nullptr, name == "string");
        // A key of another kind, or no key, reads as 0 or false rather than failing.
        EXPECT_EQ(xpc_dictionary_get_int64(dictionary.get(), key), name == "int64" ? 42 : 0);
        EXPECT_EQ(xpc_dictionary_get_bool(dictionary.get(), key), name == "bool");
        EXPECT_EQ(xpc_dictionary_get_uuid(dictionary.get(), key) != nullptr, name == "uuid");
        // length starts at 99 so the check proves the getter writes 0 on a miss instead of leaving
        // the value alone.
        std::size_t length = 99;
        const void* data = xpc_dictionary_get_data(dictionary.get(), key, &length);
        EXPECT_EQ(data != nullptr, name == "data");
        EXPECT_EQ(length, name == "data" ? 3u : 0u);
        // dup_fd hands out a new descriptor owned by the caller, so it is closed here.
        int fd = xpc_dictionary_dup_fd(dictionary.get(), key);
        EXPECT_EQ(fd >= 0, name == "fd");
        if (fd >= 0) {
            ::close(fd);
        }
        EXPECT_EQ(xpc_dictionary_get_value(dictionary.get(), key) != nullptr, name != "missing");
    }
    EXPECT_STREQ(xpc_dictionary_get_string(dictionary.get(), "string"), "text");
    EXPECT_EQ(std::memcmp(xpc_dictionary_get_uuid(dictionary.get(), "uuid"), uuidBytes, 16), 0);
}

TEST_F(TypedGetters, SettingNothingRemovesTheKeyAndOnlyThatKey) {
    std::size_t before = xpc_dictionary_get_count(dictionary.get());
    // Setting null on an absent key must leave the count unchanged.
    xpc_dictionary_set_value(dictionary.get(), "absent", nullptr);
    EXPECT_EQ(xpc_dictionary_get_count(dictionary.get()), before);
    // On a present key, setting null removes exactly that key, so the count drops by one.
    xpc_dictionary_set_value(dictionary.get(), "string", nullptr);
    EXPECT_EQ(xpc_dictionary_get_value(dictionary.get(), "string"), nullptr);
    EXPECT_EQ(xpc_dictionary_get_count(dictionary.get()), before - 1);
}

TEST_F(TypedGetters, ADescriptorThatCannotBeDuplicatedLeavesTheKeyAsItWas) {
    // -1 cannot be duplicated, so the call is ignored and "fd" still yields the earlier pipe end.
    xpc_dictionary_set_fd(dictionary.get(), "fd", -1);
    int fd = xpc_dictionary_dup_fd(dictionary.get(), "fd");
    EXPECT_GE(fd, 0);
    ::close(fd);
}

TEST(Descriptors, TheObjectKeepsItsOwnDuplicateAndEachDupIsFresh) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // xpc_fd_create stores a duplicate of ends[1], as the close below relies on.
    auto object = XPCObject::adopting(xpc_fd_create(ends[1]));
    ASSERT_TRUE(object);
    ::close(ends[1]); // the object's duplicate keeps the pipe open

    int first = xpc_fd_dup(object.get());
    int second = xpc_fd_dup(object.get());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // Two dups give two distinct descriptors, each with close-on-exec set.
    EXPECT_NE(first, second);
    EXPECT_TRUE(::fcntl(first, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(::write(first, "a", 1), 1);
    ASSERT_EQ(::write(second, "b", 1), 1);
    ::close(first);
    ::close(second);
    // Dropping the object releases its duplicate, the last remaining write end.
    object = XPCObject();

    // Every write end is closed now: the reader sees both bytes, then the end.
    char buffer[4];
    // Both writes went into the same pipe, so one read returns 2 bytes. The next read returns 0
    // because no write end remains.
    EXPECT_EQ(::read(ends[0], buffer, sizeof buffer), 2);
    EXPECT_EQ(::read(ends[0], buffer, sizeof buffer), 0);
    ::close(ends[0]);
}

TEST(Descriptors, NoDescriptorFromOtherObjects) {
    auto string = XPCObject::adopting(xpc_string_create("3"));
    // Objects that are not descriptors, and null, give -1. A descriptor of -1 yields no object.
    EXPECT_EQ(xpc_fd_dup(string.get()), -1);
    EXPECT_EQ(xpc_fd_dup(nullptr), -1);
    EXPECT_EQ(xpc_fd_create(-1), nullptr);
}

TEST(Singletons, BooleansAndErrorsAreComparedByIdentity) {
    // Booleans come back as the shared singletons, so comparing pointers is enough.
    EXPECT_EQ(xpc_bool_create(true), XPC_BOOL_TRUE);
    EXPECT_EQ(xpc_bool_create(false), XPC_BOOL_FALSE);
    const xpc_object_t errors[] = {XPC_ERROR_CONNECTION_INTERRUPTED, XPC_ERROR_CONNECTION_INVALID,
                                   XPC_ERROR_TERMINATION_IMMINENT, XPC_ERROR_PEER_CODE_SIGNING_REQUIREMENT};
    for (std::size_t index = 0; index < std::size(errors); ++index) {
        EXPECT_EQ(xpc_get_type(errors[index]), XPC_TYPE_ERROR);
        for (std::size_t other = index + 1; other < std::size(errors); ++other) {
            EXPECT_NE(errors[index], errors[other]);
        }
        // Releasing a singleton more often than it was retained must not free it.
        xpc_release(errors[index]);
        xpc_release(errors[index]);
        EXPECT_EQ(xpc_get_type(errors[index]), XPC_TYPE_ERROR);
    }
    EXPECT_EQ(description(XPC_ERROR_CONNECTION_INVALID), "<error: Connection invalid>");
}

TEST(Replies, OnlyReceivedRequestsThatExpectOneGetAReply) {
    auto local = XPCObject::adopting(xpc_dictionary_create_empty());
    // A dictionary built locally was never received, so it gets no reply and no remote connection.
    // A string gets no reply either.
    EXPECT_EQ(xpc_dictionary_create_reply(local.get()), nullptr);
    EXPECT_EQ(xpc_dictionary_get_remote_connection(local.get()), nullptr);
    auto string = XPCObject::adopting(xpc_string_create("x"));
    EXPECT_EQ(xpc_dictionary_create_reply(string.get()), nullptr);
}

TEST(Transactions, CountOpenTransactions) {
    // Compared with the starting count rather than zero, so the check holds whatever the process
    // already has open.
    long before = CVPlatformXPC::transactionCount();
    xpc_transaction_begin();
    xpc_transaction_begin();
    EXPECT_EQ(CVPlatformXPC::transactionCount(), before + 2);
    xpc_transaction_end();
    xpc_transaction_end();
    EXPECT_EQ(CVPlatformXPC::transactionCount(), before);
}

TEST(Transactions, EndingMoreThanBegunStopsTheProcess) {
    // The threadsafe style re-runs the test binary in the child instead of forking a process that
    // may already run the layer's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must die with a message containing the quoted text.
    EXPECT_DEATH(xpc_transaction_end(), "without a matching xpc_transaction_begin");
}

TEST(Arrays, HoldValuesInOrder) {
    auto one = XPCObject::adopting(xpc_int64_create(1));
    auto two = XPCObject::adopting(xpc_string_create("two"));
    xpc_object_t values[] = {one.get(), two.get()};
    auto array = XPCObject::adopting(xpc_array_create(values, 2));
    EXPECT_EQ(xpc_array_get_count(array.get()), 2u);
    EXPECT_EQ(xpc_array_get_value(array.get(), 1), two.get());
    // Index 2 is one past the last of 2 values, so it gives null.
    EXPECT_EQ(xpc_array_get_value(array.get(), 2), nullptr);
    std::string seen;
    // The callback returns true every time, so apply visits both values and reports true.
    EXPECT_TRUE(xpc_array_apply(array.get(), [&](std::size_t index, xpc_object_t value) {
        seen += std::to_string(index) + description(value) + ";";
        return true;
    }));
    // Trace: index 0 with 1 gives "01;", and index 1 with the quoted string gives "1"two";".
    EXPECT_EQ(seen, "01;1\"two\";");
}

TEST(Descriptions, ShowValuesAndNesting) {
    auto empty = XPCObject::adopting(xpc_array_create_empty());
    EXPECT_EQ(description(empty.get()), "[]");
    auto dictionary = XPCObject::adopting(xpc_dictionary_create_empty());
    auto options = XPCObject::adopting(xpc_array_create_empty());
    auto rw = XPCObject::adopting(xpc_string_create("rw"));
    xpc_array_append_value(options.get(), rw.get());
    xpc_dictionary_set_value(dictionary.get(), "Options", options.get());
    xpc_dictionary_set_bool(dictionary.get(), "Flag", false);
    xpc_dictionary_set_uuid(dictionary.get(), "UUID", uuidBytes);
    // Options was inserted before Flag, yet the expected text lists Flag, Options, UUID.
    EXPECT_EQ(description(dictionary.get()),
              "{ \"Flag\": false, \"Options\": [ \"rw\" ], \"UUID\": <uuid 00112233-4455-6677-8899-AABBCCDDEEFF> }");
    // Deep nesting is described to a bounded depth.
    auto outer = XPCObject::adopting(xpc_array_create_empty());
    xpc_object_t current = outer.get();
    // Forty levels of nesting, deep enough that the description must be cut short with "...".
    for (int level = 0; level < 40; ++level) {
        auto inner = XPCObject::adopting(xpc_array_create_empty());
        xpc_array_append_value(current, inner.get());
        // Appending retains inner, so current stays valid after inner's reference is dropped at
        // the end of the iteration.
        current = inner.get();
    }
    EXPECT_NE(description(outer.get()).find("..."), std::string::npos);
}

} // namespace
