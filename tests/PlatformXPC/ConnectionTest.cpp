// Connections in one process over real sockets: requests and replies, delivery order and
// concurrency, activation and cancellation, listeners, endpoints and the client's own peer check.

#include "LocalService.hpp"
#include "TestEnvironment.hpp"

#include "Platform/XPC/xpc.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

using XPCTestEnvironment::uniqueServiceName;

// Replies to every request that expects one with "value" + 1.
void incrementingReply(xpc_connection_t peer, xpc_object_t message) {
    // create_reply gives nullptr for a message that expects no reply, so a one-way message is
    // consumed without an answer.
    xpc_object_t reply = xpc_dictionary_create_reply(message);
    if (reply == nullptr) {
        return;
    }
    xpc_dictionary_set_int64(reply, "value", xpc_dictionary_get_int64(message, "value") + 1);
    xpc_connection_send_message(peer, reply);
    xpc_release(reply);
}

TEST(Connection, ARequestGetsItsReplyBoundToIt) {
    auto name = uniqueServiceName("reply");
    LocalService service(name, incrementingReply);
    // Client and service run in this one process over a real socket, which is why the pid below
    // equals getpid().
    auto client = LocalClient::toService(name);

    auto message = makeMessage("add", 41);
    auto reply = client.request(message.get())->take();
    ASSERT_TRUE(reply);
    ASSERT_EQ(xpc_get_type(reply->get()), XPC_TYPE_DICTIONARY);
    EXPECT_EQ(xpc_dictionary_get_int64(reply->get(), "value"), 42);
    // The reply is bound to the connection the request went out on: its remote connection is the
    // client's own connection.
    EXPECT_EQ(xpc_dictionary_get_remote_connection(reply->get()), client.connection.get());
    EXPECT_EQ(xpc_connection_get_pid(client.connection.get()), ::getpid());

    // The request the service saw expected a reply; a one-way message does not.
    auto request = service.events().take();
    ASSERT_TRUE(request);
    EXPECT_NE(xpc_dictionary_get_remote_connection(request->get()), nullptr);
    // The same dictionary, sent without a reply handler, reaches the service as a one-way event.
    // incrementingReply returns early for it.
    xpc_connection_send_message(client.connection.get(), message.get());
    auto oneWay = service.events().take();
    ASSERT_TRUE(oneWay);
    EXPECT_EQ(xpc_dictionary_create_reply(oneWay->get()), nullptr);
}

TEST(Connection, RepliesSentInAnotherOrderReachTheirOwnHandlers) {
    auto name = uniqueServiceName("reorder");
    // The service holds requests instead of answering them, so the test decides the order in which
    // replies are sent.
    auto held = std::make_shared<Mailbox<XPCObject>>();
    LocalService service(name, [held](xpc_connection_t, xpc_object_t message) { held->put(XPCObject::retaining(message)); });
    auto client = LocalClient::toService(name);

    auto first = client.request(makeMessage("tag", 1).get());
    auto second = client.request(makeMessage("tag", 2).get());
    auto requestOne = held->take();
    auto requestTwo = held->take();
    ASSERT_TRUE(requestOne && requestTwo);
    // Replies are sent second-first. Each reply's tag copies its request's value, so each handler
    // must still receive its own tag, 1 and 2.
    for (const auto* request : {&*requestTwo, &*requestOne}) {
        xpc_object_t reply = xpc_dictionary_create_reply(request->get());
        xpc_dictionary_set_int64(reply, "tag", xpc_dictionary_get_int64(request->get(), "value"));
        // Each reply goes back on the remote connection of the request it was created from.
        xpc_connection_send_message(xpc_dictionary_get_remote_connection(reply), reply);
        xpc_release(reply);
    }
    auto replyOne = first->take();
    auto replyTwo = second->take();
    ASSERT_TRUE(replyOne && replyTwo);
    EXPECT_EQ(xpc_dictionary_get_int64(replyOne->get(), "tag"), 1);
    EXPECT_EQ(xpc_dictionary_get_int64(replyTwo->get(), "tag"), 2);
}

TEST(Connection, ANameNobodyServesIsInvalid) {
    // An unserved name, a name containing a slash, "..", and a 200-character name each must report
    // CONNECTION_INVALID, both to the pending reply and to the connection's event handler.
    for (std::string name : {uniqueServiceName("nobody"), std::string("a/b"), std::string(".."), std::string(200, 'x')}) {
        SCOPED_TRACE(name);
        auto client = LocalClient::toService(name);
        auto reply = client.request(makeMessage("ping").get())->take();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->get(), XPC_ERROR_CONNECTION_INVALID);
        auto event = client.events->take();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->get(), XPC_ERROR_CONNECTION_INVALID);
    }
}

TEST(Connection, EventsOfOneConnectionArriveOneAtATimeInOrder) {
    constexpr int count = 200;
    auto name = uniqueServiceName("serial");
    // Shared with the handler, which may still be finishing its last call when the test ends.
    struct Counts {
        // inside counts the handler calls running right now. mostInside keeps the largest value
        // that inside ever reached.
        std::atomic<int> inside{0};
        std::atomic<int> mostInside{0};
    };
    auto counts = std::make_shared<Counts>();
    auto order = std::make_shared<Mailbox<std::int64_t>>();
    LocalService service(name, [counts, order](xpc_connection_t, xpc_object_t message) {
        int now = ++counts->inside;
        int seen = counts->mostInside.load();
        // This raises mostInside to now only if now is larger. A failed exchange reloads seen and
        // checks again.
        while (now > seen && !counts->mostInside.compare_exchange_weak(seen, now)) {
        }
        order->put(xpc_dictionary_get_int64(message, "value"));
        --counts->inside;
    });
    auto client = LocalClient::toService(name);
    for (int value = 0; value < count; ++value) {
        // All 200 messages are sent without waiting, so the service has many queued on one
        // connection at once.
        xpc_connection_send_message(client.connection.get(), makeMessage("n", value).get());
    }
    for (int value = 0; value < count; ++value) {
        auto received = order->take();
        ASSERT_TRUE(received);
        // Values must arrive exactly in sending order, from 0 through 199.
        ASSERT_EQ(*received, value);
    }
    // A peak of 1 shows that no two handler calls for the connection ever overlapped.
    EXPECT_EQ(counts->mostInside.load(), 1);
}

TEST(Connection, DifferentConnectionsAreDeliveredConcurrently) {
    auto name = uniqueServiceName("concurrent");
    auto gate = std::make_shared<Mailbox<bool>>();
    auto blocked = std::make_shared<Mailbox<bool>>();
    // The "wait" request from one client blocks its handler until the other client's "go" message
    // fills gate.
    LocalService service(name, [gate, blocked](xpc_connection_t peer, xpc_object_t message) {
        std::string op = xpc_dictionary_get_string(message, "op");
        if (op == "go") {
            gate->put(true);
            return;
        }
        // Held here until the other connection's message has been delivered: if deliveries of
        // different connections were serialised, that could never happen.
        blocked->put(true);
        // The ten-second bound makes serialised delivery show up as opened being false instead of
        // as a hung test.
        bool opened = gate->take(std::chrono::seconds(10)).has_value();
        xpc_object_t reply = xpc_dictionary_create_reply(message);
        xpc_dictionary_set_bool(reply, "opened", opened);
        xpc_connection_send_message(peer, reply);
        xpc_release(reply);
    });
    auto waiting = LocalClient::toService(name);
    auto opener = LocalClient::toService(name);
    auto reply = waiting.request(makeMessage("wait").get());
    // "go" is sent only once the wait handler is blocked, so its delivery must happen while that
    // handler is still running.
    ASSERT_TRUE(blocked->take());
    xpc_connection_send_message(opener.connection.get(), makeMessage("go").get());
    auto answer = reply->take();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(xpc_dictionary_get_bool(answer->get(), "opened"));
}

TEST(Connection, NothingIsDeliveredBeforeActivation) {
    auto name = uniqueServiceName("inactive");
    // With activatePeers false, incoming peer connections stay inactive until the test activates
    // them.
    LocalService service(name, incrementingReply, {.activatePeers = false});
    // The client's first message also waits for the client's own activation.
    LocalClient client(XPCObject::adopting(xpc_connection_create_mach_service(name.c_str(), nullptr, 0)));
    // The connection is created by name but not yet activated, so this request is queued locally.
    auto reply = client.request(makeMessage("add", 1).get());
    xpc_connection_activate(client.connection.get());

    // The peer connection exists, yet no event has been delivered. After activation exactly one
    // event, the request, has arrived.
    auto peer = service.peers().take();
    ASSERT_TRUE(peer);
    EXPECT_EQ(service.events().size(), 0u);
    xpc_connection_activate(peer->get());
    auto answer = reply->take();
    ASSERT_TRUE(answer);
    EXPECT_EQ(xpc_dictionary_get_int64(answer->get(), "value"), 2);
    EXPECT_EQ(service.events().size(), 1u);
}

TEST(Connection, NothingIsDeliveredAfterALocalCancel) {
    auto name = uniqueServiceName("cancel-peer");
    std::atomic<int> delivered{0};
    // The handler cancels its peer on the first message, so none of the later four messages may
    // reach it.
    LocalService service(name, [&delivered](xpc_connection_t peer, xpc_object_t) {
        ++delivered;
        xpc_connection_cancel(peer);
    });
    auto client = LocalClient::toService(name);
    for (int value = 0; value < 5; ++value) {
        xpc_connection_send_message(client.connection.get(), makeMessage("n", value).get());
    }
    // The client learns of the end only once the peer's socket is closed, which the cancel does
    // after any further delivery would have happened.
    auto event = client.events->take();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->get(), XPC_ERROR_CONNECTION_INTERRUPTED);
    // Exactly one delivery proves that the cancel stopped the queued messages.
    EXPECT_EQ(delivered.load(), 1);
}

TEST(Connection, APendingReplyHandlerRunsOnceWhenTheConnectionIsCancelled) {
    auto name = uniqueServiceName("cancel-pending");
    LocalService service(name, [](xpc_connection_t, xpc_object_t) {}); // never replies
    auto client = LocalClient::toService(name);
    std::atomic<int> calls{0};
    auto replies = std::make_shared<Mailbox<XPCObject>>();
    // The raw call counts how many times the reply handler runs.
    xpc_connection_send_message_with_reply(client.connection.get(), makeMessage("hold").get(), nullptr,
                                           [&calls, replies](xpc_object_t reply) {
                                               ++calls;
                                               replies->put(XPCObject::retaining(reply));
                                           });
    ASSERT_TRUE(service.events().take()); // the request is in the service's hands
    // Cancelling while the request is outstanding must complete its handler, with
    // CONNECTION_INVALID.
    xpc_connection_cancel(client.connection.get());
    auto reply = replies->take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get(), XPC_ERROR_CONNECTION_INVALID);

    // A send on the cancelled connection fails too; its handler runs after anything still
    // queued for the first one.
    auto later = client.request(makeMessage("late").get())->take();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->get(), XPC_ERROR_CONNECTION_INVALID);
    // calls staying at 1 after the later handler has run shows that the first handler did not run
    // a second time.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(client.events->size(), 0u);
}

TEST(Connection, MessagesSentJustBeforeCancelAreStillDelivered) {
    // More than the socket queues at once, so most wait in the connection when it is cancelled.
    constexpr int count = 100;
    auto name = uniqueServiceName("flush");
    auto order = std::make_shared<Mailbox<std::int64_t>>();
    LocalService service(name, [order](xpc_connection_t, xpc_object_t message) {
        order->put(xpc_dictionary_get_int64(message, "value"));
    });
    auto client = LocalClient::toService(name);
    for (int value = 0; value < count; ++value) {
        xpc_connection_send_message(client.connection.get(), makeMessage("n", value).get());
    }
    // Cancel comes right after the last send, yet all 100 messages must still arrive, in order.
    xpc_connection_cancel(client.connection.get());
    for (int value = 0; value < count; ++value) {
        auto received = order->take();
        ASSERT_TRUE(received) << "message " << value << " lost";
        ASSERT_EQ(*received, value);
    }
    // Then the peer sees the client go.
    auto event = service.events().take();
    // Message events still queued are skipped. The first event that is not a dictionary must be
    // CONNECTION_INVALID.
    while (event && xpc_get_type(event->get()) == XPC_TYPE_DICTIONARY) {
        event = service.events().take();
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(event->get(), XPC_ERROR_CONNECTION_INVALID);
}

TEST(Connection, AnAnonymousListenerIsReachedThroughItsEndpoint) {
    // An empty name makes an anonymous listener, reachable only through an endpoint created from
    // it.
    LocalService service("", incrementingReply);
    auto endpoint = XPCObject::adopting(xpc_endpoint_create(service.listener()));
    ASSERT_EQ(xpc_get_type(endpoint.get()), XPC_TYPE_ENDPOINT);
    // An endpoint connection is activated explicitly before use, as a named one would be.
    LocalClient client(XPCObject::adopting(xpc_connection_create_from_endpoint(endpoint.get())));
    xpc_connection_activate(client.connection.get());
    auto reply = client.request(makeMessage("add", 1).get())->take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(xpc_dictionary_get_int64(reply->get(), "value"), 2);
    auto peer = service.peers().take();
    ASSERT_TRUE(peer);
    EXPECT_EQ(xpc_connection_get_pid(peer->get()), ::getpid());
}

TEST(Connection, ACancelledListenerRefusesFurtherPeers) {
    LocalService anonymous("", incrementingReply);
    auto endpoint = XPCObject::adopting(xpc_endpoint_create(anonymous.listener()));
    // Once the listener is cancelled, it yields no new endpoint. The endpoint made earlier
    // remains, but connecting through it gives CONNECTION_INVALID.
    xpc_connection_cancel(anonymous.listener());
    EXPECT_EQ(xpc_endpoint_create(anonymous.listener()), nullptr);

    auto name = uniqueServiceName("cancelled");
    LocalService named(name, incrementingReply);
    xpc_connection_cancel(named.listener());

    LocalClient throughEndpoint(XPCObject::adopting(xpc_connection_create_from_endpoint(endpoint.get())));
    xpc_connection_activate(throughEndpoint.connection.get());
    auto endpointReply = throughEndpoint.request(makeMessage("add").get())->take();
    ASSERT_TRUE(endpointReply);
    EXPECT_EQ(endpointReply->get(), XPC_ERROR_CONNECTION_INVALID);

    // A client may still reach the socket just before the listener closes it; either way it is
    // never served.
    auto client = LocalClient::toService(name);
    auto namedReply = client.request(makeMessage("add").get())->take();
    ASSERT_TRUE(namedReply);
    // Only the error type is checked, since the exact error depends on which side of the close the
    // client lands.
    EXPECT_EQ(xpc_get_type(namedReply->get()), XPC_TYPE_ERROR);
    EXPECT_EQ(anonymous.peers().size(), 0u);
    EXPECT_EQ(named.peers().size(), 0u);
}

TEST(Connection, ALiveServiceNameCannotBeTakenButAStaleSocketCan) {
    auto name = uniqueServiceName("taken");
    LocalService first(name, incrementingReply);
    // A second listener on a name that is live reports CONNECTION_INVALID on its listener-error
    // mailbox.
    LocalService second(name, incrementingReply);
    auto error = second.listenerErrors().take();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->get(), XPC_ERROR_CONNECTION_INVALID);

    // A socket file left behind by a listener that died without cleaning up.
    auto stale = uniqueServiceName("stale");
    // The stale socket is made at the path where the service would listen: CV_XPC_SERVICE_DIR
    // joined with the name.
    auto path = std::filesystem::path(std::getenv("CV_XPC_SERVICE_DIR")) / stale;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // Binding and closing without unlinking leaves a socket file that nobody accepts on. successor
    // must take it over and serve.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    LocalService successor(stale, incrementingReply);
    // A reply of 2 proves the new listener, not the dead socket, answered.
    auto client = LocalClient::toService(stale);
    auto reply = client.request(makeMessage("add", 1).get())->take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(xpc_dictionary_get_int64(reply->get(), "value"), 2);
}

TEST(Connection, TheRequirementSetterRefusesWhatItCannotHonour) {
    const std::string good = XPCTestEnvironment::requirementFor("org.corvane.test.helper");
    auto listener = XPCObject::adopting(xpc_connection_create(nullptr, nullptr));
    // A malformed requirement and a null one are refused with nonzero. A well-formed one on an
    // inactive listener returns 0.
    EXPECT_NE(xpc_connection_set_peer_code_signing_requirement(listener.get(), "identifier unquoted"), 0);
    EXPECT_NE(xpc_connection_set_peer_code_signing_requirement(listener.get(), nullptr), 0);
    EXPECT_EQ(xpc_connection_set_peer_code_signing_requirement(listener.get(), good.c_str()), 0);

    auto endpoint = XPCObject::adopting(xpc_endpoint_create(listener.get()));
    auto throughEndpoint = XPCObject::adopting(xpc_connection_create_from_endpoint(endpoint.get()));
    // A connection made from an endpoint refuses a requirement with ENOTSUP.
    EXPECT_EQ(xpc_connection_set_peer_code_signing_requirement(throughEndpoint.get(), good.c_str()), ENOTSUP);

    xpc_connection_set_event_handler(listener.get(), [](xpc_object_t) {});
    xpc_connection_activate(listener.get());
    // After activation the listener's requirement can no longer be changed.
    EXPECT_NE(xpc_connection_set_peer_code_signing_requirement(listener.get(), good.c_str()), 0);
    xpc_connection_cancel(listener.get());
}

TEST(Connection, AClientRequirementChecksTheServiceItReaches) {
    // The service is this test process, signed as the suite.
    XPCTestEnvironment::prepareTrustStore();
    auto name = uniqueServiceName("checked");
    LocalService service(name, incrementingReply);
    struct Case {
        const char* identifier;
        bool admitted;
    };
    // The suite's own identifier must be admitted, and a different identifier refused.
    for (const Case& testCase : {Case{XPCTestEnvironment::suiteIdentifier, true}, Case{"org.corvane.other", false}}) {
        SCOPED_TRACE(testCase.identifier);
        LocalClient client(XPCObject::adopting(xpc_connection_create_mach_service(name.c_str(), nullptr, 0)));
        auto requirement = XPCTestEnvironment::requirementFor(testCase.identifier);
        // The requirement is set on a client created by name and not yet activated. That case is
        // accepted with 0, unlike the endpoint connection above.
        ASSERT_EQ(xpc_connection_set_peer_code_signing_requirement(client.connection.get(), requirement.c_str()), 0);
        // Sent before activation, so that it is pending when the check decides.
        auto replies = client.request(makeMessage("add", 1).get());
        xpc_connection_activate(client.connection.get());
        auto reply = replies->take();
        ASSERT_TRUE(reply);
        if (testCase.admitted) {
            EXPECT_EQ(xpc_dictionary_get_int64(reply->get(), "value"), 2);
        } else {
            // A refused service fails the pending request with the requirement error and also
            // sends the same error to the event handler.
            EXPECT_EQ(reply->get(), XPC_ERROR_PEER_CODE_SIGNING_REQUIREMENT);
            auto event = client.events->take();
            ASSERT_TRUE(event);
            EXPECT_EQ(event->get(), XPC_ERROR_PEER_CODE_SIGNING_REQUIREMENT);
        }
    }
}

} // namespace
