// Client sessions over a Mach-service connection.

#include "Platform/XPC/XPCSession.hpp"

#include "Platform/XPC/Internal/Connection.hpp"
#include "Platform/XPC/Internal/Runtime.hpp"

#include <asio/post.hpp>

#include <mutex>
#include <optional>
#include <string>

using namespace CVPlatformXPC;

// What the session shares with its connection's event handler.
struct XPCSession::State {
    // The mutex guards ended and activated. cancellationHandler is only moved out under it, inside
    // end.
    std::mutex mutex;
    std::optional<XPCRichError> ended; // guarded by mutex
    bool activated = false;            // guarded by mutex
    CancellationHandler cancellationHandler;

    // Records the end once and hands out the cancellation handler to run (empty when the session
    // had already ended).
    CancellationHandler end(const XPCRichError& error) {
        // The first error wins, and later calls get an empty function. So the handler runs at most
        // once, whether the end comes from the event handler, cancel or a failed activate.
        std::lock_guard lock(mutex);
        if (ended) {
            return {};
        }
        ended = error;
        return std::move(cancellationHandler);
    }

    std::optional<XPCRichError> endedError() {
        std::lock_guard lock(mutex);
        return ended;
    }
};

std::shared_ptr<XPCSession> XPCSession::init(std::string_view machService, xpc_queue_t targetQueue,
                                             InitializationOptions options, CancellationHandler cancellationHandler) {
    // Flags 0 make this a client connection. The event handler is set before any activation,
    // because later calls are ignored.
    auto connection = XPCObject::adopting(
        xpc_connection_create_mach_service(std::string(machService).c_str(), targetQueue, 0));
    auto state = std::make_shared<State>();
    state->cancellationHandler = std::move(cancellationHandler);
    // Messages the service sends on its own are not part of a session; only its end matters.
    xpc_connection_set_event_handler(connection.get(), [state](xpc_object_t event) {
        if (xpc_get_type(event) == XPC_TYPE_ERROR) {
            XPCRichError error(event);
            // Runs the handler directly on the layer thread that delivers the event.
            if (auto handler = state->end(error)) {
                handler(error);
            }
        }
    });
    auto session = std::make_shared<XPCSession>(Private{}, std::move(connection), std::move(state));
    // With none, an activation failure propagates out of init as a thrown XPCRichError.
    if (options == InitializationOptions::none) {
        session->activate();
    }
    return session;
}

XPCSession::XPCSession(Private, XPCObject connection, std::shared_ptr<State> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

XPCSession::~XPCSession() {
    // Cancelling makes any pending reply handlers receive XPC_ERROR_CONNECTION_INVALID.
    xpc_connection_cancel(connection_.get());
}

void XPCSession::activate() {
    {
        std::lock_guard lock(state_->mutex);
        // The flag is set under the lock before activating, so a repeated or concurrent call
        // returns without activating twice.
        if (state_->activated) {
            return;
        }
        state_->activated = true;
    }
    xpc_object_t error = as<ConnectionObject>(connection_.get())->activate();
    if (error != nullptr) {
        // The initialiser reports this failure by throwing, not through the handler.
        XPCRichError failure(error);
        // The handler returned by end is discarded, so the cancellation handler does not run for
        // this failure. Later sends see the same recorded error.
        state_->end(failure);
        xpc_connection_cancel(connection_.get());
        throw failure;
    }
}

void XPCSession::send(const XPCDictionary& message) {
    // Once the session has ended, a one-way send throws the recorded error instead of sending.
    if (auto ended = state_->endedError()) {
        throw *ended;
    }
    message.withUnsafeUnderlyingDictionary(
        [&](xpc_object_t dictionary) { xpc_connection_send_message(connection_.get(), dictionary); });
}

void XPCSession::send(const XPCDictionary& message, ReplyHandler replyHandler) {
    if (auto ended = state_->endedError()) {
        // The handler is posted to the pool, so it never runs inside this send call.
        asio::post(pool(), [replyHandler = std::move(replyHandler), error = *ended] {
            replyHandler(std::unexpected(error));
        });
        return;
    }
    message.withUnsafeUnderlyingDictionary([&](xpc_object_t dictionary) {
        xpc_connection_send_message_with_reply(connection_.get(), dictionary, nullptr,
                                               [replyHandler = std::move(replyHandler)](xpc_object_t reply) {
                                                   // The reply dictionary is wrapped (and retained),
                                                   // and an error object becomes an XPCRichError with
                                                   // the error's description.
                                                   if (xpc_get_type(reply) == XPC_TYPE_DICTIONARY) {
                                                       replyHandler(XPCDictionary(reply));
                                                   } else {
                                                       replyHandler(std::unexpected(XPCRichError(reply)));
                                                   }
                                               });
    });
}

void XPCSession::cancel(std::string_view reason) {
    XPCRichError error(XPC_ERROR_CONNECTION_INVALID, std::string(reason));
    // Only the first end posts the handler, and the error carries the reason as its description.
    if (auto handler = state_->end(error)) {
        // On the layer's threads, never inside this call.
        asio::post(pool(), [handler = std::move(handler), error] { handler(error); });
    }
    xpc_connection_cancel(connection_.get());
}
