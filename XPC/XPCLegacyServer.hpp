#pragma once

#include "Platform/Tasks/Task.hpp"
#include "Platform/XPC/XPCDictionary.hpp"
#include "Platform/XPC/XPCObject.hpp"
#include "Platform/XPC/xpc.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace CVXPC {

/// The operation-keyed XPC server both services run. Each request is a dictionary whose string
/// under "Operation" selects a registered handler; the handler runs in a task of its own inside an
/// XPC transaction, and the peer connection is cancelled once it is done, so a peer sends one
/// request per connection. Requests without a known operation are refused (the connection is
/// cancelled, nothing is answered).
///
/// Use: a factory, `registerOperation` once per operation, then `run()` from the main thread.
class XPCLegacyServer {
public:
    /// The one shape every handler is stored in: takes the received request.
    using Handler = std::function<Concurrency::Task<void>(XPCObject request)>;
    /// Takes the request as received; the server sends nothing.
    using RawHandler = Handler;
    /// Takes the request and the reply made for it; the server sends the reply after the handler.
    using RequestReplyHandler = std::function<Concurrency::Task<void>(XPCObject request, XPCObject reply)>;
    /// Takes the request as a dictionary; the handler replies itself (XPCDictionary::reply) or not.
    using DictionaryHandler = std::function<Concurrency::Task<void>(XPCDictionary request)>;

    using Handlers = std::unordered_map<std::string, Handler>;

    /// A Mach-service server for `machService` that admits only peers meeting `requirement`, with
    /// the built-in "version" operation registered.
    static std::unique_ptr<XPCLegacyServer> launchService(std::string machService, std::string requirement);
    /// The same without any operation registered.
    static std::unique_ptr<XPCLegacyServer> machService(std::string machService, std::string requirement);
    /// A server run as an XPC service (xpc_main); it admits every peer.
    static std::unique_ptr<XPCLegacyServer> xpcService();

    XPCLegacyServer(const XPCLegacyServer&) = delete;
    XPCLegacyServer& operator=(const XPCLegacyServer&) = delete;

    /// Registers `handler` under `operation`, replacing an earlier one of that name ("version"
    /// included). Registrations after `run()` do not reach the running server.
    void registerOperation(const std::string& operation, RawHandler handler);
    void registerOperation(const std::string& operation, RequestReplyHandler handler);
    void registerOperation(const std::string& operation, DictionaryHandler handler);

    /// Publishes this server's operations for the whole process and serves them; never returns.
    /// A second `run()` in one process, of any server, stops the process.
    [[noreturn]] void run();


private:
    explicit XPCLegacyServer(std::function<void()> start);

    Handlers handlers_;
    // The start procedure the factory chose; never returns.
    std::function<void()> run_;
};

} // namespace CVXPC
