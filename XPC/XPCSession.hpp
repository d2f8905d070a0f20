#pragma once

#include "Foundation/Concurrency/AsyncFuture.hpp"
#include "Foundation/Extensions/Result.hpp"
#include "Platform/Tasks/Clock.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/XPC/XPCObject.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace CVXPC {

/// A thin session over one XPC client connection, owned: the connection is cancelled when the
/// session is released. Events on the connection itself are ignored; a broken connection shows as
/// the error object a send's reply handler is given. Sends are independent of each other and may
/// come from several tasks at once.
class XPCSession {
public:
    using ReplyFuture = CVFoundation::AsyncFuture<XPCObject, CVFoundation::Never>;
    /// Supplies the outcome of a deadline send that timed out (its value or its error).
    using OnTimeout = ReplyFuture::OnTimeout;

    /// A session to the XPC service of that name.
    static XPCSession xpcService(std::string_view name);
    /// A session to the Mach service of that name.
    static XPCSession machService(std::string_view name);
    /// A session over a client connection made elsewhere (for instance from an endpoint).
    explicit XPCSession(XPCObject connection);

    XPCSession(XPCSession&&) noexcept = default;
    XPCSession& operator=(XPCSession&&) = delete;
    ~XPCSession();

    void cancel();

    /// Sends one-way: no reply is expected.
    void send(const XPCObject& message);

    /// Sends and waits for what XPC hands the reply handler: the reply dictionary, or an XPC error
    /// object. Cannot fail and ignores cancellation.
    Concurrency::Task<XPCObject> sendWithReply(XPCObject message);

    /// Sends and waits for the reply at most until the uptime deadline, or until the waiting task is
    /// cancelled: then `onTimeout` supplies the outcome, or without it the send fails with
    /// CancellationError. A reply that comes later is dropped.
    Concurrency::Task<XPCObject> sendWithReply(XPCObject message, Concurrency::DispatchTime deadline,
                                               OnTimeout onTimeout = {});

    /// The same with the deadline an instant of `clock`.
    template <Concurrency::Clock C>
    Concurrency::Task<XPCObject> sendWithReply(XPCObject message, typename C::Instant deadline,
                                               std::optional<typename C::Duration> tolerance, C clock,
                                               OnTimeout onTimeout = {})
    {
        return awaitReply(connection_, std::move(message), deadline, tolerance, std::move(clock),
                          std::move(onTimeout));
    }

    xpc_connection_t connection() const { return connection_.get(); }

private:
    // Sends with a reply handler that resolves the returned future with whatever it is given.
    static std::shared_ptr<ReplyFuture> sendExpectingReply(const XPCObject& connection, const XPCObject& message);

    // The sends take what they need by value, so that a session released meanwhile (which cancels
    // the connection and so ends the wait with an error object) leaves nothing dangling.
    static Concurrency::Task<XPCObject> awaitReply(XPCObject connection, XPCObject message);
    static Concurrency::Task<XPCObject> awaitReply(XPCObject connection, XPCObject message,
                                                   Concurrency::DispatchTime deadline, OnTimeout onTimeout);

    template <Concurrency::Clock C>
    static Concurrency::Task<XPCObject> awaitReply(XPCObject connection, XPCObject message,
                                                   typename C::Instant deadline,
                                                   std::optional<typename C::Duration> tolerance, C clock,
                                                   OnTimeout onTimeout)
    {
        auto future = sendExpectingReply(connection, message);
        auto waiting = future->get(deadline, tolerance, std::move(clock), std::move(onTimeout));
        auto reply = co_await waiting;
        co_return reply;
    }

    XPCObject connection_;
};

} // namespace CVXPC
