#pragma once

#include "Foundation/Extensions/Result.hpp"
#include "Platform/XPC/XPCObject.hpp"
#include "XPC/Serialization/XPCCodable.hpp"

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>

namespace CVXPC {

/// A named route of the route-keyed protocol. The type parameters fix how its parts travel:
/// `Message` and `Reply` are `void` (no part), `XPCObject` (the raw object) or a codable value type;
/// `Failure` is `CVFoundation::Never` (the handler cannot fail) or a codable error type.
template <class Message = void, class Reply = void, class Failure = CVFoundation::Never>
struct XPCRoute {
    using MessageType = Message;
    using ReplyType = Reply;
    using FailureType = Failure;

    std::string name;

    /// Routes are the same route when their names are equal, whatever their types.
    template <class M, class R, class F>
    bool operator==(const XPCRoute<M, R, F>& other) const
    {
        return name == other.name;
    }
};

namespace detail {

template <class T>
inline constexpr bool isRaw = std::is_same_v<T, XPCObject>;

// Functions rather than concept disjunctions, so that a `void` part never reaches the codable checks
// (whose `const T&` is ill-formed for it).
template <class T>
constexpr bool isRoutePart()
{
    if constexpr (std::is_void_v<T> || isRaw<T>) {
        return true;
    } else {
        return XPCCodable<T>;
    }
}

template <class F>
constexpr bool isRouteFailure()
{
    if constexpr (std::is_same_v<F, CVFoundation::Never>) {
        return true;
    } else {
        return XPCCodable<F>;
    }
}

} // namespace detail

/// The eleven shapes (message, reply, failure) the library serves: raw objects travel only in the
/// shapes (X, X, none), (X, (), none) and ((), X, none); codable parts combine with any failure.
template <class M, class R, class F>
concept XPCRouteShape = detail::isRoutePart<M>() && detail::isRoutePart<R>() && detail::isRouteFailure<F>() &&
                        (detail::isRaw<M> ? (std::is_same_v<F, CVFoundation::Never> && (detail::isRaw<R> || std::is_void_v<R>))
                         : detail::isRaw<R> ? (std::is_same_v<F, CVFoundation::Never> && std::is_void_v<M>)
                                            : true);

/// What a route's shape says about its exchange.
template <class M, class R, class F>
    requires XPCRouteShape<M, R, F>
struct XPCRouteTraits {
    static constexpr bool hasMessage = !std::is_void_v<M>;
    static constexpr bool canFail = !std::is_same_v<F, CVFoundation::Never>;
    /// A route without a reply value that cannot fail is sent one-way and never answered.
    static constexpr bool expectsReply = !std::is_void_v<R> || canFail;

    /// What a client's send gives: the reply value, or for a route that can fail, the reply value
    /// or the route's typed failure.
    using Outcome = std::conditional_t<canFail, CVFoundation::Result<R, F>, R>;
};

} // namespace CVXPC
