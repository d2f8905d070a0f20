// The typed wrappers: XPCDictionary's typed access and its extension point, XPCArray.

#include "Platform/XPC/XPCArray.hpp"
#include "Platform/XPC/XPCDictionary.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

// A type of the using code, made storable by specialising the extension point (as the foundation
// does for UUIDs, file handles and arrays).
struct Celsius {
    std::int64_t degrees;
};

// Specialising XPCDictionaryValue gives get and set a reader and a maker for Celsius. read returns
// nullopt for any object that is not an int64, so get<Celsius> yields nothing for a key holding
// another type. make stores the degrees as a plain int64.
template <>
struct XPCDictionaryValue<Celsius> {
    static std::optional<Celsius> read(xpc_object_t object) {
        if (xpc_get_type(object) != XPC_TYPE_INT64) {
            return std::nullopt;
        }
        return Celsius{xpc_int64_get_value(object)};
    }
    static xpc_object_t make(const Celsius& value) { return xpc_int64_create(value.degrees); }
};

namespace {

// Each key is read back under its own type and under each of the other two. A mismatched type and
// an absent key both give nullopt rather than throwing, and the failed reads add no keys, so the
// count stays at 3.
TEST(XPCDictionary, TypedValuesReadBackOnlyAsTheirOwnType) {
    XPCDictionary dictionary;
    dictionary.set<std::string>("string", "text");
    dictionary.set<bool>("bool", true);
    dictionary.set<std::int64_t>("int64", -7);

    EXPECT_EQ(dictionary.get<std::string>("string"), "text");
    EXPECT_EQ(dictionary.get<bool>("bool"), true);
    EXPECT_EQ(dictionary.get<std::int64_t>("int64"), -7);

    EXPECT_EQ(dictionary.get<bool>("string"), std::nullopt);
    EXPECT_EQ(dictionary.get<std::int64_t>("bool"), std::nullopt);
    EXPECT_EQ(dictionary.get<std::string>("int64"), std::nullopt);
    EXPECT_EQ(dictionary.get<std::string>("missing"), std::nullopt);
    EXPECT_EQ(dictionary.count(), 3u);
}

// Setting nullopt removes a key that is present and does nothing for one that is absent, so only
// the first set adds to the count.
TEST(XPCDictionary, AssigningNothingRemovesAPresentKeyAndLeavesAnAbsentOne) {
    XPCDictionary dictionary;
    dictionary.set<std::string>("kept", "yes");
    dictionary.set<std::string>("absent", std::nullopt);
    EXPECT_EQ(dictionary.count(), 1u);
    dictionary.set<std::string>("kept", std::nullopt);
    EXPECT_EQ(dictionary.count(), 0u);
}

TEST(XPCDictionary, RawObjectsAndNestedDictionaries) {
    XPCDictionary inner;
    inner.set<std::int64_t>("n", 1);
    XPCDictionary outer;
    outer.set<XPCDictionary>("inner", inner);
    // The nested dictionary is stored as an XPC dictionary object. It can be read back raw as
    // XPCObject and checked by type, or wrapped again as XPCDictionary to reach its keys. Clearing
    // it through the XPCObject type removes it as well.
    auto raw = outer.get<XPCObject>("inner");
    ASSERT_TRUE(raw);
    EXPECT_EQ(xpc_get_type(raw->get()), XPC_TYPE_DICTIONARY);
    EXPECT_EQ(outer.get<XPCDictionary>("inner")->get<std::int64_t>("n"), 1);
    outer.set<XPCObject>("inner", std::nullopt);
    EXPECT_EQ(outer.count(), 0u);
}

TEST(XPCDictionary, SpecialisedTypesUseTheExtensionPoint) {
    XPCDictionary dictionary;
    dictionary.set<Celsius>("temperature", Celsius{21});
    EXPECT_EQ(dictionary.get<Celsius>("temperature")->degrees, 21);
    // Because make writes a plain int64, the same key also reads back as std::int64_t. Overwriting
    // it with a string makes read see a non-int64 object and return nullopt.
    EXPECT_EQ(dictionary.get<std::int64_t>("temperature"), 21);
    dictionary.set<std::string>("temperature", "warm");
    EXPECT_EQ(dictionary.get<Celsius>("temperature"), std::nullopt);
}

TEST(XPCDictionary, CopiesShareTheDictionary) {
    XPCDictionary original;
    // The copy wraps the same underlying dictionary rather than duplicating it, so a write through
    // the copy shows through the original.
    XPCDictionary copy = original;
    copy.set<bool>("seen", true);
    EXPECT_EQ(original.get<bool>("seen"), true);
}

TEST(XPCDictionary, ValuesThatCannotTravelAreRefused) {
    XPCDictionary dictionary;
    // An embedded NUL raises runtime_error when it is in a value and invalid_argument when it is
    // in a key, and neither leaves an entry behind. Wrapping an object that is not a dictionary is
    // refused at construction.
    EXPECT_THROW(dictionary.set<std::string>("string", std::string("a\0b", 3)), std::runtime_error);
    EXPECT_THROW(dictionary.set<bool>(std::string_view("k\0ey", 4), true), std::invalid_argument);
    EXPECT_EQ(dictionary.count(), 0u);
    auto string = XPCObject::adopting(xpc_string_create("not a dictionary"));
    EXPECT_THROW(XPCDictionary{string.get()}, std::invalid_argument);
}

TEST(XPCDictionary, ALocalDictionaryHasNoRequestToReplyTo) {
    XPCDictionary request;
    // reply returns false for a dictionary built locally, because it was not received as a
    // request.
    EXPECT_FALSE(request.reply(XPCDictionary()));
}

TEST(XPCArray, WrapsTheObjectAsItIs) {
    auto string = XPCObject::adopting(xpc_string_create("not an array"));
    // XPCArray, unlike XPCDictionary, does not check the object's type. The wrapped string comes
    // back unchanged, and debugDescription prints it as a string.
    XPCArray wrapped(string.get());
    EXPECT_EQ(wrapped.withUnsafeUnderlyingArray([](xpc_object_t object) { return object; }), string.get());
    EXPECT_EQ(wrapped.debugDescription(), "\"not an array\"");

    XPCArray empty;
    EXPECT_EQ(empty.debugDescription(), "[]");
    // withUnsafeUnderlyingArray hands the wrapped object to the closure, so an append made through
    // it changes what the array describes afterwards.
    empty.withUnsafeUnderlyingArray([](xpc_object_t array) {
        auto value = XPCObject::adopting(xpc_string_create("ro"));
        xpc_array_append_value(array, value.get());
    });
    EXPECT_EQ(empty.debugDescription(), "[ \"ro\" ]");
}

} // namespace
