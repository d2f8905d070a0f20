/*
 * Builds and reads the request and reply dictionaries of the route-keyed protocol. The server-side
 * steps, unpackRequest and packReply, require a dictionary and stop the process otherwise.
 * unpackReply on the client side throws ConnectionError or ProtocolError for any reply that is not
 * a dictionary.
 */
#include "XPC/Serialization/RouteMessage.hpp"

#include "Common/Logger.hpp"
#include "Foundation/Extensions/FatalError.hpp"

namespace CVXPC {

namespace {

// Broken invariants of the server's own dispatch: stop after the error line.
void requireDictionary(xpc_object_t object, const char* message)
{
    // Logs first so the reason is recorded before the fatal stop.
    if (object == nullptr || xpc_get_type(object) != XPC_TYPE_DICTIONARY) {
        CVCommon::Log::xpc.error(message);
        CVFoundation::fatalError(message);
    }
}

} // namespace

XPCObject packRequest(const XPCObject& route, const XPCObject& message)
{
    auto request = XPCObject::adopting(xpc_dictionary_create_empty());
    xpc_dictionary_set_value(request.get(), routeKey, route.get());
    // An empty message leaves the key out, which decodeMessage later reports as
    // missingMessagePart.
    if (message) {
        xpc_dictionary_set_value(request.get(), messageKey, message.get());
    }
    return request;
}

RouteRequestParts unpackRequest(xpc_object_t request)
{
    requireDictionary(request, "Expected message to be a dictionary");
    // A missing key gives an empty part rather than failing here.
    return {XPCObject::retaining(xpc_dictionary_get_value(request, routeKey)),
            XPCObject::retaining(xpc_dictionary_get_value(request, messageKey))};
}

void packReply(const RouteReplyParts& parts, xpc_object_t reply)
{
    requireDictionary(reply, "Expected reply to be a dictionary");
    if (parts.message) {
        xpc_dictionary_set_value(reply, messageKey, parts.message.get());
    }
    if (parts.error) {
        xpc_dictionary_set_value(reply, errorKey, parts.error.get());
    }
}

RouteReplyParts unpackReply(xpc_object_t reply)
{
    // A null reply has no type and so falls through to unexpectedType.
    const xpc_type_t type = reply == nullptr ? nullptr : xpc_get_type(reply);
    if (type == XPC_TYPE_DICTIONARY) {
        return {XPCObject::retaining(xpc_dictionary_get_value(reply, messageKey)),
                XPCObject::retaining(xpc_dictionary_get_value(reply, errorKey))};
    }
    if (type == XPC_TYPE_ERROR) {
        const auto error = ConnectionError::from(reply);
        if (error.value == ConnectionError::unknown) {
            // Unknown conditions are noted here because their what() text cannot tell them apart.
            CVCommon::Log::xpc.notice("Unknown XPC error condition");
        }
        throw error;
    }
    throw ProtocolError(ProtocolError::unexpectedType);
}

} // namespace CVXPC
