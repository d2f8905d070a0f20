/*
 * Integration tests that run the route-keyed XPCServer and XPCClient against each other in one
 * process. The server listens on an anonymous listener, and every client or session opens a new
 * connection from that listener's endpoint. The fixture registers one handler for every shape of
 * route before starting the server. Inbox and Gate are shared with the handlers through
 * shared_ptr. Inbox lets the test thread see that a handler ran, and Gate keeps chosen handlers
 * suspended until a test releases them. The tests cover answered and one-way routes, typed
 * failures, the raw reply dictionaries, logged requests the server cannot serve, the built-in
 * version route, deadlines, cancellation and lost connections.
 */
#include "RouteTestSupport.hpp"

#include "Platform/Log/LogCapture.hpp"
#include "Platform/Tasks/Clock.hpp"
#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/ManualClock.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "Platform/XPC/XPCObject.hpp"
#include "XPC/Error.hpp"
#include "XPC/Extensions/JSONDecoder.hpp"
#include "XPC/Extensions/JSONEncoder.hpp"
#include "XPC/XPCClient.hpp"
#include "XPC/XPCServer.hpp"
#include "XPC/XPCSession.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The route-keyed server and client against each other in one process, over an anonymous listener
// and connections made from its endpoint (real sockets).
namespace {

using namespace std::chrono_literals;
using Concurrency::blockOn;
using Concurrency::CancellationError;
using Concurrency::Task;
using CVXPC::ConnectionError;
using CVXPC::ProtocolError;
using CVXPC::XPCClient;
using CVXPC::XPCRoute;
using CVXPC::XPCServer;
using CVXPC::XPCSession;
using RouteTest::Greeting;
using RouteTest::Refusal;

// What handlers report, for the test thread to wait on.
class Inbox {
public:
    // Called from handler threads; notify_all wakes a take() that is blocked on an empty queue.
    void put(std::string entry)
    {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
        changed.notify_all();
    }

    // The oldest entry; nothing only when a test is failing (the handler never ran).
    std::optional<std::string> take()
    {
        // The predicate form handles spurious wakeups and also entries that arrived before take()
        // began waiting. The 30-second limit turns a handler that never runs into a failed
        // comparison instead of a hung test.
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 30s, [this] { return !entries.empty(); })) {
            return std::nullopt;
        }
        auto entry = std::move(entries.front());
        entries.pop_front();
        return entry;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> entries;
};

// Holds handlers until the test opens it.
class Gate {
public:
    Task<void> pass()
    {
        // The opened check and the push happen under one lock, so an open() running at the same
        // moment either sees this continuation in waiting or has already set opened; no
        // continuation can be missed.
        return Concurrency::withContinuation<void>([this](Concurrency::Continuation<void> continuation) {
            std::lock_guard lock(mutex);
            if (opened) {
                continuation.resume();
            } else {
                waiting.push_back(std::move(continuation));
            }
        });
    }

    // Resumes every handler parked so far. Because opened stays true, any later pass() goes
    // straight through.
    void open()
    {
        std::lock_guard lock(mutex);
        opened = true;
        for (const auto& continuation : waiting) {
            continuation.resume();
        }
        waiting.clear();
    }

private:
    std::mutex mutex;
    bool opened = false;
    std::vector<Concurrency::Continuation<void>> waiting;
};

XPCObject dictionaryWith(const char* key, const char* text)
{
    auto dictionary = XPCObject::adopting(xpc_dictionary_create_empty());
    xpc_dictionary_set_string(dictionary.get(), key, text);
    return dictionary;
}

std::string stringIn(const XPCObject& dictionary, const char* key)
{
    const char* text = xpc_dictionary_get_string(dictionary.get(), key);
    return text == nullptr ? "<none>" : text;
}

XPCObject data(std::string_view bytes)
{
    return XPCObject::adopting(xpc_data_create(bytes.data(), bytes.size()));
}

// --- routes of every shape and their handlers ----------------------------------------------------

const XPCRoute<XPCObject, XPCObject> echoRaw{"echo-raw"};
// The type arguments are used in the order message, reply, failure. Routes that give only a
// message type, or no types, are one-way. A void reply with a failure type, as in ping, is still
// answered.
const XPCRoute<XPCObject> notifyRaw{"notify-raw"};
const XPCRoute<void, XPCObject> rawStatus{"raw-status"};
const XPCRoute<Greeting, std::string, Refusal> greet{"greet"};
const XPCRoute<Greeting, std::int64_t> doubleCount{"double-count"};
const XPCRoute<Greeting, void, Refusal> check{"check"};
const XPCRoute<Greeting> record{"record"};
const XPCRoute<void, std::int64_t, Refusal> nextNumber{"next-number"};
const XPCRoute<void, std::int64_t, Refusal> exhausted{"exhausted"};
const XPCRoute<void, std::string> answer{"answer"};
const XPCRoute<void, void, Refusal> ping{"ping"};
const XPCRoute<void, void, Refusal> refusedPing{"refused-ping"};
const XPCRoute<> poke{"poke"};
const XPCRoute<> heldPoke{"held-poke"};
// This route's handler reports to the inbox and then waits on the gate, so the deadline and
// cancellation tests can catch a request in flight.
const XPCRoute<void, std::int64_t> held{"held"};
// The handler throws an error that is not the route's Refusal type, which the server treats as a
// failure to handle.
const XPCRoute<Greeting, std::string, Refusal> broken{"broken"};

// Names that JSON has to escape; each route answers its own name.
const std::vector<std::string> awkwardNames = {"quo\"te", "back\\slash", "tab\there", std::string("ctl\x01\x1f", 5),
                                               "sl/ash", "caf\xc3\xa9", ""};

Task<XPCObject> echo(XPCObject message)
{
    co_return dictionaryWith("echo", stringIn(message, "text").c_str());
}

Task<XPCObject> notify(std::shared_ptr<Inbox> inbox, XPCObject message)
{
    inbox->put("notify " + stringIn(message, "text"));
    co_return message;
}

Task<XPCObject> status()
{
    co_return dictionaryWith("status", "ok");
}

Task<std::string> greeting(Greeting greeting)
{
    if (greeting.count < 0) {
        // Refusal is this route's failure type, so the test expects it back as the reply's "error"
        // part with count and reason kept, for example {-1, "negative count"}.
        throw Refusal{greeting.count, "negative count"};
    }
    co_return "Hello " + greeting.name + " x" + std::to_string(greeting.count);
}

Task<std::int64_t> doubled(Greeting greeting)
{
    co_return greeting.count * 2;
}

Task<void> checked(Greeting greeting)
{
    if (greeting.count < 0) {
        throw Refusal{greeting.count, "checked"};
    }
    co_return;
}

Task<void> recorded(std::shared_ptr<Inbox> inbox, Greeting greeting)
{
    inbox->put("record " + greeting.name);
    co_return;
}

Task<std::int64_t> seven()
{
    co_return 7;
}

Task<std::int64_t> noneLeft()
{
    // The unreachable co_return makes this function a coroutine, so the throw happens inside the
    // Task's body and not when the function is called; the same applies to refuse and breaking.
    throw Refusal{404, "none left"};
    co_return 0;
}

Task<std::string> fortyTwo()
{
    co_return "forty-two";
}

Task<void> pong()
{
    co_return;
}

Task<void> refuse()
{
    throw Refusal{403, "go away"};
    co_return;
}

Task<void> poked(std::shared_ptr<Inbox> inbox, std::string what)
{
    inbox->put(what);
    co_return;
}

Task<void> heldPoked(std::shared_ptr<Inbox> inbox, std::shared_ptr<Gate> gate)
{
    // The entry is written only after the gate opens, so the test thread can tell the handler was
    // held until then.
    co_await gate->pass();
    inbox->put("held-poke");
}

Task<std::int64_t> holding(std::shared_ptr<Inbox> inbox, std::shared_ptr<Gate> gate)
{
    // The entry is written before waiting, so the test knows the request reached the handler
    // before it moves the clock, cancels, or drops the connection.
    inbox->put("held");
    co_await gate->pass();
    co_return 1;
}

Task<std::string> breaking(Greeting)
{
    throw std::runtime_error("disk on fire");
    co_return "";
}

Task<std::string> nameOf(std::string name)
{
    co_return name;
}

// A server on a fresh anonymous listener, and clients reaching it through the listener's endpoint.
struct AnonymousService {
    // Members are initialized in declaration order. That matters here, because the endpoint needs
    // the listener and the server is built on the listener.
    XPCObject listener = XPCObject::adopting(xpc_connection_create(nullptr, nullptr));
    XPCObject endpoint = XPCObject::adopting(xpc_endpoint_create(listener.get()));
    XPCServer server = XPCServer::listener(listener);

    XPCObject connect() const { return XPCObject::adopting(xpc_connection_create_from_endpoint(endpoint.get())); }
    // Each call opens a new connection, so tests never share a connection's state.
    XPCClient client() const { return XPCClient(XPCSession(connect())); }
    XPCSession session() const { return XPCSession(connect()); }
};

class RouteServerClient : public testing::Test {
protected:
    void SetUp() override
    {
        auto& server = service.server;
        server.registerRoute(echoRaw, echo);
        // Lambdas capture their own copy of the shared_ptr, so each handler keeps Inbox and Gate
        // alive for as long as it holds them.
        server.registerRoute(notifyRaw, [inbox = inbox](XPCObject message) { return notify(inbox, std::move(message)); });
        server.registerRoute(rawStatus, status);
        server.registerRoute(greet, greeting);
        server.registerRoute(doubleCount, doubled);
        server.registerRoute(check, checked);
        server.registerRoute(record, [inbox = inbox](Greeting greeting) { return recorded(inbox, std::move(greeting)); });
        server.registerRoute(nextNumber, seven);
        server.registerRoute(exhausted, noneLeft);
        server.registerRoute(answer, fortyTwo);
        server.registerRoute(ping, pong);
        server.registerRoute(refusedPing, refuse);
        server.registerRoute(poke, [inbox = inbox] { return poked(inbox, "poke"); });
        server.registerRoute(heldPoke, [inbox = inbox, gate = gate] { return heldPoked(inbox, gate); });
        server.registerRoute(held, [inbox = inbox, gate = gate] { return holding(inbox, gate); });
        server.registerRoute(broken, breaking);
        for (const auto& name : awkwardNames) {
            // Each name is captured by value and answered back. The client side rebuilds the route
            // from the same name, which shows that matching is by the name as decoded.
            server.registerRoute(XPCRoute<void, std::string>{name}, [name] { return nameOf(name); });
        }
        // Started only after every route is registered, so no request can arrive at a server still
        // missing a handler.
        server.start();
    }

    // Sends a hand-made request and gives what the reply handler got.
    XPCObject sendRaw(XPCObject request)
    {
        auto session = service.session();
        // Returns whatever reached the reply handler, including an XPC error object when the
        // server closes without answering.
        return blockOn(session.sendWithReply(std::move(request)));
    }

    RouteTest::Settings settings;
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    // Declared last, so the service is destroyed before the gate and the inbox.
    AnonymousService service;
};

// Expects `operation` to throw a ConnectionError of that case.
template <class Operation>
void expectConnectionError(Operation operation, ConnectionError::Case expected)
{
    try {
        operation();
        ADD_FAILURE() << "no ConnectionError";
    } catch (const ConnectionError& error) {
        EXPECT_EQ(error, ConnectionError(expected));
    }
}

// --- every shape ---------------------------------------------------------------------------------

TEST_F(RouteServerClient, AnsweredShapesGiveTheirReplyValues)
{
    const auto echoed = blockOn(service.client().send(echoRaw, dictionaryWith("text", "hi")));
    EXPECT_EQ(stringIn(echoed, "echo"), "hi");
    EXPECT_EQ(stringIn(blockOn(service.client().send(rawStatus)), "status"), "ok");
    EXPECT_EQ(blockOn(service.client().send(greet, Greeting{"Ann", 2})), "Hello Ann x2");
    EXPECT_EQ(blockOn(service.client().send(doubleCount, Greeting{"Cy", 21})), 42);
    // Void replies come back as a result with no value; has_value() means no failure was returned.
    EXPECT_TRUE(blockOn(service.client().send(check, Greeting{"Di", 1})).has_value());
    EXPECT_EQ(blockOn(service.client().send(nextNumber)), 7);
    EXPECT_EQ(blockOn(service.client().send(answer)), "forty-two");
    EXPECT_TRUE(blockOn(service.client().send(ping)).has_value());
}

TEST_F(RouteServerClient, TypedFailuresComeBackAsResults)
{
    EXPECT_EQ(blockOn(service.client().send(greet, Greeting{"Bo", -1})), std::unexpected(Refusal{-1, "negative count"}));
    EXPECT_EQ(blockOn(service.client().send(check, Greeting{"Ed", -3})), std::unexpected(Refusal{-3, "checked"}));
    EXPECT_EQ(blockOn(service.client().send(exhausted)), std::unexpected(Refusal{404, "none left"}));
    EXPECT_EQ(blockOn(service.client().send(refusedPing)), std::unexpected(Refusal{403, "go away"}));
}

TEST_F(RouteServerClient, ReplyDictionariesHoldOnlyThePartTheOutcomeHas)
{
    CVXPC::JSONEncoder encoder;
    // Routes are named by their JSON-encoded string, just as the client sends them. A successful
    // void reply is an empty dictionary.
    const auto success = sendRaw(CVXPC::packRequest(encoder.encode(std::string("ping")), {}));
    ASSERT_EQ(xpc_get_type(success.get()), XPC_TYPE_DICTIONARY);
    EXPECT_EQ(xpc_dictionary_get_count(success.get()), 0u);

    const auto failure = sendRaw(CVXPC::packRequest(encoder.encode(std::string("refused-ping")), {}));
    ASSERT_EQ(xpc_get_type(failure.get()), XPC_TYPE_DICTIONARY);
    // A failure carries only "error", holding the JSON-encoded Refusal.
    EXPECT_EQ(xpc_dictionary_get_count(failure.get()), 1u);
    EXPECT_EQ(CVXPC::JSONDecoder().decode<Refusal>(xpc_dictionary_get_value(failure.get(), "error")),
              (Refusal{403, "go away"}));

    const auto value = sendRaw(CVXPC::packRequest(encoder.encode(std::string("answer")), {}));
    ASSERT_EQ(xpc_get_type(value.get()), XPC_TYPE_DICTIONARY);
    // A value carries only "message".
    EXPECT_EQ(xpc_dictionary_get_count(value.get()), 1u);
    EXPECT_EQ(CVXPC::JSONDecoder().decode<std::string>(xpc_dictionary_get_value(value.get(), "message")), "forty-two");
}

TEST_F(RouteServerClient, OneWayShapesRunTheirHandlersAndAreNeverAnswered)
{
    service.client().send(notifyRaw, dictionaryWith("text", "raw"));
    EXPECT_EQ(inbox->take(), "notify raw");
    service.client().send(record, Greeting{"Flo", 0});
    EXPECT_EQ(inbox->take(), "record Flo");
    service.client().send(poke);
    EXPECT_EQ(inbox->take(), "poke");

    // Asked for a reply anyway, the server runs the handler and then closes without answering.
    os::LogCapture capture;
    // A one-way route asked for a reply runs the handler, but the reply handler gets
    // XPC_ERROR_CONNECTION_INVALID, and nothing is logged at error level.
    const auto reply = sendRaw(CVXPC::packRequest(CVXPC::JSONEncoder().encode(std::string("poke")), {}));
    EXPECT_EQ(reply.get(), XPC_ERROR_CONNECTION_INVALID);
    EXPECT_EQ(inbox->take(), "poke");
    for (const auto& line : capture.records()) {
        EXPECT_NE(line.level, os::LogLevel::error) << line.message;
    }
}

TEST_F(RouteServerClient, OneWaySendDoesNotWaitForTheHandler)
{
    service.client().send(heldPoke);
    // Reaching this line with the handler still held is the point; it runs once released.
    gate->open();
    // The handler ran only after open(), so it was still suspended when send() returned.
    EXPECT_EQ(inbox->take(), "held-poke");
}

TEST_F(RouteServerClient, NamesThatJSONEscapesArriveUnchanged)
{
    for (const auto& name : awkwardNames) {
        EXPECT_EQ(blockOn(service.client().send(XPCRoute<void, std::string>{name})), name)
            << testing::PrintToString(name);
    }
}

// --- requests that cannot be served --------------------------------------------------------------

TEST_F(RouteServerClient, RequestsThatCannotBeServedAreLoggedAndNotAnswered)
{
    CVXPC::JSONEncoder encoder;
    // Encodes a route name the way the client does, as a JSON string in XPC data.
    const auto route = [&encoder](const char* name) { return encoder.encode(std::string(name)); };
    // A request with a message but no "route" key.
    const auto withoutRoute = [] {
        auto request = XPCObject::adopting(xpc_dictionary_create_empty());
        xpc_dictionary_set_value(request.get(), "message", data("1").get());
        return request;
    };
    const struct {
        const char* what;
        XPCObject request;
        std::string line;
    } cases[] = {
        {"no route", withoutRoute(), "No route specified in message"},
        {"route as a string", dictionaryWith("route", "\"greet\""),
         "Failed to decode route: JSONDecoder.Error.nonDecodableType"},
        {"route not a JSON string", CVXPC::packRequest(data("42"), data("{}")), "Failed to decode route: "},
        {"route not JSON", CVXPC::packRequest(data("greet"), {}), "Failed to decode route: "},
        {"unknown route", CVXPC::packRequest(route("nope"), {}), "No handler registered for route: nope"},
        {"route names are case-sensitive", CVXPC::packRequest(route("Answer"), {}),
         "No handler registered for route: Answer"},
        {"message missing", CVXPC::packRequest(route("double-count"), {}),
         "Failed to handle message for route double-count: ProtocolError.missingMessagePart"},
        {"raw message missing", CVXPC::packRequest(route("echo-raw"), {}),
         "Failed to handle message for route echo-raw: ProtocolError.missingMessagePart"},
        {"message of another type", CVXPC::packRequest(route("double-count"), data("\"x\"")),
         "Failed to handle message for route double-count: "},
        {"message not data", CVXPC::packRequest(route("greet"), dictionaryWith("name", "x")),
         "Failed to handle message for route greet: JSONDecoder.Error.nonDecodableType"},
        {"handler fails with another error", CVXPC::packRequest(route("broken"), data(R"({"name":"a","count":1})")),
         "Failed to handle message for route broken: disk on fire"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        // A new capture for each case, so a line from an earlier case cannot satisfy this one.
        os::LogCapture capture;
        const auto reply = sendRaw(testCase.request);
        EXPECT_EQ(reply.get(), XPC_ERROR_CONNECTION_INVALID);
        const auto records = capture.records();
        // The first error-level line in the "xpc" category is the one checked.
        const auto line = std::find_if(records.begin(), records.end(), [](const os::LogRecord& record) {
            return record.level == os::LogLevel::error && record.category == "xpc";
        });
        ASSERT_NE(line, records.end());
        EXPECT_TRUE(line->message.starts_with(testCase.line)) << line->message;
    }
}

TEST_F(RouteServerClient, ARouteWithoutHandlerFailsTheClientWithAConnectionError)
{
    const XPCRoute<Greeting, std::string, Refusal> unregistered{"unregistered"};
    // The server drops the request without answering, so the client sees the connection become
    // invalid.
    expectConnectionError([&] { (void)blockOn(service.client().send(unregistered, Greeting{"x", 1})); },
                          ConnectionError::invalidConnection);
}

TEST_F(RouteServerClient, MessagesThatCannotBeEncodedAreNotSent)
{
    os::LogCapture capture;
    const XPCRoute<void, std::string> badName{"bad \xff name"};
    auto client = service.client();
    // Encoding fails before anything is sent. This holds both for a route name that is not UTF-8
    // and for a Greeting whose name is not UTF-8.
    EXPECT_THROW((void)client.send(badName), nlohmann::json::type_error);
    EXPECT_THROW(client.send(record, Greeting{"\xfe", 1}), nlohmann::json::type_error);
    // The connection is still unused: its first request is served.
    EXPECT_EQ(blockOn(client.send(answer)), "forty-two");
    EXPECT_TRUE(capture.records().empty());
}

// --- the built-in route --------------------------------------------------------------------------

TEST(RouteVersion, WithoutReadableBundleVersionAnswersMinusOne)
{
    AnonymousService service;
    // Only the handler table of a launch service is taken, so its built-in version route is served
    // over the anonymous listener. In the test binary no CFBundleVersion can be read, so the route
    // answers -1 and logs an error.
    service.server.handlers = XPCServer::launchService("unused", "anchor apple generic").handlers;
    service.server.start();
    os::LogCapture capture;
    EXPECT_EQ(blockOn(service.client().send(XPCServer::versionRoute)), -1);
    EXPECT_TRUE(capture.contains(os::LogLevel::info, "xpc", "Received 'version' request"));
    EXPECT_TRUE(capture.contains(os::LogLevel::error, "xpc", "Failed to read CFBundleVersion"));

    // On the wire the reply holds the bare JSON number.
    auto session = service.session();
    // The route is written as raw JSON bytes, to show that the built-in route's name is "version".
    const auto reply = blockOn(session.sendWithReply(CVXPC::packRequest(data("\"version\""), {})));
    xpc_object_t message = xpc_dictionary_get_value(reply.get(), "message");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(xpc_data_get_bytes_ptr(message)), xpc_data_get_length(message)),
              "-1");
}

TEST(RouteVersion, AServiceMayReplaceTheBuiltInRoute)
{
    AnonymousService service;
    service.server.handlers = XPCServer::launchService("unused", "anchor apple generic").handlers;
    // Registering under the same name after copying the table replaces the built-in entry.
    service.server.registerRoute(XPCServer::versionRoute, seven);
    service.server.start();
    EXPECT_EQ(blockOn(service.client().send(XPCServer::versionRoute)), 7);
}

TEST(RouteServerDeathTest, RouteHandlersRunOnlyInsideARequest)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto server = XPCServer::xpcService();
    server.registerRoute(answer, fortyTwo);
    // The handler table is keyed by route name. Calling a handler directly, outside a server
    // request, must end the process.
    auto handler = server.handlers.at("answer");
    EXPECT_DEATH((void)blockOn(handler(XPCObject())), "Route handler run outside a request");
}

// --- deadlines and cancellation ------------------------------------------------------------------

TEST_F(RouteServerClient, AReplyBeforeTheDeadlineIsReturnedAndItsTimerStopped)
{
    Concurrency::ManualClock clock;
    auto client = service.client();
    // A manual clock controls the deadline. Once the reply arrives, no sleeper should remain,
    // which shows the timer was stopped.
    EXPECT_EQ(blockOn(client.send(doubleCount, Greeting{"G", 4}, clock.now() + 1s, std::nullopt, clock)), 8);
    EXPECT_EQ(clock.sleeperCount(), 0u);

    auto other = service.client();
    // A deadline can also be given as a DispatchTime without passing a clock.
    EXPECT_EQ(blockOn(other.send(answer, Concurrency::DispatchTime::now() + 60s)), "forty-two");
}

TEST_F(RouteServerClient, TheDeadlineEndsTheSendWithCancellation)
{
    Concurrency::ManualClock clock;
    auto client = service.client();
    auto sending = Concurrency::spawn(
        [&client, &clock] { return client.send(held, clock.now() + 5s, std::chrono::nanoseconds(0), clock); });
    EXPECT_EQ(inbox->take(), "held");
    // Waits until the send has registered its timer, so the advance below cannot happen before the
    // timer is set.
    clock.waitForSleepers(1);
    // At 4s the send is still one second short of its 5s deadline, so it must still be running.
    clock.advance(4s);
    EXPECT_FALSE(sending.isFinished());
    clock.advance(1s);
    EXPECT_THROW((void)blockOn(sending.value()), CancellationError);
    // The server still answers; the late reply is dropped.
    gate->open();
}

TEST_F(RouteServerClient, AnUptimeDeadlineAlreadyPassedEndsTheSendAtOnce)
{
    auto client = service.client();
    // A deadline of now has already passed by the time the send starts, so the send fails without
    // waiting for the held handler.
    EXPECT_THROW((void)blockOn(client.send(held, Concurrency::DispatchTime::now())), CancellationError);
    gate->open();
}

TEST_F(RouteServerClient, CancellingTheWaitingTaskEndsADeadlineSend)
{
    Concurrency::ManualClock clock;
    auto client = service.client();
    auto sending =
        Concurrency::spawn([&client, &clock] { return client.send(held, clock.now() + 1h, std::nullopt, clock); });
    EXPECT_EQ(inbox->take(), "held");
    // The clock is never advanced, so the one-hour deadline cannot be the cause; only the task
    // cancellation ends the send.
    sending.cancel();
    EXPECT_THROW((void)blockOn(sending.value()), CancellationError);
    gate->open();
}

TEST_F(RouteServerClient, ASessionTimeoutProducerSuppliesTheOutcome)
{
    auto session = service.session();
    const auto request = CVXPC::packRequest(CVXPC::JSONEncoder().encode(std::string("held")), {});
    const auto substitute = dictionaryWith("timed", "out");
    // At the session level, a producer given with a deadline that has passed supplies the reply in
    // place of the server's. The second call shows that an exception thrown by the producer
    // reaches the caller.
    const auto reply = blockOn(session.sendWithReply(request, Concurrency::DispatchTime::now(), [substitute] {
        return substitute;
    }));
    EXPECT_EQ(reply, substitute);

    auto other = service.session();
    EXPECT_THROW((void)blockOn(other.sendWithReply(request, Concurrency::DispatchTime::now(),
                                                   []() -> XPCObject { throw std::runtime_error("late"); })),
                 std::runtime_error);
    gate->open();
}

// --- connections ---------------------------------------------------------------------------------

TEST_F(RouteServerClient, ACancelledClientConnectionFailsItsSend)
{
    os::LogCapture capture;
    auto client = service.client();
    auto sending = Concurrency::spawn([&client] { return client.send(held); });
    EXPECT_EQ(inbox->take(), "held");
    // Cancelling the client's own session while its request is held fails the pending send with
    // invalidConnection.
    client.session.cancel();
    expectConnectionError([&] { (void)blockOn(sending.value()); }, ConnectionError::invalidConnection);
    // The server's side of the connection sees the client go while the handler still runs.
    EXPECT_TRUE(capture.waitFor([](const os::LogRecord& record) {
        return record.level == os::LogLevel::info && record.category == "xpc" && record.message == "Connection invalid";
    }));
    // Releases the held handler so it can finish even though its client is gone.
    gate->open();
}

TEST(RouteClient, AServiceNobodyServesIsAnInvalidConnection)
{
    RouteTest::Settings settings;
    // No process serves this Mach service name, so the send fails as an invalid connection instead
    // of hanging.
    auto client = XPCClient::machService("org.corvane.tests.nobody-serves-this");
    expectConnectionError([&] { (void)blockOn(client.send(answer)); }, ConnectionError::invalidConnection);
}

} // namespace
