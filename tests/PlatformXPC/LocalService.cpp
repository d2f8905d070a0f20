/*
 * Test helpers over the XPC layer. LocalService creates a listener whose handlers push each new
 * peer, every peer event and every listener error into mailboxes in a shared State. LocalClient
 * connects to a service and posts its own events, and the replies to each request, into mailboxes.
 * Handlers hold only a weak reference to State, so once the service is destroyed they return
 * without touching it. The destructor cancels the listener and then every admitted peer.
 * makeMessage builds the dictionaries the tests send.
 */
#include "LocalService.hpp"

LocalService::LocalService(const std::string& name, MessageHandler handler, Options options)
    : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    // An empty name gives an anonymous listener, reached through an endpoint. Otherwise the
    // listener flag makes the Mach service accept connections rather than connect out.
    listener_ = XPCObject::adopting(name.empty() ? xpc_connection_create(nullptr, nullptr)
                                                 : xpc_connection_create_mach_service(
                                                       name.c_str(), nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER));
    // The requirement is set before the listener is activated at the end. A nonzero result throws,
    // so a refused requirement never leaves an active listener.
    if (options.requirement != nullptr &&
        xpc_connection_set_peer_code_signing_requirement(listener_.get(), options.requirement) != 0) {
        throw std::runtime_error("requirement refused");
    }
    // A strong reference would keep State alive for as long as the layer keeps the handler. A raw
    // pointer could dangle while handlers still run during teardown.
    std::weak_ptr<State> weak = state_;
    bool activatePeers = options.activatePeers;
    xpc_connection_set_event_handler(listener_.get(), [weak, activatePeers](xpc_object_t event) {
        auto state = weak.lock();
        if (!state) {
            return;
        }
        // Any event on the listener other than a new connection is an error. It goes to
        // listenerErrors, not events.
        if (xpc_get_type(event) != XPC_TYPE_CONNECTION) {
            state->listenerErrors.put(XPCObject::retaining(event));
            return;
        }
        xpc_connection_t peer = event;
        xpc_connection_set_event_handler(peer, [weak, peer](xpc_object_t message) {
            auto state = weak.lock();
            if (!state) {
                return;
            }
            state->events.put(XPCObject::retaining(message));
            // Every peer event, errors included, is recorded before the handler runs. The handler
            // only ever sees dictionaries.
            if (xpc_get_type(message) == XPC_TYPE_DICTIONARY && state->handler) {
                state->handler(peer, message);
            }
        });
        {
            // The destructor walks admitted from another thread, hence the lock.
            std::lock_guard lock(state->mutex);
            state->admitted.push_back(XPCObject::retaining(peer));
        }
        state->peers.put(XPCObject::retaining(peer));
        // With activatePeers false the peer is recorded but left inactive, so it delivers nothing.
        if (activatePeers) {
            xpc_connection_activate(peer);
        }
    });
    // Activated only after its handler is installed, so no connection can arrive without one.
    xpc_connection_activate(listener_.get());
}

LocalService::~LocalService() {
    // Cancelling the listener first stops new admissions while the loop cancels the peers it
    // already took.
    xpc_connection_cancel(listener_.get());
    std::lock_guard lock(state_->mutex);
    for (const auto& peer : state_->admitted) {
        xpc_connection_cancel(peer.get());
    }
}

LocalClient::LocalClient(XPCObject connection) : connection(std::move(connection)) {
    // The lambda copies the shared mailbox pointer, not this, so it stays valid after the client
    // is moved.
    auto mailbox = events;
    xpc_connection_set_event_handler(this->connection.get(),
                                     [mailbox](xpc_object_t event) { mailbox->put(XPCObject::retaining(event)); });
}

LocalClient::~LocalClient() {
    // Only a client that still holds a connection cancels it.
    if (connection) {
        xpc_connection_cancel(connection.get());
    }
}

LocalClient LocalClient::toService(const std::string& name) {
    // Flags 0 connect to the named service instead of listening on it.
    LocalClient client(XPCObject::adopting(xpc_connection_create_mach_service(name.c_str(), nullptr, 0)));
    xpc_connection_activate(client.connection.get());
    return client;
}

std::shared_ptr<Mailbox<XPCObject>> LocalClient::request(xpc_object_t message) const {
    // Each request gets its own mailbox, so replies to different requests never mix. The handler's
    // copy keeps the mailbox alive until the reply arrives.
    auto replies = std::make_shared<Mailbox<XPCObject>>();
    xpc_connection_send_message_with_reply(connection.get(), message, nullptr,
                                           [replies](xpc_object_t reply) { replies->put(XPCObject::retaining(reply)); });
    return replies;
}

XPCObject makeMessage(const char* operation, std::int64_t value) {
    auto message = XPCObject::adopting(xpc_dictionary_create_empty());
    xpc_dictionary_set_string(message.get(), "op", operation);
    xpc_dictionary_set_int64(message.get(), "value", value);
    return message;
}
