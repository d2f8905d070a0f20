// The two handlers of broker-service on a real XPC connection in this process, dispatched the way
// the operation-keyed server does it, with the broker's clock under the test's control.

#include "Broker/VolumeHandlers.hpp"
#include "Foundation/Extensions/XPCDictionary.hpp"
#include "Platform/Log/LogCapture.hpp"
#include "Platform/Tasks/Executor.hpp"
#include "Platform/Tasks/ManualClock.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "Platform/XPC/XPCObject.hpp"
#include "Platform/XPC/xpc.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Concurrency::ManualClock;
using CVFoundation::UUID;
using Broker = CVBroker::VolumeBroker<ManualClock>;

// Any operation other than "volume-advertise" goes to the discover handler, so the invalid cases
// below reach a handler either way. The peer is cancelled only after the handler's task has
// finished. A request the handler leaves unanswered therefore reaches the client as an error
// object, which InvalidRequestTest checks.
Concurrency::Task<void> serve(XPCObject request, XPCObject peer, std::shared_ptr<Broker> broker)
{
    XPCDictionary message(request.get());
    const auto operation = message.get<std::string>("Operation");
    if (operation == "volume-advertise") {
        auto handled = CVBroker::handleVolumeAdvertise<ManualClock>(message, broker);
        co_await handled;
    } else {
        auto handled = CVBroker::handleVolumeDiscover<ManualClock>(message, broker);
        co_await handled;
    }
    // As the server does: a peer's connection ends with its request.
    xpc_connection_cancel(peer.get());
}

// An anonymous listener whose peers' requests go to the handlers.
XPCObject makeService(std::shared_ptr<Broker> broker)
{
    // A connection made with no name and no queue is an anonymous listener. Clients reach it only
    // through an endpoint made from it, such as serviceEndpoint in the fixture.
    auto listener = XPCObject::adopting(xpc_connection_create(nullptr, nullptr));
    xpc_connection_set_event_handler(listener.get(), [broker](xpc_object_t peer) {
        if (xpc_get_type(peer) != XPC_TYPE_CONNECTION) {
            return;
        }
        // The request and the peer are retained into the spawned task because the task runs after
        // this event handler has returned. serve() then cancels the peer it holds.
        xpc_connection_set_event_handler(peer, [peer, broker](xpc_object_t request) {
            if (xpc_get_type(request) == XPC_TYPE_DICTIONARY) {
                Concurrency::spawn([request = XPCObject::retaining(request), connection = XPCObject::retaining(peer),
                                    broker] { return serve(request, connection, broker); });
            }
        });
        // An XPC connection delivers no events until it is activated, so each new peer is
        // activated once its handler is set.
        xpc_connection_activate(peer);
    });
    xpc_connection_activate(listener.get());
    return listener;
}

// The volume's own endpoint: answers a greeting with "Answer".
XPCObject makeVolumeListener()
{
    auto listener = XPCObject::adopting(xpc_connection_create(nullptr, nullptr));
    xpc_connection_set_event_handler(listener.get(), [](xpc_object_t peer) {
        if (xpc_get_type(peer) != XPC_TYPE_CONNECTION) {
            return;
        }
        xpc_connection_set_event_handler(peer, [](xpc_object_t request) {
            if (xpc_get_type(request) != XPC_TYPE_DICTIONARY) {
                return;
            }
            // The reply is made from the request and sent back over the request's own remote
            // connection. That connection belongs to whoever sent the greeting, here the client
            // created by sendThrough in the discovery test.
            auto reply = XPCObject::adopting(xpc_dictionary_create_reply(request));
            xpc_dictionary_set_string(reply.get(), "Answer", "from the volume");
            xpc_connection_send_message(xpc_dictionary_get_remote_connection(request), reply.get());
        });
        xpc_connection_activate(peer);
    });
    xpc_connection_activate(listener.get());
    return listener;
}

// Connects through `endpoint` and sends `message`; the future gives the reply or the error object.
std::future<XPCObject> sendThrough(xpc_object_t endpoint, xpc_object_t message, std::vector<XPCObject>& connections)
{
    // XPC requires an event handler to be set before activation, so a handler that ignores every
    // event is set first. The reply block receives either the reply dictionary or an error object,
    // and the future passes on whichever arrives.
    auto connection = XPCObject::adopting(xpc_connection_create_from_endpoint(endpoint));
    xpc_connection_set_event_handler(connection.get(), [](xpc_object_t) {});
    xpc_connection_activate(connection.get());
    // The promise is shared because the reply block copies it and runs after this function has
    // returned.
    auto replied = std::make_shared<std::promise<XPCObject>>();
    auto reply = replied->get_future();
    xpc_connection_send_message_with_reply(connection.get(), message, nullptr, [replied](xpc_object_t answer) {
        replied->set_value(XPCObject::retaining(answer));
    });
    // The connection is kept in the fixture's list so that it lives until TearDown cancels it.
    connections.push_back(std::move(connection));
    return reply;
}

bool isDictionary(const XPCObject& object)
{
    return xpc_get_type(object.get()) == XPC_TYPE_DICTIONARY;
}

// "Success" of a reply, when it is a boolean.
std::optional<bool> success(const XPCObject& reply)
{
    // A missing key or a non-boolean value gives nullopt. An EXPECT_EQ against false or true
    // therefore fails for such a reply instead of matching.
    xpc_object_t value = xpc_dictionary_get_value(reply.get(), "Success");
    if (value == nullptr || xpc_get_type(value) != XPC_TYPE_BOOL) {
        return std::nullopt;
    }
    return xpc_bool_get_value(value);
}

class VolumeHandlersTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("CV_LOG_PRIVATE", "1", 1); }

    // Every client connection opened through sendThrough is cancelled first, then the two
    // listeners.
    void TearDown() override
    {
        for (auto& connection : connections) {
            xpc_connection_cancel(connection.get());
        }
        xpc_connection_cancel(service.get());
        xpc_connection_cancel(volumeListener.get());
    }

    // The volume goes in as raw UUID bytes, and each argument is added only when given. The
    // invalid cases then overwrite "Volume" with a string.
    XPCObject message(const char* operation, std::optional<UUID> volume, xpc_object_t endpoint)
    {
        auto dictionary = XPCObject::adopting(xpc_dictionary_create_empty());
        xpc_dictionary_set_string(dictionary.get(), "Operation", operation);
        if (volume) {
            xpc_dictionary_set_uuid(dictionary.get(), "Volume", volume->bytes().data());
        }
        if (endpoint) {
            xpc_dictionary_set_value(dictionary.get(), "Endpoint", endpoint);
        }
        return dictionary;
    }

    std::future<XPCObject> send(const XPCObject& request)
    {
        return sendThrough(serviceEndpoint.get(), request.get(), connections);
    }

    std::future<XPCObject> advertise(const UUID& volume, xpc_object_t endpoint)
    {
        return send(message("volume-advertise", volume, endpoint));
    }

    std::future<XPCObject> discover(const UUID& volume) { return send(message("volume-discover", volume, nullptr)); }

    // Waits until the handler has logged its arrival and handed the request to the broker.
    void waitUntilWaiting(const std::string& line)
    {
        // After the log line appears, the idle wait lets the spawned handler task run on to where
        // it waits in the broker. Only then do the tests advance the clock.
        ASSERT_TRUE(log.waitFor([&](const os::LogRecord& record) { return record.message == line; }));
        Concurrency::waitForIdle();
    }

    bool logged(os::LogLevel level, const std::string& message) const
    {
        return log.contains(level, "broker", message);
    }

    os::LogCapture log;
    ManualClock clock;
    // Members are initialised in declaration order: the broker needs the clock, the service needs
    // the broker, and each endpoint needs the listener declared before it. Reordering these fields
    // would hand a constructor an object that is not yet built.
    std::shared_ptr<Broker> broker = std::make_shared<Broker>(clock);
    XPCObject service = makeService(broker);
    XPCObject serviceEndpoint = XPCObject::adopting(xpc_endpoint_create(service.get()));
    XPCObject volumeListener = makeVolumeListener();
    XPCObject volumeEndpoint = XPCObject::adopting(xpc_endpoint_create(volumeListener.get()));
    std::vector<XPCObject> connections;
    // The volume is random for each test, and its string form is used to build every expected log
    // line.
    UUID volume = UUID::random();
    std::string uuid = volume.uuidString();
};

TEST_F(VolumeHandlersTest, ALoneAdvertisementIsAnsweredFalseAfterTenSeconds)
{
    auto reply = advertise(volume, volumeEndpoint.get());
    waitUntilWaiting("Received 'volume-advertise' message for volume " + uuid);

    // At 10 s minus 1 ns no reply has been sent. The last nanosecond, at the following step,
    // reaches exactly 10 s, so the timeout fires when the full 10 s has passed.
    clock.advance(10s - 1ns);
    Concurrency::waitForIdle();
    EXPECT_FALSE(logged(os::LogLevel::info, "Sent 'volume-advertise' reply for volume " + uuid));

    clock.advance(1ns);
    auto answer = reply.get();
    ASSERT_TRUE(isDictionary(answer));
    // The timeout reply holds exactly one key, "Success", set to false.
    EXPECT_EQ(xpc_dictionary_get_count(answer.get()), 1u);
    EXPECT_EQ(success(answer), false);
    EXPECT_TRUE(logged(os::LogLevel::error, "Failed to broker 'volume-advertise' message for volume " + uuid + ": timeout"));
    // This waits for the line instead of checking it with logged(), because the client can hold
    // the reply before the line is recorded.
    ASSERT_TRUE(log.waitFor([&](const os::LogRecord& record) {
        return record.message == "Sent 'volume-advertise' reply for volume " + uuid;
    }));
}

TEST_F(VolumeHandlersTest, ALoneDiscoveryIsAnsweredFalseWithoutEndpointAfterTenSeconds)
{
    auto reply = discover(volume);
    waitUntilWaiting("Received 'volume-discover' for volume " + uuid);

    // No advertisement arrives, so advancing exactly 10 s ends the discovery with false and no
    // "Endpoint" key.
    clock.advance(10s);
    auto answer = reply.get();
    ASSERT_TRUE(isDictionary(answer));
    EXPECT_EQ(success(answer), false);
    EXPECT_EQ(xpc_dictionary_get_value(answer.get(), "Endpoint"), nullptr);
    EXPECT_TRUE(logged(os::LogLevel::error, "Failed to broker 'volume-discover' message for volume " + uuid + ": timeout"));
}

TEST_F(VolumeHandlersTest, DiscoveryFirstThenAdvertisementBothSucceedAndTheEndpointLeadsToTheVolume)
{
    auto discovered = discover(volume);
    waitUntilWaiting("Received 'volume-discover' for volume " + uuid);
    // The advertisement is sent only once the discovery waits in the broker, so it finds that
    // discovery. No clock advance is needed for the two to pair.
    auto advertised = advertise(volume, volumeEndpoint.get());

    auto advertiseReply = advertised.get();
    auto discoverReply = discovered.get();
    ASSERT_TRUE(isDictionary(advertiseReply));
    ASSERT_TRUE(isDictionary(discoverReply));
    EXPECT_EQ(success(advertiseReply), true);
    EXPECT_EQ(success(discoverReply), true);
    xpc_object_t endpoint = xpc_dictionary_get_value(discoverReply.get(), "Endpoint");
    ASSERT_EQ(xpc_get_type(endpoint), XPC_TYPE_ENDPOINT);

    auto greeting = XPCObject::adopting(xpc_dictionary_create_empty());
    // The endpoint handed to the discoverer leads to makeVolumeListener's listener, which is shown
    // by its "Answer" string.
    auto answer = sendThrough(endpoint, greeting.get(), connections).get();
    ASSERT_TRUE(isDictionary(answer));
    EXPECT_STREQ(xpc_dictionary_get_string(answer.get(), "Answer"), "from the volume");
    EXPECT_TRUE(log.waitFor([&](const os::LogRecord& record) {
        return record.message == "Sent 'volume-discover' reply for volume " + uuid;
    }));
}

TEST_F(VolumeHandlersTest, ASecondAdvertisementAnswersTheFirstFalseAtOnceAndWaitsInItsPlace)
{
    auto first = advertise(volume, volumeEndpoint.get());
    waitUntilWaiting("Received 'volume-advertise' message for volume " + uuid);
    // The first advertisement is at 6 s of its 10 s when the second one, for the same volume,
    // arrives.
    clock.advance(6s);
    auto secondObject = XPCObject::adopting(xpc_string_create("second"));
    auto second = advertise(volume, secondObject.get());

    auto firstReply = first.get();
    ASSERT_TRUE(isDictionary(firstReply));
    EXPECT_EQ(success(firstReply), false);
    EXPECT_TRUE(logged(os::LogLevel::error, "Failed to broker 'volume-advertise' message for volume " + uuid + ": overridden"));

    // Past the first one's ten seconds, the second still waits: its own ten count from its arrival.
    Concurrency::waitForIdle();
    // Worked through: the clock is now 11 s past the first advertisement but only 5 s past the
    // second, so the second still waits until 16 s.
    clock.advance(5s);
    Concurrency::waitForIdle();
    // The waiting second advertisement answers this discovery at once, and that pairing is what
    // makes the second's own reply true.
    auto discoverReply = discover(volume).get();
    ASSERT_TRUE(isDictionary(discoverReply));
    EXPECT_EQ(success(discoverReply), true);
    // Whatever was advertised is handed over as it is, also when it is not an endpoint.
    xpc_object_t handed = xpc_dictionary_get_value(discoverReply.get(), "Endpoint");
    ASSERT_EQ(xpc_get_type(handed), XPC_TYPE_STRING);
    EXPECT_STREQ(xpc_string_get_string_ptr(handed), "second");
    auto secondReply = second.get();
    EXPECT_EQ(success(secondReply), true);
}

// One malformed request. volumeAsString writes "Volume" as a string after the message is built,
// and every case that sets it leaves withVolume false. line is the error message expected in the
// log.
struct InvalidRequest {
    const char* name;
    const char* operation;
    bool withVolume;
    bool volumeAsString;
    bool withEndpoint;
    const char* line;
};

// gtest prints the case name in failure output instead of the struct's bytes.
void PrintTo(const InvalidRequest& c, std::ostream* stream) { *stream << c.name; }

class InvalidRequestTest : public VolumeHandlersTest, public ::testing::WithParamInterface<InvalidRequest> {};

TEST_P(InvalidRequestTest, IsLoggedAndNotAnswered)
{
    const auto& request = GetParam();
    auto dictionary = message(request.operation, request.withVolume ? std::optional(volume) : std::nullopt,
                              request.withEndpoint ? volumeEndpoint.get() : nullptr);
    if (request.volumeAsString) {
        xpc_dictionary_set_string(dictionary.get(), "Volume", uuid.c_str());
    }
    auto reply = send(dictionary).get();

    // The connection ended without a reply.
    EXPECT_EQ(xpc_get_type(reply.get()), XPC_TYPE_ERROR);
    EXPECT_TRUE(logged(os::LogLevel::error, request.line));
    // No sleeper is left on the clock, so the broker never began a timed wait for an invalid
    // request.
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

// Each advertise case lacks the volume, gives it as a string, or lacks the endpoint. The discover
// cases vary only the volume, since a discovery carries no endpoint. Each case's name becomes the
// test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Requests, InvalidRequestTest,
    ::testing::Values(
        InvalidRequest{"AdvertiseWithoutVolume", "volume-advertise", false, false, true,
                       "Received invalid 'volume-advertise' message"},
        InvalidRequest{"AdvertiseWithStringVolume", "volume-advertise", false, true, true,
                       "Received invalid 'volume-advertise' message"},
        InvalidRequest{"AdvertiseWithoutEndpoint", "volume-advertise", true, false, false,
                       "Received invalid 'volume-advertise' message"},
        InvalidRequest{"DiscoverWithoutVolume", "volume-discover", false, false, false,
                       "Received invalid 'volume-discover' message"},
        InvalidRequest{"DiscoverWithStringVolume", "volume-discover", false, true, false,
                       "Received invalid 'volume-discover' message"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
