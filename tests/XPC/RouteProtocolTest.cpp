/*
 * Unit tests for the route protocol's parts, run without any connection. They cover the JSON
 * encoder and decoder that turn values into XPC data objects and back, and the packing and
 * unpacking of request and reply dictionaries. They also cover decodeReply, which picks a value or
 * a failure according to the route's shape, and parseBundleVersion. The small helpers at the top
 * build the XPC data, string and dictionary objects that each test feeds in or compares against.
 */
#include "RouteTestSupport.hpp"

#include "Platform/Log/LogCapture.hpp"
#include "Platform/XPC/XPCObject.hpp"
#include "XPC/Error.hpp"
#include "XPC/Extensions/BundleVersion.hpp"
#include "XPC/Extensions/JSONDecoder.hpp"
#include "XPC/Extensions/JSONEncoder.hpp"
#include "XPC/Serialization/RouteMessage.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using CVFoundation::Never;
using CVXPC::ConnectionError;
using CVXPC::JSONDecoder;
using CVXPC::JSONEncoder;
using CVXPC::ProtocolError;
using RouteTest::Greeting;
using RouteTest::Refusal;

// Copies the view's bytes into a new XPC data object and wraps it through XPCObject::adopting; no
// terminating NUL is added.
XPCObject data(std::string_view bytes)
{
    return XPCObject::adopting(xpc_data_create(bytes.data(), bytes.size()));
}

std::string bytesOf(const XPCObject& object)
{
    // A non-fatal check, so a wrong type is reported but the helper still returns a string for the
    // caller's comparison.
    EXPECT_EQ(xpc_get_type(object.get()), XPC_TYPE_DATA);
    // The length is passed explicitly because XPC data is not NUL-terminated and the tested
    // strings may hold embedded NUL bytes.
    return std::string(static_cast<const char*>(xpc_data_get_bytes_ptr(object.get())), xpc_data_get_length(object.get()));
}

XPCObject string(const char* text)
{
    return XPCObject::adopting(xpc_string_create(text));
}

XPCObject dictionary()
{
    return XPCObject::adopting(xpc_dictionary_create_empty());
}

// --- JSON coders ---------------------------------------------------------------------------------

TEST(RouteJSONCoding, WritesCompactJSONWithBareTopLevelValues)
{
    const JSONEncoder encoder;
    // Top-level strings and integers are written bare, with no wrapping array or object. Object
    // output has no spaces and puts "count" before "name" even though Greeting is built name
    // first.
    EXPECT_EQ(bytesOf(encoder.encode(std::string("version"))), "\"version\"");
    EXPECT_EQ(bytesOf(encoder.encode(std::int64_t{2})), "2");
    EXPECT_EQ(bytesOf(encoder.encode(std::int64_t{-1})), "-1");
    EXPECT_EQ(bytesOf(encoder.encode(Greeting{"a b", 3})), R"({"count":3,"name":"a b"})");
}

TEST(RouteJSONCoding, NamesThatJSONEscapesComeBackUnchanged)
{
    // The explicit length 10 keeps the bytes after the embedded NUL in "nul\0inside"; building
    // from the literal alone would stop at the NUL.
    const std::vector<std::string> names = {
        "quote\"d", "back\\slash", std::string("control\x01\x1f\n\t\r", 10), "slash/ed", "caf\xc3\xa9", "",
        std::string("nul\0inside", 10),
    };
    const JSONEncoder encoder;
    const JSONDecoder decoder;
    for (const auto& name : names) {
        // PrintToString adds the escaped name to a failure message, so unprintable names can still
        // be told apart.
        EXPECT_EQ(decoder.decode<std::string>(encoder.encode(name).get()), name) << testing::PrintToString(name);
    }
}

TEST(RouteJSONCoding, TextThatIsNotUTF8CannotBeEncoded)
{
    const JSONEncoder encoder;
    // Invalid UTF-8 is not written out as raw bytes: the library's type_error reaches the caller
    // unchanged.
    EXPECT_THROW((void)encoder.encode(std::string("bad \xff byte")), nlohmann::json::type_error);
}

TEST(RouteJSONCoding, OnlyDataObjectsAreDecodable)
{
    const JSONDecoder decoder;
    // One object of each non-data kind, including a string whose text is itself valid JSON, to
    // show the decoder checks the XPC type before it parses anything.
    const std::vector<XPCObject> objects = {
        dictionary(),
        string("\"text\""),
        XPCObject::adopting(xpc_int64_create(2)),
        XPCObject::adopting(xpc_null_create()),
    };
    for (const auto& object : objects) {
        // A try/catch is used instead of EXPECT_THROW, so the exact error case can be compared as
        // well as the exception type.
        try {
            (void)decoder.decode<std::string>(object.get());
            ADD_FAILURE() << "decoded " << xpc_get_type(object.get());
        } catch (const JSONDecoder::Error& error) {
            EXPECT_EQ(error, JSONDecoder::Error(JSONDecoder::Error::nonDecodableType));
        }
    }
    EXPECT_THROW((void)decoder.decode<std::string>(nullptr), JSONDecoder::Error);
}

TEST(RouteJSONCoding, MalformedOrMismatchedJSONFailsWithTheParsersErrors)
{
    const JSONDecoder decoder;
    // Parser errors come through unwrapped. An unterminated string gives parse_error, and so does
    // a trailing second value ("2 3"). Empty input is only required to throw some std::exception.
    // A JSON string read as an integer gives type_error, and a missing "count" field gives
    // out_of_range. The last line shows that surrounding whitespace is accepted and a negative
    // count decodes.
    EXPECT_THROW((void)decoder.decode<std::string>(data("\"open").get()), nlohmann::json::parse_error);
    EXPECT_THROW((void)decoder.decode<std::int64_t>(data("2 3").get()), nlohmann::json::parse_error);
    EXPECT_THROW((void)decoder.decode<std::int64_t>(data("").get()), std::exception);
    EXPECT_THROW((void)decoder.decode<std::int64_t>(data("\"2\"").get()), nlohmann::json::type_error);
    EXPECT_THROW((void)decoder.decode<Greeting>(data(R"({"name":"a"})").get()), nlohmann::json::out_of_range);
    EXPECT_EQ(decoder.decode<Greeting>(data(R"( {"name":"a","count":-4} )").get()), (Greeting{"a", -4}));
}

// --- request and reply dictionaries --------------------------------------------------------------

TEST(RouteRequest, CarriesRouteAndOnlyAGivenMessage)
{
    const auto route = data("\"r\"");
    // unpackRequest gives back the same route object that was packed, not a re-encoded copy.
    const auto withMessage = CVXPC::packRequest(route, data("1"));
    const auto parts = CVXPC::unpackRequest(withMessage.get());
    EXPECT_EQ(parts.route, route);
    EXPECT_EQ(bytesOf(parts.message), "1");

    // An empty XPCObject message is left out entirely, so the dictionary holds only the route key.
    const auto withoutMessage = CVXPC::packRequest(route, {});
    EXPECT_EQ(xpc_dictionary_get_count(withoutMessage.get()), 1u);
    EXPECT_FALSE(CVXPC::unpackRequest(withoutMessage.get()).message);
    // A dictionary with no route unpacks to an empty route part rather than failing.
    EXPECT_FALSE(CVXPC::unpackRequest(dictionary().get()).route);
}

TEST(RouteRequestDeathTest, NonDictionariesAreBrokenInvariants)
{
    // The threadsafe style re-runs the test binary for the death child instead of forking a
    // process that may already have XPC threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Passing a non-dictionary ends the process with these messages; no exception is thrown.
    EXPECT_DEATH(CVXPC::unpackRequest(string("x").get()), "Expected message to be a dictionary");
    EXPECT_DEATH(CVXPC::packReply({}, string("x").get()), "Expected reply to be a dictionary");
}

TEST(RouteReply, ErrorObjectsBecomeConnectionErrorsWithoutALogLine)
{
    // Each XPC error singleton is paired with the ConnectionError case that unpackReply must
    // produce for it.
    const struct {
        xpc_object_t object;
        ConnectionError::Case expected;
    } cases[] = {
        {XPC_ERROR_CONNECTION_INTERRUPTED, ConnectionError::interruptedConnection},
        {XPC_ERROR_CONNECTION_INVALID, ConnectionError::invalidConnection},
        {XPC_ERROR_TERMINATION_IMMINENT, ConnectionError::imminentTermination},
        {XPC_ERROR_PEER_CODE_SIGNING_REQUIREMENT, ConnectionError::unsatisfiedPeerCodeSigningRequirement},
    };
    // The capture covers the whole loop, so a log line from any case fails the check at the end.
    os::LogCapture capture;
    for (const auto& testCase : cases) {
        try {
            (void)CVXPC::unpackReply(testCase.object);
            ADD_FAILURE() << "no error for case " << testCase.expected;
        } catch (const ConnectionError& error) {
            EXPECT_EQ(error, ConnectionError(testCase.expected));
        }
    }
    // These connection errors are left to the caller to report, so unpackReply itself must log
    // nothing.
    EXPECT_TRUE(capture.records().empty());
}

TEST(RouteReply, AnythingButADictionaryOrErrorIsUnexpected)
{
    // An empty XPCObject is included as well, so a null reply is also reported as unexpectedType.
    const std::vector<XPCObject> replies = {
        string("reply"),
        XPCObject::adopting(xpc_int64_create(7)),
        data("{}"),
        XPCObject::adopting(xpc_array_create_empty()),
        XPCObject(),
    };
    for (const auto& reply : replies) {
        try {
            (void)CVXPC::unpackReply(reply.get());
            ADD_FAILURE() << "no error";
        } catch (const ProtocolError& error) {
            EXPECT_EQ(error, ProtocolError(ProtocolError::unexpectedType));
        }
    }
}

TEST(RouteReply, PartsOfAnyTypeAreTakenAsTheyAre)
{
    const auto reply = dictionary();
    const auto nested = dictionary();
    // Neither part is JSON data here, because message is a dictionary and error is a string.
    // unpackReply still takes both as they are, and ignores the unknown "other" key.
    xpc_dictionary_set_value(reply.get(), "message", nested.get());
    xpc_dictionary_set_string(reply.get(), "error", "text");
    xpc_dictionary_set_string(reply.get(), "other", "ignored");
    const auto parts = CVXPC::unpackReply(reply.get());
    EXPECT_EQ(parts.message, nested);
    EXPECT_EQ(xpc_get_type(parts.error.get()), XPC_TYPE_STRING);

    const auto packed = dictionary();
    CVXPC::packReply(parts, packed.get());
    EXPECT_EQ(xpc_dictionary_get_value(packed.get(), "message"), nested.get());
    // The count of 2 shows that only the message and error parts are written back; "other" did not
    // survive into the parts.
    EXPECT_EQ(xpc_dictionary_get_count(packed.get()), 2u);
}

// --- reading a reply by the route's shape --------------------------------------------------------

template <class R, class F>
auto decode(XPCObject message, XPCObject error)
{
    // Builds reply parts from the given objects, where an empty XPCObject stands for an absent
    // part, and decodes them with a fresh JSONDecoder.
    return CVXPC::decodeReply<R, F>(JSONDecoder(), CVXPC::RouteReplyParts{std::move(message), std::move(error)});
}

// Takes a plain function pointer, so the tests pass captureless lambdas converted with a unary +.
template <class Outcome>
void expectMissingMessagePart(Outcome (*read)())
{
    try {
        (void)read();
        ADD_FAILURE() << "no error";
    } catch (const ProtocolError& error) {
        EXPECT_EQ(error, ProtocolError(ProtocolError::missingMessagePart));
    }
}

TEST(RouteReplyDecoding, ValueOrFailure)
{
    const auto greeting = data(R"({"name":"g","count":1})");
    const auto refusal = data(R"({"code":5,"reason":"no"})");

    // Both parts: the failure wins.
    EXPECT_EQ((decode<Greeting, Refusal>(greeting, refusal)), std::unexpected(Refusal{5, "no"}));
    EXPECT_EQ((decode<Greeting, Refusal>(greeting, {})), (Greeting{"g", 1}));
    // With neither part present, the result is missingMessagePart rather than an empty success.
    expectMissingMessagePart(+[] { return decode<Greeting, Refusal>({}, {}); });

    // A route that cannot fail ignores "error".
    expectMissingMessagePart(+[] { return decode<Greeting, Never>({}, data(R"({"code":1,"reason":""})")); });
    // Under Never the error part is not decoded at all: "0" is not a Refusal, yet the message
    // still decodes.
    EXPECT_EQ((decode<Greeting, Never>(data(R"({"name":"h","count":2})"), data("0"))), (Greeting{"h", 2}));
}

TEST(RouteReplyDecoding, NothingOrFailure)
{
    // A void-valued route succeeds without a message part. A message that is present, like
    // "ignored" below, is not read.
    EXPECT_TRUE((decode<void, Refusal>({}, {})).has_value());
    EXPECT_TRUE((decode<void, Refusal>(data("\"ignored\""), {})).has_value());
    EXPECT_EQ((decode<void, Refusal>({}, data(R"({"code":9,"reason":"r"})"))), std::unexpected(Refusal{9, "r"}));
}

TEST(RouteReplyDecoding, RawObjectsPassUnchanged)
{
    const auto object = dictionary();
    // For XPCObject values the message object itself is returned and compared for identity, with
    // no JSON step.
    EXPECT_EQ((decode<XPCObject, Never>(object, {})), object);
    expectMissingMessagePart(+[] { return decode<XPCObject, Never>({}, {}); });
}

TEST(RouteReplyDecoding, ADictionaryWhereJSONIsExpectedIsNotDecodable)
{
    // A dictionary in either part reaches the JSON decoder and fails as nonDecodableType, which
    // shows the error part is decoded too.
    EXPECT_THROW((decode<Greeting, Refusal>(dictionary(), {})), JSONDecoder::Error);
    EXPECT_THROW((decode<Greeting, Refusal>({}, dictionary())), JSONDecoder::Error);
}

// --- the built-in route's number -----------------------------------------------------------------

TEST(RouteBundleVersion, OnlyPlainSignedDecimalIntegers)
{
    // Cases include one optional leading sign, leading zeros, and both int64 limits, each
    // accepted. Values one past either limit are rejected. So are empty or sign-only text, doubled
    // signs, surrounding spaces, decimal points, hex prefixes, dotted versions and words.
    const struct {
        std::string_view text;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"2", 2},
        {"+2", 2},
        {"-2", -2},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-2", std::nullopt},
        {"--2", std::nullopt},
        {" 2", std::nullopt},
        {"2 ", std::nullopt},
        {"2.0", std::nullopt},
        {"0x2", std::nullopt},
        {"1.2.3", std::nullopt},
        {"two", std::nullopt},
    };
    for (const auto& testCase : cases) {
        // Quoting the text in the failure message makes the empty and whitespace cases readable.
        EXPECT_EQ(CVXPC::parseBundleVersion(testCase.text), testCase.expected) << '"' << testCase.text << '"';
    }
}

} // namespace
