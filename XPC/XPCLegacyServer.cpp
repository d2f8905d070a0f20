#include "XPC/XPCLegacyServer.hpp"

#include "Common/Logger.hpp"
#include "Foundation/Concurrency/Protected.hpp"
#include "Foundation/Extensions/FatalError.hpp"
#include "XPC/Error.hpp"
#include "XPC/Extensions/BundleVersion.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <cstdlib>
#include <exception>
#include <string>
#include <unistd.h>
#include <utility>

namespace CVXPC {

namespace {

using Concurrency::Task;
using SharedHandlers = std::shared_ptr<const XPCLegacyServer::Handlers>;

const os::Logger& logger()
{
    return CVCommon::Log::foundation;
}

// The table `run()` publishes, one per process: absent until then, fixed afterwards.
CVFoundation::Protected<SharedHandlers>& publishedHandlers()
{
    static CVFoundation::Protected<SharedHandlers> table{nullptr};
    return table;
}

// Runs one dispatched request: the handler, then the end of its transaction, then the end of its
// peer connection (whose first request this is). Handlers are not meant to fail; one that throws
// all the same is logged and ends its request like any other, so that neither its transaction nor
// its connection stays open.
Task<void> serveRequest(std::string operation, XPCLegacyServer::Handler handler, XPCObject request,
                        XPCObject connection)
{
    std::exception_ptr failure;
    try {
        auto handled = handler(request);
        co_await handled;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logger().error("Operation '%s' failed: %@", operation, description(failure));
    }
    xpc_transaction_end();
    xpc_connection_cancel(connection.get());
}

// The event handler of a peer connection, dispatching by operation with the snapshot it was given.
void dispatch(xpc_connection_t connection, const SharedHandlers& handlers, xpc_object_t event)
{
    if (xpc_get_type(event) != XPC_TYPE_DICTIONARY) {
        return;
    }
    const char* operation = xpc_dictionary_get_string(event, "Operation");
    if (operation == nullptr) {
        logger().error("Operation missing from request");
        xpc_connection_cancel(connection);
        return;
    }
    auto found = handlers->find(operation);
    if (found == handlers->end()) {
        logger().error("Operation '%s' unsupported", operation);
        xpc_connection_cancel(connection);
        return;
    }
    xpc_transaction_begin();
    Concurrency::spawn([operation = found->first, handler = found->second, request = XPCObject::retaining(event),
                        peer = XPCObject::retaining(connection)] {
        return serveRequest(operation, handler, request, peer);
    });
}

// Gives a new peer connection its dispatcher, with the table published when the server started.
void initialize(xpc_connection_t connection)
{
    auto handlers = publishedHandlers().withLock([](const SharedHandlers& table) { return table; });
    if (!handlers) {
        CVFoundation::fatalError("Peer connection before the server was published");
    }
    // The connection outlives its own handler, so the handler refers to it without owning it.
    xpc_connection_set_event_handler(connection, [connection, handlers](xpc_object_t event) {
        dispatch(connection, handlers, event);
    });
}

[[noreturn]] void parkMainThread()
{
    for (;;) {
        ::pause();
    }
}

[[noreturn]] void runMachService(const std::string& name, const std::string& requirement)
{
    xpc_connection_t listener =
        xpc_connection_create_mach_service(name.c_str(), nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
    if (xpc_connection_set_peer_code_signing_requirement(listener, requirement.c_str()) != 0) {
        logger().error("Failed to set XPC peer code signing requirement");
        CVFoundation::fatalError();
    }
    xpc_connection_set_event_handler(listener, [](xpc_object_t event) {
        // Listener errors are not acted upon: the service keeps serving what it can.
        if (xpc_get_type(event) == XPC_TYPE_CONNECTION) {
            initialize(event);
            xpc_connection_activate(event);
        }
    });
    xpc_connection_activate(listener);
    parkMainThread();
}

[[noreturn]] void runXPCService()
{
    xpc_main([](xpc_connection_t peer) {
        initialize(peer);
        xpc_connection_resume(peer);
    });
}

Task<void> serveWithReply(XPCLegacyServer::RequestReplyHandler handler, XPCObject request)
{
    auto reply = XPCObject::adopting(xpc_dictionary_create_reply(request.get()));
    xpc_connection_t connection = reply ? xpc_dictionary_get_remote_connection(reply.get()) : nullptr;
    if (connection == nullptr) {
        // A request sent without awaiting a reply: nothing to answer on, so the handler is not run.
        logger().error("Failed to prepare reply for request");
        co_return;
    }
    auto peer = XPCObject::retaining(connection);
    auto handled = handler(request, reply);
    co_await handled;
    xpc_connection_send_message(peer.get(), reply.get());
}

Task<void> serveVersion(XPCObject /*request*/, XPCObject reply)
{
    logger().info("Received 'version' request");
    auto version = mainBundleVersion();
    if (!version) {
        // The bundle version is fixed at build time; a bad one is a broken build.
        logger().error("Failed to read CFBundleVersion");
        CVFoundation::fatalError();
    }
    xpc_dictionary_set_int64(reply.get(), "Version", *version);
    co_return;
}

} // namespace

XPCLegacyServer::XPCLegacyServer(std::function<void()> start)
    : run_(std::move(start))
{
}

std::unique_ptr<XPCLegacyServer> XPCLegacyServer::launchService(std::string machService, std::string requirement)
{
    auto server = XPCLegacyServer::machService(std::move(machService), std::move(requirement));
    server->registerOperation("version", RequestReplyHandler(serveVersion));
    return server;
}

std::unique_ptr<XPCLegacyServer> XPCLegacyServer::machService(std::string machService, std::string requirement)
{
    return std::unique_ptr<XPCLegacyServer>(new XPCLegacyServer(
        [machService = std::move(machService), requirement = std::move(requirement)] {
            runMachService(machService, requirement);
        }));
}

std::unique_ptr<XPCLegacyServer> XPCLegacyServer::xpcService()
{
    return std::unique_ptr<XPCLegacyServer>(new XPCLegacyServer(runXPCService));
}

void XPCLegacyServer::registerOperation(const std::string& operation, RawHandler handler)
{
    handlers_.insert_or_assign(operation, std::move(handler));
}

void XPCLegacyServer::registerOperation(const std::string& operation, RequestReplyHandler handler)
{
    handlers_.insert_or_assign(operation, [handler = std::move(handler)](XPCObject request) {
        return serveWithReply(handler, std::move(request));
    });
}

void XPCLegacyServer::registerOperation(const std::string& operation, DictionaryHandler handler)
{
    handlers_.insert_or_assign(operation, [handler = std::move(handler)](XPCObject request) {
        // Only dictionaries are dispatched, so the wrapper cannot fail.
        return handler(XPCDictionary(request.get()));
    });
}

void XPCLegacyServer::run()
{
    auto table = std::make_shared<const Handlers>(handlers_);
    publishedHandlers().withLock([&table](SharedHandlers& published) {
        if (published) {
            CVFoundation::fatalError();
        }
        published = std::move(table);
    });
    run_();
    // The start procedures never return; should one ever, the service ends normally.
    std::exit(0);
}

} // namespace CVXPC
