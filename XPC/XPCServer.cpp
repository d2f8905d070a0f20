/*
 * Serves the route-keyed protocol. A factory only stores a start procedure; start() copies the
 * handler table into a process-wide slot and then runs that procedure, which makes and activates
 * the listener, and each new peer connection keeps the table published at that moment. Each
 * dictionary event spawns serve(), which binds a fresh Context as a task-local and runs handle(),
 * then ends the transaction and cancels the peer. handle() decodes the route name, runs its stored
 * handler and packs any reply parts into an XPC reply. Route handlers reach their coders only
 * through currentContext(), so they must run inside serve().
 */
#include "XPC/XPCServer.hpp"

#include "Common/Logger.hpp"
#include "Foundation/Concurrency/Protected.hpp"
#include "Foundation/Extensions/FatalError.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "XPC/Extensions/BundleVersion.hpp"
#include "XPC/Extensions/JSONDecoder.hpp"
#include "XPC/Extensions/JSONEncoder.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace CVXPC {

namespace {

const os::Logger& logger = CVCommon::Log::xpc;

// The routes peers are served with, published by the last run() or start() of any server in the
// process. A peer connection takes a snapshot when it is made and keeps it.
CVFoundation::Protected<std::shared_ptr<const XPCServer::Table>>& publishedTable()
{
    // Empty until the first start(); while it is empty, initialize() leaves new peers without an
    // event handler.
    static CVFoundation::Protected<std::shared_ptr<const XPCServer::Table>> table;
    return table;
}

// pause() returns after each handled signal, so the loop keeps the thread waiting for good.
[[noreturn]] void parkMainThread()
{
    // The services do all their work on XPC's threads and the task pool; the main thread only waits.
    for (;;) {
        pause();
    }
}

// The version route's failure type is Never, so an unreadable version is given as -1 rather than
// thrown.
Concurrency::Task<std::int64_t> answerVersion()
{
    logger.info("Received 'version' request");
    const auto version = mainBundleVersion();
    if (!version) {
        logger.error("Failed to read CFBundleVersion");
        co_return -1;
    }
    co_return *version;
}

} // namespace

const XPCRoute<void, std::int64_t> XPCServer::versionRoute{"version"};

// Null outside serve(), which is what lets currentContext() tell a handler running outside a
// request.
Concurrency::TaskLocal<std::shared_ptr<XPCServer::Context>> XPCServer::context{nullptr};

XPCServer::Context::Context(std::shared_ptr<const Table> handlers)
    : handlers(std::move(handlers))
{
}

// Built on first use and kept for the rest of the request; no lock, since the context belongs to
// one request's task.
const XPCEncoder& XPCServer::Context::encoder()
{
    if (!encoder_) {
        encoder_ = std::make_unique<JSONEncoder>();
    }
    return *encoder_;
}

const XPCDecoder& XPCServer::Context::decoder()
{
    if (!decoder_) {
        decoder_ = std::make_unique<JSONDecoder>();
    }
    return *decoder_;
}

XPCServer::XPCServer(std::function<XPCObject()> start)
    : _start(std::move(start))
{
}

// Only a started server holds a listener; an XPC-service server never does, since its start
// procedure does not return.
XPCServer::~XPCServer()
{
    if (listener_) {
        xpc_connection_cancel(listener_.get());
    }
}

XPCServer XPCServer::launchService(std::string machService, std::string peerCodeSigningRequirements)
{
    auto server = XPCServer::machService(std::move(machService), std::move(peerCodeSigningRequirements));
    server.registerRoute(versionRoute, answerVersion);
    return server;
}

// Nothing is created here: the listener is made only when start() runs, from the name and
// requirement the procedure keeps.
XPCServer XPCServer::machService(std::string name, std::string peerCodeSigningRequirements)
{
    return XPCServer([name = std::move(name), requirement = std::move(peerCodeSigningRequirements)] {
        auto listener = XPCObject::adopting(
            xpc_connection_create_mach_service(name.c_str(), nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER));
        listen(listener.get(), requirement);
        return listener;
    });
}

XPCServer XPCServer::xpcService()
{
    // xpc_main does not return, so this procedure never gives a listener and start() does not come
    // back.
    return XPCServer([]() -> XPCObject {
        xpc_main([](xpc_connection_t peer) {
            initialize(peer);
            xpc_connection_resume(peer);
        });
    });
}

XPCServer XPCServer::listener(XPCObject listener, std::optional<std::string> peerCodeSigningRequirements)
{
    return XPCServer([listener = std::move(listener), requirement = std::move(peerCodeSigningRequirements)] {
        listen(listener.get(), requirement);
        return listener;
    });
}

void XPCServer::run()
{
    // The services' main loop is their main thread's.
    if (syscall(SYS_gettid) != getpid()) {
        CVFoundation::fatalError("XPCServer.run() must be called on the main thread");
    }
    start();
    parkMainThread();
}

void XPCServer::start()
{
    // The table is copied, so registrations after this call reach peers only after a later
    // start(). It is published before the listener exists; in the other order, on a first start,
    // an early peer would find the slot empty and get no handler.
    auto table = std::make_shared<const Table>(handlers);
    publishedTable().withLock([&table](std::shared_ptr<const Table>& published) { published = std::move(table); });
    listener_ = _start();
}

void XPCServer::listen(xpc_connection_t listener, const std::optional<std::string>& peerCodeSigningRequirements)
{
    // The requirement and the event handler are set before activation; with no requirement given,
    // every peer is admitted.
    if (peerCodeSigningRequirements &&
        xpc_connection_set_peer_code_signing_requirement(listener, peerCodeSigningRequirements->c_str()) != 0) {
        logger.error("Failed to set XPC peer code signing requirement");
        CVFoundation::fatalError("Failed to set XPC peer code signing requirement");
    }
    xpc_connection_set_event_handler(listener, [](xpc_object_t event) {
        if (xpc_get_type(event) == XPC_TYPE_CONNECTION) {
            initialize(event);
            xpc_connection_activate(event);
        }
    });
    xpc_connection_activate(listener);
}

void XPCServer::initialize(xpc_connection_t peer)
{
    // The snapshot is copied under the lock; the peer keeps it even if a later start() publishes
    // another table.
    auto table = publishedTable().withLock([](const std::shared_ptr<const Table>& published) { return published; });
    if (!table) {
        return;
    }
    // The handler belongs to the connection, so it must not keep the connection alive itself.
    xpc_connection_set_event_handler(peer, [peer, table](xpc_object_t event) { dispatch(peer, table, event); });
}

void XPCServer::dispatch(xpc_connection_t peer, const std::shared_ptr<const Table>& table, xpc_object_t event)
{
    const xpc_type_t type = xpc_get_type(event);
    if (type == XPC_TYPE_DICTIONARY) {
        // Matched by xpc_transaction_end() in serve(), once the request's handling has finished.
        xpc_transaction_begin();
        // The peer and request are retained because the task outlives this event callback.
        Concurrency::spawn([peer = XPCObject::retaining(peer), table, request = XPCObject::retaining(event)] {
            return serve(peer, table, request);
        });
    } else if (type == XPC_TYPE_ERROR) {
        // XPC error events are fixed objects, so they are told apart by pointer; they are only
        // logged.
        if (event == XPC_ERROR_CONNECTION_INTERRUPTED) {
            logger.info("Connection interrupted");
        } else if (event == XPC_ERROR_CONNECTION_INVALID) {
            logger.info("Connection invalid");
        } else if (event == XPC_ERROR_TERMINATION_IMMINENT) {
            logger.info("Connection termination imminent");
        } else if (event == XPC_ERROR_PEER_CODE_SIGNING_REQUIREMENT) {
            logger.info("Peer code signing requirement not satisfied");
        } else {
            logger.info("Unknown XPC error condition");
        }
    }
}

Concurrency::Task<void> XPCServer::serve(XPCObject peer, std::shared_ptr<const Table> table, XPCObject request)
{
    // The context is bound only for the handling task, so each request gets its own coders and the
    // table its connection kept.
    auto handling = context.withValue(std::make_shared<Context>(std::move(table)), handle(std::move(request)));
    co_await handling;
    xpc_transaction_end();
    xpc_connection_cancel(peer.get());
}

Concurrency::Task<void> XPCServer::handle(XPCObject request)
{
    Context& current = currentContext();
    auto [route, message] = unpackRequest(request.get());
    if (!route) {
        logger.error("No route specified in message");
        co_return;
    }
    std::string name;
    try {
        // The client sends the route name through its encoder, so the name is read back as an
        // encoded string.
        name = current.decoder().decode<std::string>(route.get());
    } catch (const std::exception& error) {
        logger.error("Failed to decode route: %@", error);
        co_return;
    }
    const auto entry = current.handlers->find(name);
    if (entry == current.handlers->end()) {
        logger.error("No handler registered for route: %s", name);
        co_return;
    }
    // A throw from the stored handler, such as a message that does not decode, becomes an error
    // outcome instead of leaving the task.
    auto handling = CVFoundation::resultCatching([&entry, &message] { return entry->second(std::move(message)); });
    auto outcome = co_await handling;
    if (!outcome) {
        logger.error("Failed to handle message for route %s: %@", name, description(outcome.error()));
        co_return;
    }
    // An empty value means a one-way route: nothing is answered.
    if (!*outcome) {
        co_return;
    }
    // This yields no reply, or no connection to send it on, when the peer sent without awaiting a
    // reply.
    const auto reply = XPCObject::adopting(xpc_dictionary_create_reply(request.get()));
    const xpc_connection_t connection = reply ? xpc_dictionary_get_remote_connection(reply.get()) : nullptr;
    if (connection == nullptr) {
        logger.error("Failed to create reply");
        co_return;
    }
    packReply(**outcome, reply.get());
    xpc_connection_send_message(connection, reply.get());
}

XPCServer::Context& XPCServer::currentContext()
{
    const auto& current = context.get();
    if (!current) {
        CVFoundation::fatalError("Route handler run outside a request");
    }
    return *current;
}

} // namespace CVXPC
