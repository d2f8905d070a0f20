/*
 * Makes clients for a named XPC or Mach service, or over a given session, each with its own JSON
 * coders, and sends the one-way route that carries no message.
 */
#include "XPC/XPCClient.hpp"

#include "XPC/Extensions/JSONDecoder.hpp"
#include "XPC/Extensions/JSONEncoder.hpp"

namespace CVXPC {

XPCClient XPCClient::xpcService(std::string_view name)
{
    return XPCClient(XPCSession::xpcService(name));
}

XPCClient XPCClient::machService(std::string_view name)
{
    return XPCClient(XPCSession::machService(name));
}

XPCClient::XPCClient(XPCSession session)
    : session(std::move(session))
    , encoder(std::make_shared<JSONEncoder>())
    , decoder(std::make_shared<JSONDecoder>())
{
}

void XPCClient::send(const XPCRoute<void, void, CVFoundation::Never>& route)
{
    session.send(routeRequest(route));
}

} // namespace CVXPC
