#pragma once

#include "Foundation/Extensions/Result.hpp"
#include "Platform/XPC/XPCObject.hpp"
#include "XPC/Error.hpp"
#include "XPC/Serialization/XPCDecoder.hpp"
#include "XPC/Serialization/XPCEncoder.hpp"
#include "XPC/Serialization/XPCRoute.hpp"

#include <type_traits>
#include <utility>

// The dictionaries of the route-keyed protocol and how each route shape fills and reads them.
//   request: "route" = the encoded name; "message" = the encoded message, or the raw object
//   reply:   "message" = the encoded reply value, or the raw object; "error" = the encoded failure
namespace CVXPC {

inline constexpr const char* routeKey = "route";
inline constexpr const char* messageKey = "message";
inline constexpr const char* errorKey = "error";

/// The parts of a request; each is empty when the dictionary lacks it.
struct RouteRequestParts {
    XPCObject route;
    XPCObject message;
};

/// The parts of a reply; each is empty when the dictionary lacks it or the reply has none.
struct RouteReplyParts {
    XPCObject message;
    XPCObject error;
};

/// A new request dictionary with "route" and, when given, "message".
XPCObject packRequest(const XPCObject& route, const XPCObject& message);

/// The parts of a received request. Only dictionaries reach here; anything else stops the process.
RouteRequestParts unpackRequest(xpc_object_t request);

/// Fills a reply dictionary with the parts present. Anything but a dictionary stops the process.
void packReply(const RouteReplyParts& parts, xpc_object_t reply);

/// The parts of what a reply handler was given: a dictionary's "message" and "error" (any XPC type);
/// an XPC error object throws its ConnectionError (an unnamed one after a default-level line);
/// anything else throws ProtocolError::unexpectedType.
RouteReplyParts unpackReply(xpc_object_t reply);

/// The "message" part of a request for a message of type M; nothing for a route without one.
template <class M>
    requires(!std::is_void_v<M>)
XPCObject encodeMessage(const XPCEncoder& encoder, const M& message)
{
    if constexpr (detail::isRaw<M>) {
        return message;
    } else {
        return encoder.encode(message);
    }
}

/// The message a request's "message" part carries; an absent part is ProtocolError::missingMessagePart.
template <class M>
    requires(!std::is_void_v<M>)
M decodeMessage(const XPCDecoder& decoder, XPCObject part)
{
    if (!part) {
        throw ProtocolError(ProtocolError::missingMessagePart);
    }
    if constexpr (detail::isRaw<M>) {
        return part;
    } else {
        return decoder.decode<M>(part.get());
    }
}

/// The reply parts of a handler's outcome: a value in "message", a failure in "error", nothing
/// for success without a value.
template <class R, class F>
RouteReplyParts encodeResult(const XPCEncoder& encoder, CVFoundation::Result<R, F> result)
{
    if constexpr (!std::is_same_v<F, CVFoundation::Never>) {
        if (!result) {
            return {{}, encoder.encode(result.error())};
        }
    }
    if constexpr (std::is_void_v<R>) {
        return {};
    } else if constexpr (detail::isRaw<R>) {
        return {std::move(*result), {}};
    } else {
        return {encoder.encode(*result), {}};
    }
}

/// The outcome a reply's parts give for a route with reply type R and failure type F: a failure
/// when "error" is present (routes that can fail), else the value under "message"
/// (ProtocolError::missingMessagePart when it is absent), else, without a reply value, success.
template <class R, class F>
typename XPCRouteTraits<void, R, F>::Outcome decodeReply(const XPCDecoder& decoder, RouteReplyParts parts)
{
    constexpr bool canFail = !std::is_same_v<F, CVFoundation::Never>;
    if constexpr (canFail) {
        if (parts.error) {
            return std::unexpected(decoder.decode<F>(parts.error.get()));
        }
    }
    if constexpr (std::is_void_v<R>) {
        static_assert(canFail, "a route without reply value or failure is never answered");
        return {};
    } else {
        if (!parts.message) {
            throw ProtocolError(ProtocolError::missingMessagePart);
        }
        if constexpr (detail::isRaw<R>) {
            return std::move(parts.message);
        } else {
            return decoder.decode<R>(parts.message.get());
        }
    }
}

} // namespace CVXPC
