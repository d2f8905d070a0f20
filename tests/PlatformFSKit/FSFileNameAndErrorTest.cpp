/*
 * Checks FSFileName, a name held as bytes in storage that copies share, and FSError, a
 * std::system_error that carries an error code and, for POSIX codes, the POSIX number. The
 * FSFileName tests cover identity between copies against byte equality, the data initializer
 * taking its own copy, the empty name, and string() giving text only for well-formed UTF-8. The
 * FSError tests cover errors made from POSIX codes, FSError::bridging turning any exception_ptr
 * into an FSError, and the text that what() gives in each case.
 */
#include "Platform/FSKit/FSError.hpp"
#include "Platform/FSKit/FSFileName.hpp"
#include "Platform/Tasks/POSIXFailure.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace FSKit;

namespace {

// Lets cases be written as numbers or characters; each value becomes one std::byte.
std::vector<std::byte> bytes(std::initializer_list<int> values)
{
    std::vector<std::byte> result;
    for (int value : values) result.push_back(static_cast<std::byte>(value));
    return result;
}

TEST(FSFileName, CopiesShareTheBytesOfOneName)
{
    const auto name = FSFileName::initWithString("hello");
    const auto copy = name;
    // isSameObject tells whether two names share storage, while == (below) compares bytes, so a
    // name made separately from the same text is equal but not the same object.
    EXPECT_TRUE(copy.isSameObject(name));
    // Equal data() pointers prove that the copy shares the first name's bytes.
    EXPECT_EQ(copy.data().data(), name.data().data()) << "a copy must not copy the bytes";
    EXPECT_EQ(copy.storage().get(), name.storage().get());

    const auto equal = FSFileName::initWithString("hello");
    EXPECT_EQ(equal, name);
    EXPECT_FALSE(equal.isSameObject(name));
}

TEST(FSFileName, DataInitializerTakesItsOwnCopyOfTheBytes)
{
    auto source = bytes({'a', 0, 'b'});
    const auto name = FSFileName::initWithData(source);
    // Changing the source after construction must not reach the name; the zero byte is kept and
    // counts toward the size of 3.
    source[0] = std::byte{'z'};
    ASSERT_EQ(name.data().size(), 3u);
    EXPECT_EQ(name.data()[0], std::byte{'a'});
    EXPECT_EQ(name.data()[1], std::byte{0}) << "a zero byte is part of the name";
}

TEST(FSFileName, EmptyNameHasNoBytesAndEmptyText)
{
    const FSFileName empty;
    EXPECT_TRUE(empty.data().empty());
    // The empty name has empty text rather than no text, and it equals a name made from no bytes.
    EXPECT_EQ(empty.string(), std::optional<std::string>(""));
    EXPECT_EQ(empty, FSFileName::initWithData({}));
}

struct TextCase {
    std::string name;
    std::vector<std::byte> data;
    std::optional<std::string> text;
    friend void PrintTo(const TextCase& testCase, std::ostream* out) { *out << testCase.name; }
};

class FSFileNameText : public testing::TestWithParam<TextCase> {};

TEST_P(FSFileNameText, IsTheBytesWhenTheyAreUTF8AndNothingOtherwise)
{
    EXPECT_EQ(FSFileName::initWithData(GetParam().data).string(), GetParam().text);
}

// Valid ASCII, two-byte and four-byte sequences come back unchanged. Rejected are a continuation
// byte with no lead byte, a sequence cut short after 'a', an overlong encoding, a surrogate, a
// value above the Unicode range, and a byte that cannot start a sequence.
INSTANTIATE_TEST_SUITE_P(
    Encodings, FSFileNameText,
    testing::Values(TextCase{"ascii", bytes({'a', 'b'}), "ab"},
                    TextCase{"twoByte", bytes({0xC3, 0xA9}), "\xC3\xA9"},
                    TextCase{"fourByte", bytes({0xF0, 0x9F, 0x98, 0x80}), "\xF0\x9F\x98\x80"},
                    TextCase{"loneContinuation", bytes({0x80}), std::nullopt},
                    TextCase{"truncated", bytes({'a', 0xE2, 0x82}), std::nullopt},
                    TextCase{"overlong", bytes({0xC0, 0xAF}), std::nullopt},
                    TextCase{"surrogate", bytes({0xED, 0xA0, 0x80}), std::nullopt},
                    TextCase{"aboveUnicode", bytes({0xF4, 0x90, 0x80, 0x80}), std::nullopt},
                    TextCase{"invalidLead", bytes({0xFF}), std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(FSError, FromPOSIXCodeCarriesTheCodeAndIsThrowable)
{
    // The code is in the generic category with the POSIX number, the error is thrown and caught as
    // std::system_error, what() is the plain POSIX text, and == compares codes.
    const auto error = fs_errorForPOSIXError(ENXIO);
    EXPECT_EQ(error.posixCode(), std::optional<int>(ENXIO));
    EXPECT_EQ(error.code(), std::error_code(ENXIO, std::generic_category()));
    try {
        throw fs_errorForPOSIXError(ENOENT);
    } catch (const std::system_error& caught) {
        EXPECT_EQ(caught.code().value(), ENOENT);
    }
    EXPECT_STREQ(fs_errorForPOSIXError(ENOENT).what(), "No such file or directory");
    EXPECT_EQ(fs_errorForPOSIXError(EIO), fs_errorForPOSIXError(EIO));
    EXPECT_FALSE(fs_errorForPOSIXError(EIO) == fs_errorForPOSIXError(EPERM));
}

// error is the exception to bridge; code and posixCode are what the bridged FSError must report.
struct BridgeCase {
    std::string name;
    std::exception_ptr error;
    std::error_code code;
    std::optional<int> posixCode;
    friend void PrintTo(const BridgeCase& testCase, std::ostream* out) { *out << testCase.name; }
};

class FSErrorBridging : public testing::TestWithParam<BridgeCase> {};

TEST_P(FSErrorBridging, GivesTheErrorObjectFSKitReceives)
{
    const auto bridged = FSError::bridging(GetParam().error);
    EXPECT_EQ(bridged.code(), GetParam().code);
    EXPECT_EQ(bridged.posixCode(), GetParam().posixCode);
}

// An FSError or a generic-category system_error keeps its code and its POSIX number. A
// system_error of another category keeps its code but has no POSIX number, and any other
// exception, or a thrown value that is not an exception, becomes code 1 in bridgedErrorCategory.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FSErrorBridging,
    testing::Values(
        BridgeCase{"fsError", std::make_exception_ptr(fs_errorForPOSIXError(EACCES)),
                   std::error_code(EACCES, std::generic_category()), EACCES},
        BridgeCase{"posixSystemError",
                   std::make_exception_ptr(std::system_error(std::error_code(ENOTSUP, std::generic_category()))),
                   std::error_code(ENOTSUP, std::generic_category()), ENOTSUP},
        BridgeCase{"otherCategory",
                   std::make_exception_ptr(std::system_error(std::make_error_code(std::future_errc::no_state))),
                   std::make_error_code(std::future_errc::no_state), std::nullopt},
        BridgeCase{"plainException", std::make_exception_ptr(std::runtime_error("boom")),
                   std::error_code(1, bridgedErrorCategory()), std::nullopt},
        BridgeCase{"notAnException", std::make_exception_ptr(42), std::error_code(1, bridgedErrorCategory()),
                   std::nullopt},
        // Told by identity, without raising it: the same error as a raised one.
        BridgeCase{"sharedPOSIXFailure", Concurrency::posixFailure(ENODATA), std::error_code(ENODATA, std::generic_category()),
                   ENODATA}),
    [](const auto& info) { return info.param.name; });

// What a person reads: what the error object says, with the POSIX text of a POSIX code, once.
TEST(FSErrorBridging, ReadsAsWhatTheErrorSaysInWords)
{
    // The message of a plain exception is kept as it is, and a thrown non-exception reads as
    // "unknown error". A context string is joined to the POSIX text with ": ", and an error with
    // only a POSIX code reads as that text alone, with no repetition.
    EXPECT_STREQ(FSError::bridging(std::make_exception_ptr(std::runtime_error("volume went away"))).what(),
                 "volume went away");
    EXPECT_STREQ(FSError::bridging(std::make_exception_ptr(42)).what(), "unknown error");
    EXPECT_STREQ(FSError(std::error_code(ENOENT, std::generic_category()), "cannot mount on /m").what(),
                 "cannot mount on /m: No such file or directory");
    EXPECT_STREQ(FSError::bridging(std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "open")))
                     .what(),
                 "open: Permission denied");
    EXPECT_STREQ(FSError::bridging(std::make_exception_ptr(fs_errorForPOSIXError(EIO))).what(), "Input/output error");
    EXPECT_STREQ(FSError::bridging(Concurrency::posixFailure(ENOENT)).what(), "No such file or directory");
}

} // namespace
