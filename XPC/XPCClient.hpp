#pragma once

#include "Platform/Tasks/Clock.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/XPC/XPCObject.hpp"
#include "XPC/Serialization/RouteMessage.hpp"
#include "XPC/Serialization/XPCDecoder.hpp"
#include "XPC/Serialization/XPCEncoder.hpp"
#include "XPC/Serialization/XPCRoute.hpp"
#include "XPC/XPCSession.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace CVXPC {

/// The client of the route-keyed protocol: encodes a route and its message into a request, sends it
/// on its session and turns the reply back into the route's outcome.
///
/// Routes without a reply value that cannot fail are sent one-way by a synchronous `send`. Every
/// other route has three asynchronous forms: without a deadline, with an uptime deadline and with a
/// deadline on a given clock. They give the reply value, or for a route that can fail, a result
/// holding the reply value or the route's typed failure. All forms throw when the message cannot be
/// encoded (nothing is sent); the asynchronous ones also throw ConnectionError (the reply was an
/// XPC error object, for instance because the server went away or refused the request),
/// ProtocolError, the decoder's errors, and CancellationError at the deadline (a later reply is
/// dropped).
class XPCClient {
public:
    /// A client of the XPC service of that name, with the JSON coders.
    static XPCClient xpcService(std::string_view name);
    /// A client of the Mach service of that name, with the JSON coders.
    static XPCClient machService(std::string_view name);
    /// A client over a session made elsewhere, with the JSON coders.
    explicit XPCClient(XPCSession session);

    // Releasing the client releases its session, which cancels the connection.

    template <class R, class F>
    using Outcome = typename XPCRouteTraits<void, R, F>::Outcome;

    // One-way routes.

    template <class M>
        requires(!std::is_void_v<M> && XPCRouteShape<M, void, CVFoundation::Never>)
    void send(const XPCRoute<M, void, CVFoundation::Never>& route, const std::type_identity_t<M>& message)
    {
        session.send(messageRequest(route, message));
    }

    void send(const XPCRoute<void, void, CVFoundation::Never>& route);

    // Routes with a message and a reply.

    template <class M, class R, class F>
        requires(!std::is_void_v<M> && XPCRouteShape<M, R, F> && XPCRouteTraits<M, R, F>::expectsReply)
    Concurrency::Task<Outcome<R, F>> send(const XPCRoute<M, R, F>& route, const std::type_identity_t<M>& message)
    {
        return receive<R, F>(session.sendWithReply(messageRequest(route, message)), decoder);
    }

    template <class M, class R, class F>
        requires(!std::is_void_v<M> && XPCRouteShape<M, R, F> && XPCRouteTraits<M, R, F>::expectsReply)
    Concurrency::Task<Outcome<R, F>> send(const XPCRoute<M, R, F>& route, const std::type_identity_t<M>& message,
                                          Concurrency::DispatchTime deadline)
    {
        return receive<R, F>(session.sendWithReply(messageRequest(route, message), deadline), decoder);
    }

    template <class M, class R, class F, Concurrency::Clock C>
        requires(!std::is_void_v<M> && XPCRouteShape<M, R, F> && XPCRouteTraits<M, R, F>::expectsReply)
    Concurrency::Task<Outcome<R, F>> send(const XPCRoute<M, R, F>& route, const std::type_identity_t<M>& message,
                                          typename C::Instant deadline, std::optional<typename C::Duration> tolerance,
                                          C clock)
    {
        return receive<R, F>(session.sendWithReply(messageRequest(route, message), deadline, tolerance, std::move(clock)),
                             decoder);
    }

    // Routes without a message and with a reply.

    template <class R, class F>
        requires(XPCRouteShape<void, R, F> && XPCRouteTraits<void, R, F>::expectsReply)
    Concurrency::Task<Outcome<R, F>> send(const XPCRoute<void, R, F>& route)
    {
        return receive<R, F>(session.sendWithReply(routeRequest(route)), decoder);
    }

    template <class R, class F>
        requires(XPCRouteShape<void, R, F> && XPCRouteTraits<void, R, F>::expectsReply)
    Concurrency::Task<Outcome<R, F>> send(const XPCRoute<void, R, F>& route, Concurrency::DispatchTime deadline)
    {
        return receive<R, F>(session.sendWithReply(routeRequest(route), deadline), decoder);
    }

    template <class R, class F, Concurrency::Clock C>
        requires(XPCRouteShape<void, R, F> && XPCRouteTraits<void, R, F>::expectsReply)
    Concurrency::Task<Outcome<R, F>> send(const XPCRoute<void, R, F>& route, typename C::Instant deadline,
                                          std::optional<typename C::Duration> tolerance, C clock)
    {
        return receive<R, F>(session.sendWithReply(routeRequest(route), deadline, tolerance, std::move(clock)), decoder);
    }

    XPCSession session;
    std::shared_ptr<const XPCEncoder> encoder;
    std::shared_ptr<const XPCDecoder> decoder;

private:
    template <class M, class R, class F>
        requires(!std::is_void_v<M>)
    XPCObject messageRequest(const XPCRoute<M, R, F>& route, const M& message) const
    {
        return packRequest(encoder->encode(route.name), encodeMessage(*encoder, message));
    }

    template <class R, class F>
    XPCObject routeRequest(const XPCRoute<void, R, F>& route) const
    {
        return packRequest(encoder->encode(route.name), {});
    }

    // The reply is awaited and read without touching the client, which may be gone by then.
    template <class R, class F>
    static Concurrency::Task<Outcome<R, F>> receive(Concurrency::Task<XPCObject> sending,
                                                    std::shared_ptr<const XPCDecoder> decoder)
    {
        auto reply = co_await sending;
        co_return decodeReply<R, F>(*decoder, unpackReply(reply.get()));
    }
};

} // namespace CVXPC
