// What all connections share, and the connection calls of the C interface.

#include "Platform/XPC/Internal/Connection.hpp"

#include "Platform/XPC/Internal/ServiceDirectory.hpp"

#include <asio/post.hpp>

#include <cerrno>
#include <condition_variable>

namespace CVPlatformXPC {

// A fresh strand is made at once, so a connection always has one to deliver on, even if no target
// queue is ever set.
ConnectionObject::ConnectionObject(std::string name)
    : xpc_object_s(objectType()), name_(std::move(name)), strand_(makeStrand()) {}

// The handler can only be replaced while the connection is inactive. Calls made after activation
// are ignored without any error.
void ConnectionObject::setEventHandler(xpc_handler_t handler) {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::inactive) {
        eventHandler_ = std::move(handler);
    }
}

// Like the handler, this only takes effect while inactive. A null queue gives the connection a
// private strand again. `hasTargetQueue_` records which case applies, for `inDeliveryOrder`.
void ConnectionObject::setTargetQueue(xpc_queue_t queue) {
    auto* target = as<QueueObject>(queue);
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::inactive) {
        strand_ = target != nullptr ? target->strand : makeStrand();
        hasTargetQueue_ = target != nullptr;
    }
}

// The checks run in a fixed order. A null text gives EINVAL. No peer checking gives ENOTSUP. A
// text that does not parse gives EINVAL, and so does a connection already past the inactive phase.
// The text is parsed before the lock is taken.
int ConnectionObject::setRequirement(const char* text) {
    if (text == nullptr) {
        return EINVAL;
    }
    if (!canCheckPeer()) {
        return ENOTSUP;
    }
    auto requirement = CVPlatformCodeSigning::Requirement::parse(text);
    if (!requirement) {
        return EINVAL;
    }
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::inactive) {
        return EINVAL;
    }
    requirement_ = std::move(*requirement);
    return 0;
}

// Work from the reactor on a connection with no target queue runs inline on the calling thread.
// Any other work is posted to the strand, holding a retained reference, so the connection lives
// until the work runs. Both paths take `deliveryMutex_`, so their work never overlaps.
void ConnectionObject::inDeliveryOrder(bool fromReactor, std::function<void()> work) {
    if (fromReactor && !hasTargetQueue_) {
        std::lock_guard lock(deliveryMutex_);
        work();
        return;
    }
    XPCObject self = retainedSelf();
    asio::post(strand_, [self, work = std::move(work)] {
        std::lock_guard lock(static_cast<ConnectionObject*>(self.get())->deliveryMutex_);
        work();
    });
}

// `cancelled_` is read when the work runs, not when it is queued. An event queued before a cancel
// is therefore dropped, not delivered.
void ConnectionObject::deliverEvent(bool fromReactor, XPCObject event) {
    XPCObject self = retainedSelf();
    inDeliveryOrder(fromReactor, [self, event] {
        auto* connection = static_cast<ConnectionObject*>(self.get());
        if (connection->cancelled_) {
            return;
        }
        if (connection->eventHandler_) {
            connection->eventHandler_(event.get());
        }
    });
}

// The handler is cleared through the same ordering. Events queued before this call still reach it.
void ConnectionObject::dropEventHandler(bool fromReactor) {
    XPCObject self = retainedSelf();
    inDeliveryOrder(fromReactor, [self] { static_cast<ConnectionObject*>(self.get())->eventHandler_ = nullptr; });
}

// A reply whose request named a queue runs on that queue's strand. It is then outside
// `deliveryMutex_` and unordered with the connection's events. Any other reply follows the
// connection's delivery order. A reply with no handler is dropped.
void ConnectionObject::deliverReply(bool fromReactor, xpc_handler_t handler, XPCObject object,
                                    const XPCObject& queue) {
    if (!handler) {
        return;
    }
    if (auto* target = as<QueueObject>(queue.get())) {
        asio::post(target->strand, [handler = std::move(handler), object] { handler(object.get()); });
        return;
    }
    inDeliveryOrder(fromReactor, [handler = std::move(handler), object] { handler(object.get()); });
}

} // namespace CVPlatformXPC

using namespace CVPlatformXPC;

// A null name makes a listener with an empty name. Any other name makes a service client. Neither
// is active until activated.
xpc_connection_t xpc_connection_create(const char* name, xpc_queue_t targetQueue) {
    ConnectionObject* connection;
    if (name == nullptr) {
        connection = new ListenerConnection("");
    } else {
        connection = new MessageConnection(MessageConnection::Role::serviceClient, name, -1, {});
    }
    connection->setTargetQueue(targetQueue);
    return connection;
}

// Unlike `xpc_connection_create`, a null name returns null here. The listener flag alone decides
// between listener and client.
xpc_connection_t xpc_connection_create_mach_service(const char* name, xpc_queue_t targetQueue, std::uint64_t flags) {
    if (name == nullptr) {
        return nullptr;
    }
    ConnectionObject* connection;
    if ((flags & XPC_CONNECTION_MACH_SERVICE_LISTENER) != 0) {
        connection = new ListenerConnection(name);
    } else {
        connection = new MessageConnection(MessageConnection::Role::machClient, name, -1, {});
    }
    connection->setTargetQueue(targetQueue);
    return connection;
}

// A non-endpoint gives null. The client retains the endpoint. No target queue is set, so the
// connection keeps its own strand.
xpc_connection_t xpc_connection_create_from_endpoint(xpc_endpoint_t endpoint) {
    if (as<EndpointObject>(endpoint) == nullptr) {
        return nullptr;
    }
    return new MessageConnection(MessageConnection::Role::endpointClient, "", -1, XPCObject::retaining(endpoint));
}

// Only a listener can make an endpoint. Any other object, or a non-connection, gives null.
xpc_endpoint_t xpc_endpoint_create(xpc_connection_t connection) {
    auto* listener = dynamic_cast<ListenerConnection*>(as<ConnectionObject>(connection));
    return listener == nullptr ? nullptr : listener->makeEndpoint();
}

void xpc_connection_set_event_handler(xpc_connection_t connection, xpc_handler_t handler) {
    if (auto* object = as<ConnectionObject>(connection)) {
        object->setEventHandler(std::move(handler));
    }
}

void xpc_connection_set_target_queue(xpc_connection_t connection, xpc_queue_t targetQueue) {
    if (auto* object = as<ConnectionObject>(connection)) {
        object->setTargetQueue(targetQueue);
    }
}

int xpc_connection_set_peer_code_signing_requirement(xpc_connection_t connection, const char* requirement) {
    auto* object = as<ConnectionObject>(connection);
    return object == nullptr ? EINVAL : object->setRequirement(requirement);
}

void xpc_connection_activate(xpc_connection_t connection) {
    if (auto* object = as<ConnectionObject>(connection)) {
        object->activate();
    }
}

void xpc_connection_resume(xpc_connection_t connection) {
    xpc_connection_activate(connection);
}

void xpc_connection_cancel(xpc_connection_t connection) {
    if (auto* object = as<ConnectionObject>(connection)) {
        object->cancel();
    }
}

void xpc_connection_send_message(xpc_connection_t connection, xpc_object_t message) {
    if (auto* object = as<ConnectionObject>(connection)) {
        object->send(message, {}, {});
    }
}

void xpc_connection_send_message_with_reply(xpc_connection_t connection, xpc_object_t message,
                                            xpc_queue_t replyQueue, xpc_handler_t handler) {
    auto* object = as<ConnectionObject>(connection);
    if (object == nullptr) {
        return;
    }
    object->send(message, XPCObject::retaining(replyQueue), std::move(handler));
}

// Sends with a null reply queue, so the reply follows the connection's delivery order. The handler
// stores the reply under the slot's mutex and then signals. The caller then waits without a time
// limit until a reply is stored. `release` hands the reply's reference to the caller.
xpc_object_t xpc_connection_send_message_with_reply_sync(xpc_connection_t connection, xpc_object_t message) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable arrived;
        XPCObject reply;
    };
    auto slot = std::make_shared<Slot>();
    xpc_connection_send_message_with_reply(connection, message, nullptr, [slot](xpc_object_t reply) {
        {
            std::lock_guard lock(slot->mutex);
            slot->reply = XPCObject::retaining(reply);
        }
        slot->arrived.notify_one();
    });
    // For a non-connection the send above did nothing and the handler never runs. This check
    // returns a retained error instead of waiting forever.
    if (as<ConnectionObject>(connection) == nullptr) {
        return xpc_retain(XPC_ERROR_CONNECTION_INVALID);
    }
    std::unique_lock lock(slot->mutex);
    slot->arrived.wait(lock, [&] { return static_cast<bool>(slot->reply); });
    return slot->reply.release();
}

// An empty name, as a listener created with a null name has, reads as null. The pointer refers to
// the connection's own string.
const char* xpc_connection_get_name(xpc_connection_t connection) {
    auto* object = as<ConnectionObject>(connection);
    if (object == nullptr || object->name().empty()) {
        return nullptr;
    }
    return object->name().c_str();
}

// A non-connection gives 0.
int xpc_connection_get_pid(xpc_connection_t connection) {
    auto* object = as<ConnectionObject>(connection);
    return object == nullptr ? 0 : object->peerPID();
}
