#pragma once

// A listener in the test process, recording what reaches it.

#include "Mailbox.hpp"

#include "Platform/XPC/XPCObject.hpp"
#include "Platform/XPC/xpc.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class LocalService {
public:
    // Called for each message on an activated peer (on the layer's threads).
    using MessageHandler = std::function<void(xpc_connection_t peer, xpc_object_t message)>;

    struct Options {
        const char* requirement = nullptr;
        bool activatePeers = true;
    };

    // A Mach-service listener for name, or (name empty) an anonymous listener.
    LocalService(const std::string& name, MessageHandler handler, Options options);
    LocalService(const std::string& name, MessageHandler handler) : LocalService(name, std::move(handler), Options{}) {}
    // Cancels the listener and every peer.
    ~LocalService();

    xpc_connection_t listener() const { return listener_.get(); }
    // Everything peers delivered, in order: messages and errors.
    Mailbox<XPCObject>& events() { return state_->events; }
    // Each peer the listener admitted.
    Mailbox<XPCObject>& peers() { return state_->peers; }
    // Errors the listener itself delivered.
    Mailbox<XPCObject>& listenerErrors() { return state_->listenerErrors; }

private:
    // Shared with the handlers, which may still run while the service is torn down.
    struct State {
        MessageHandler handler;
        Mailbox<XPCObject> events;
        Mailbox<XPCObject> peers;
        Mailbox<XPCObject> listenerErrors;
        std::mutex mutex;
        std::vector<XPCObject> admitted;
    };
    std::shared_ptr<State> state_;
    XPCObject listener_;
};

// A client connection whose events go to a mailbox.
struct LocalClient {
    explicit LocalClient(XPCObject connection);
    ~LocalClient();
    static LocalClient toService(const std::string& name);

    LocalClient(LocalClient&&) = default;

    // Sends with a reply handler that posts to the returned mailbox.
    std::shared_ptr<Mailbox<XPCObject>> request(xpc_object_t message) const;

    XPCObject connection;
    std::shared_ptr<Mailbox<XPCObject>> events = std::make_shared<Mailbox<XPCObject>>();
};

// A dictionary with "op" = operation and, when given, "value".
XPCObject makeMessage(const char* operation, std::int64_t value = 0);
