#pragma once

#include "Foundation/Extensions/Result.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskLocal.hpp"
#include "Platform/XPC/XPCObject.hpp"
#include "XPC/Serialization/RouteMessage.hpp"
#include "XPC/Serialization/XPCDecoder.hpp"
#include "XPC/Serialization/XPCEncoder.hpp"
#include "XPC/Serialization/XPCRoute.hpp"

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace CVXPC {

/// What a typed route handler must be: for a route with message type M, callable with an M (without
/// one for M = void), giving a Task of the reply type R. A handler of a route that can fail fails by
/// throwing its failure type. The handler of the one-way raw shape (X, (), none) may also give an
/// object, which is dropped.
template <class H, class M, class R>
concept XPCRouteHandler =
    std::copy_constructible<H> &&
    ((std::is_void_v<M> && (std::same_as<std::invoke_result_t<H&>, Concurrency::Task<R>>)) ||
     (!std::is_void_v<M> && (std::same_as<std::invoke_result_t<H&, M>, Concurrency::Task<R>> ||
                             (std::is_same_v<M, XPCObject> && std::is_void_v<R> &&
                              std::same_as<std::invoke_result_t<H&, M>, Concurrency::Task<XPCObject>>))));

/// The server of the route-keyed protocol. Each peer connection carries one request: it runs in a
/// task of its own inside an XPC transaction, its route's handler gets the decoded message, the
/// handler's value or typed failure goes back as the reply's "message" or "error", and the peer
/// connection is cancelled afterwards. Requests that cannot be served are logged and get no reply.
class XPCServer {
public:
    /// A route handler as stored: takes the request's "message" part (empty when absent) and gives
    /// the reply's parts, or nothing when the route is never answered; fails when the request cannot
    /// be served.
    using RouteHandler = std::function<Concurrency::Task<std::optional<RouteReplyParts>>(XPCObject message)>;
    using Table = std::unordered_map<std::string, RouteHandler>;

    /// The built-in route: the bundle version of the running program, -1 when it cannot be read.
    static const XPCRoute<void, std::int64_t> versionRoute;

    /// A Mach-service server with the built-in "version" route.
    static XPCServer launchService(std::string machService, std::string peerCodeSigningRequirements);
    /// A Mach-service server without routes: peers must satisfy the requirement.
    static XPCServer machService(std::string name, std::string peerCodeSigningRequirements);
    /// An XPC-service server without routes, serving every peer.
    static XPCServer xpcService();
    /// A server on a listener made elsewhere (for instance an anonymous listener whose endpoint is
    /// handed out), with a peer requirement when one is given.
    static XPCServer listener(XPCObject listener, std::optional<std::string> peerCodeSigningRequirements = {});

    /// Stores `handler` for the route; a later registration under the same name replaces it.
    template <class M, class R, class F, class H>
        requires XPCRouteShape<M, R, F> && XPCRouteHandler<H, M, R>
    void registerRoute(const XPCRoute<M, R, F>& route, H handler)
    {
        handlers.insert_or_assign(route.name, RouteHandler([handler = std::move(handler)](XPCObject message) {
                                      return handleRoute<M, R, F, H>(handler, std::move(message));
                                  }));
    }

    XPCServer(XPCServer&&) noexcept = default;
    XPCServer& operator=(XPCServer&&) = delete;
    /// A started server stops listening when it is released (the services never release theirs).
    ~XPCServer();

    /// Publishes the routes and serves them on the main thread; never returns.
    [[noreturn]] void run();

    /// Publishes the routes and starts serving without taking over the calling thread (a process with
    /// its own main loop, or several listeners in one process). The routes published last are the
    /// ones that later peers get. An XPC-service server never returns from here.
    void start();

    Table handlers;

private:
    // The coders of one request, each made on first use; belongs to that request's task alone.
    class Context {
    public:
        explicit Context(std::shared_ptr<const Table> handlers);
        const XPCEncoder& encoder();
        const XPCDecoder& decoder();

        const std::shared_ptr<const Table> handlers;

    private:
        std::unique_ptr<XPCEncoder> encoder_;
        std::unique_ptr<XPCDecoder> decoder_;
    };

    // `start` makes and activates the listener and gives it back.
    explicit XPCServer(std::function<XPCObject()> start);

    // The current request's context; a route handler run outside a request stops the process.
    static Context& currentContext();

    static void initialize(xpc_connection_t peer);
    static void dispatch(xpc_connection_t peer, const std::shared_ptr<const Table>& table, xpc_object_t event);
    static Concurrency::Task<void> serve(XPCObject peer, std::shared_ptr<const Table> table, XPCObject request);
    static Concurrency::Task<void> handle(XPCObject request);
    static void listen(xpc_connection_t listener, const std::optional<std::string>& peerCodeSigningRequirements);

    template <class M, class R, class F, class H>
    static Concurrency::Task<std::optional<RouteReplyParts>> handleRoute(H handler, XPCObject part)
    {
        Context& current = currentContext();
        if constexpr (std::is_void_v<M>) {
            auto running = handler();
            auto parts = co_await respond<R, F>(current, std::move(running));
            co_return parts;
        } else {
            auto message = decodeMessage<M>(current.decoder(), std::move(part));
            auto running = handler(std::move(message));
            auto parts = co_await respond<R, F>(current, std::move(running));
            co_return parts;
        }
    }

    // Runs the typed handler to its end and writes its outcome as reply parts.
    template <class R, class F, class V>
    static Concurrency::Task<std::optional<RouteReplyParts>> respond(Context& current, Concurrency::Task<V> running)
    {
        if constexpr (!XPCRouteTraits<void, R, F>::expectsReply) {
            co_await running;
            co_return std::nullopt;
        } else if constexpr (XPCRouteTraits<void, R, F>::canFail) {
            auto catching = CVFoundation::resultCatching<F>([&running] { return std::move(running); });
            auto result = co_await catching;
            co_return encodeResult<R, F>(current.encoder(), std::move(result));
        } else {
            auto value = co_await running;
            co_return encodeResult<R, F>(current.encoder(), CVFoundation::Result<R, F>(std::move(value)));
        }
    }

    static Concurrency::TaskLocal<std::shared_ptr<Context>> context;

    std::function<XPCObject()> _start;
    XPCObject listener_;
};

} // namespace CVXPC
