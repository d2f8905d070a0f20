#pragma once

#include "Platform/XPC/XPCDictionary.hpp"
#include "Platform/XPC/XPCObject.hpp"
#include "Platform/XPC/XPCRichError.hpp"
#include "Platform/XPC/xpc.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

// A client session to a Mach service: typed messages, replies as std::expected.
class XPCSession {
public:
    enum class InitializationOptions {
        none,     // connect at once
        inactive, // connect on activate()
    };
    using ReplyHandler = std::function<void(std::expected<XPCDictionary, XPCRichError>)>;
    // Runs once, on the layer's threads, when the session ends: cancelled here (the reason as the
    // description) or closed by the service.
    using CancellationHandler = std::function<void(const XPCRichError&)>;

    // Opens a session; throws XPCRichError (XPC_ERROR_CONNECTION_INVALID) when nobody serves the name.
    static std::shared_ptr<XPCSession> init(std::string_view machService, xpc_queue_t targetQueue = nullptr,
                                            InitializationOptions options = InitializationOptions::none,
                                            CancellationHandler cancellationHandler = {});

    // Cancels the session.
    ~XPCSession();
    XPCSession(const XPCSession&) = delete;
    XPCSession& operator=(const XPCSession&) = delete;

    // Connects an inactive session; throws XPCRichError when nobody serves the name.
    void activate();
    // One-way; throws XPCRichError when the session has ended.
    void send(const XPCDictionary& message);
    // replyHandler runs exactly once: the reply dictionary, or the failure (also when the service
    // closes the connection without replying or the session is cancelled first).
    void send(const XPCDictionary& message, ReplyHandler replyHandler);
    // Ends the session; messages already sent are still delivered.
    void cancel(std::string_view reason);

    struct State;

private:
    struct Private {};

public:
    XPCSession(Private, XPCObject connection, std::shared_ptr<State> state);

private:
    XPCObject connection_;
    // Shared with the connection's event handler, which may outlive the session object.
    std::shared_ptr<State> state_;
};
