// Sessions: typed replies and failures, cancellation, and inactive sessions.

#include "ChildProcess.hpp"
#include "LocalService.hpp"
#include "TestEnvironment.hpp"

#include "Platform/XPC/XPCSession.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace XPCTestEnvironment;
using Result = std::expected<XPCDictionary, XPCRichError>;

// Builds a request whose "op" key names the operation the service side should perform.
XPCDictionary operation(const char* name) {
    XPCDictionary message;
    message.set<std::string>("op", name);
    return message;
}

// Sends the message with a reply handler that posts the result into a mailbox, so the test can
// block on take(). The mailbox is held by shared_ptr so that it stays alive for the handler even
// after this function returns.
std::shared_ptr<Mailbox<Result>> send(XPCSession& session, const XPCDictionary& message) {
    auto results = std::make_shared<Mailbox<Result>>();
    session.send(message, [results](Result result) { results->put(std::move(result)); });
    return results;
}

// Opening a name with no listener throws at init, not on the first send, and the error is
// CONNECTION_INVALID, which cannot be retried.
TEST(XPCSession, OpeningANameNobodyServesThrows) {
    try {
        XPCSession::init(uniqueServiceName("absent"));
        FAIL() << "init succeeded";
    } catch (const XPCRichError& error) {
        EXPECT_EQ(error.error(), XPC_ERROR_CONNECTION_INVALID);
        EXPECT_FALSE(error.canRetry());
    }
}

TEST(XPCSession, RepliesArriveAsDictionaries) {
    auto name = uniqueServiceName("session-echo");
    ChildProcess service(helperPath(), {"service", name});
    // Waiting for the helper's "ready" line makes sure the name is listening before init, which
    // would otherwise throw as in the test above.
    ASSERT_EQ(service.readLine(), "ready");
    auto session = XPCSession::init(name);
    auto message = operation("echo");
    message.set<std::int64_t>("value", 3);
    auto result = send(*session, message)->take();
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->has_value());
    // The helper's echo reply copies the request's keys and adds its own pid, which shows the
    // reply came from the child process.
    EXPECT_EQ((*result)->get<std::int64_t>("pid"), service.pid());
    EXPECT_EQ((*result)->get<std::int64_t>("value"), 3);
    session->cancel("done");
}

TEST(XPCSession, AServiceThatExitsFailsTheReplyAndEndsTheSession) {
    auto name = uniqueServiceName("session-exit");
    ChildProcess service(helperPath(), {"service", name});
    ASSERT_EQ(service.readLine(), "ready");
    auto ended = std::make_shared<Mailbox<XPCRichError>>();
    auto session = XPCSession::init(name, nullptr, XPCSession::InitializationOptions::none,
                                    [ended](const XPCRichError& error) { ended->put(error); });
    // The helper's exit operation calls _Exit without replying. The pending reply therefore fails
    // with a retryable CONNECTION_INTERRUPTED, and the cancellation handler receives the same
    // error.
    auto result = send(*session, operation("exit"))->take();
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().error(), XPC_ERROR_CONNECTION_INTERRUPTED);
    EXPECT_TRUE(result->error().canRetry());
    auto end = ended->take();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->error(), XPC_ERROR_CONNECTION_INTERRUPTED);
    // Once the session has ended, the send overload without a reply handler throws, while the
    // overload with a handler reports the failure through it.
    EXPECT_THROW(session->send(operation("echo")), XPCRichError);
    auto late = send(*session, operation("echo"))->take();
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->has_value());
}

TEST(XPCSession, CancelEndsTheSessionWithItsReason) {
    auto name = uniqueServiceName("session-cancel");
    LocalService silent(name, [](xpc_connection_t, xpc_object_t) {}); // never replies
    auto ended = std::make_shared<Mailbox<XPCRichError>>();
    auto session = XPCSession::init(name, nullptr, XPCSession::InitializationOptions::none,
                                    [ended](const XPCRichError& error) { ended->put(error); });
    auto pending = send(*session, operation("hold"));
    // Waiting for the service's event ensures the request is in flight when cancel runs, so its
    // pending reply is failed with CONNECTION_INVALID.
    ASSERT_TRUE(silent.events().take()); // the request is with the service
    session->cancel("done");
    auto result = pending->take();
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().error(), XPC_ERROR_CONNECTION_INVALID);
    auto end = ended->take();
    ASSERT_TRUE(end);
    // The cancellation handler receives the reason given to cancel as its description. It runs
    // once: a later send throws without posting a second event.
    EXPECT_EQ(end->description(), "done");
    EXPECT_THROW(session->send(operation("late")), XPCRichError);
    EXPECT_EQ(ended->size(), 0u);
}

TEST(XPCSession, AnInactiveSessionConnectsWhenActivated) {
    auto name = uniqueServiceName("session-inactive");
    // The inactive option defers connecting until activate, so init succeeds even though the
    // service registers the name only afterwards.
    auto session = XPCSession::init(name, nullptr, XPCSession::InitializationOptions::inactive);
    // Nobody serves the name yet; the session has not tried.
    LocalService service(name, [](xpc_connection_t peer, xpc_object_t message) {
        xpc_object_t reply = xpc_dictionary_create_reply(message);
        xpc_dictionary_set_bool(reply, "answered", true);
        xpc_connection_send_message(peer, reply);
        xpc_release(reply);
    });
    session->activate();
    auto result = send(*session, operation("ask"))->take();
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->get<bool>("answered"), true);
}

TEST(XPCSession, ReplyGoesBackThroughTheTypedDictionary) {
    auto name = uniqueServiceName("typed-reply");
    LocalService service(name, [](xpc_connection_t, xpc_object_t message) {
        // Wrapping the received message lets the service answer through XPCDictionary::reply,
        // which returns true for a message that expects a reply.
        XPCDictionary request(message);
        XPCDictionary reply;
        reply.set<bool>("Success", true);
        EXPECT_TRUE(request.reply(reply));
    });
    auto session = XPCSession::init(name);
    auto result = send(*session, operation("ask"))->take();
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->get<bool>("Success"), true);
    EXPECT_EQ((*result)->count(), 1u);
    // A one-way message has no reply to give.
    auto oneWay = std::make_shared<Mailbox<bool>>();
    LocalService second(name + ".one-way", [oneWay](xpc_connection_t, xpc_object_t message) {
        // A message sent without a reply handler expects no reply, so reply on it returns false.
        oneWay->put(XPCDictionary(message).reply(XPCDictionary()));
    });
    auto other = XPCSession::init(name + ".one-way");
    other->send(operation("tell"));
    EXPECT_EQ(oneWay->take(), false);
}

} // namespace
