/*
 * Creates owned XPC client connections and sends messages on them, either one-way or as a
 * coroutine task that waits for the reply. The constructor installs an empty event handler and
 * resumes the connection, so sends can start at once. The destructor cancels the connection. The
 * reply waits go through static helpers that take the connection and message by value. The wait
 * without a deadline turns the reply handler into a continuation resume. The deadline waits
 * instead resolve an AsyncFuture, whose get applies the deadline and the timeout callback.
 */
#include "XPC/XPCSession.hpp"

#include "Platform/Tasks/Continuation.hpp"

namespace CVXPC {

XPCSession XPCSession::xpcService(std::string_view name)
{
    // The view is copied into a std::string because a string_view need not be null-terminated, and
    // the XPC call takes a C string.
    const std::string terminated(name);
    return XPCSession(XPCObject::adopting(xpc_connection_create(terminated.c_str(), nullptr)));
}

XPCSession XPCSession::machService(std::string_view name)
{
    const std::string terminated(name);
    return XPCSession(XPCObject::adopting(xpc_connection_create_mach_service(terminated.c_str(), nullptr, 0)));
}

XPCSession::XPCSession(XPCObject connection)
    : connection_(std::move(connection))
{
    // XPC expects an event handler to be set before the connection is resumed. This one discards
    // every event, so failures reach callers only as error objects in reply handlers.
    xpc_connection_set_event_handler(connection_.get(), [](xpc_object_t) {});
    xpc_connection_resume(connection_.get());
}

XPCSession::~XPCSession()
{
    // Only a session that still holds a connection cancels it.
    if (connection_) {
        xpc_connection_cancel(connection_.get());
    }
}

void XPCSession::cancel()
{
    xpc_connection_cancel(connection_.get());
}

void XPCSession::send(const XPCObject& message)
{
    xpc_connection_send_message(connection_.get(), message.get());
}

Concurrency::Task<XPCObject> XPCSession::sendWithReply(XPCObject message)
{
    return awaitReply(connection_, std::move(message));
}

Concurrency::Task<XPCObject> XPCSession::sendWithReply(XPCObject message, Concurrency::DispatchTime deadline,
                                                       OnTimeout onTimeout)
{
    return awaitReply(connection_, std::move(message), deadline, std::move(onTimeout));
}

Concurrency::Task<XPCObject> XPCSession::awaitReply(XPCObject connection, XPCObject message)
{
    auto waiting = Concurrency::withContinuation<XPCObject>(
        [&connection, &message](Concurrency::Continuation<XPCObject> continuation) {
            xpc_connection_send_message_with_reply(
                connection.get(), message.get(), nullptr,
                [continuation](xpc_object_t reply) { continuation.resume(XPCObject::retaining(reply)); });
        });
    auto reply = co_await waiting;
    co_return reply;
}

Concurrency::Task<XPCObject> XPCSession::awaitReply(XPCObject connection, XPCObject message,
                                                    Concurrency::DispatchTime deadline, OnTimeout onTimeout)
{
    // The reply handler resolves the future's promise whenever the reply comes, while get decides
    // whether the deadline or the reply settles the wait.
    auto future = sendExpectingReply(connection, message);
    auto waiting = future->get(deadline, std::move(onTimeout));
    auto reply = co_await waiting;
    co_return reply;
}

std::shared_ptr<XPCSession::ReplyFuture> XPCSession::sendExpectingReply(const XPCObject& connection,
                                                                        const XPCObject& message)
{
    auto [future, promise] = ReplyFuture::makeFuture();
    xpc_connection_send_message_with_reply(
        connection.get(), message.get(), nullptr,
        [promise](xpc_object_t reply) { promise.resolve(XPCObject::retaining(reply)); });
    return future;
}

} // namespace CVXPC
