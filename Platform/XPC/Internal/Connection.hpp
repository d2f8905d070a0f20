#pragma once

// Connection objects. Two kinds share the C interface:
//   MessageConnection  a client of a service or endpoint, or a listener's peer: messages both ways
//   ListenerConnection a Mach-service or anonymous listener: hands out peer connections
//
// Threading: a connection's socket is watched by the reactor (Reactor.hpp), whose one-shot
// registration runs the connection's reading on one thread at a time; events are delivered right
// there, or on the target queue's strand when the connection has one. Sends may come from any
// thread. A listener checks a client's identity on a thread of its own and hands the peer over
// from there, through its strand. A cancelled client that has sent something keeps reading its
// socket, delivering nothing, until its peer lets go (Lingering.hpp). `mutex_` guards the state
// below it; it is never held while a handler runs.

#include "Platform/CodeSigning/Requirement.hpp"
#include "Platform/XPC/Internal/Object.hpp"
#include "Platform/XPC/Internal/Reactor.hpp"
#include "Platform/XPC/Internal/Runtime.hpp"
#include "Platform/XPC/Internal/Wire.hpp"

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace CVPlatformXPC {

class ConnectionObject : public xpc_object_s {
public:
    static xpc_type_t objectType() { return XPC_TYPE_CONNECTION; }

    explicit ConnectionObject(std::string name);

    const std::string& name() const { return name_; }
    void setEventHandler(xpc_handler_t handler);
    void setTargetQueue(xpc_queue_t queue);
    int setRequirement(const char* text);

    // Returns the error that ended the connection at once (it is also delivered as an event), or
    // nullptr; XPCSession uses it to fail its initialiser.
    virtual xpc_object_t activate() = 0;
    virtual void cancel() = 0;
    virtual void send(xpc_object_t message, XPCObject replyQueue, xpc_handler_t replyHandler) = 0;
    virtual int peerPID() const { return 0; }
    // Whether a requirement can be checked: the serving side of an endpoint is not known to the kernel.
    virtual bool canCheckPeer() const { return true; }

protected:
    // Runs work in the order of the connection's events: inline when called from the reactor and
    // the connection has no target queue, else on its strand.
    void inDeliveryOrder(bool fromReactor, std::function<void()> work);
    // Delivers to the event handler unless the connection was cancelled by then.
    void deliverEvent(bool fromReactor, XPCObject event);
    // Drops the event handler (handlers often hold their own connection: this breaks the cycle).
    void dropEventHandler(bool fromReactor);
    // A reply handler: on its own queue when it has one, else in delivery order.
    void deliverReply(bool fromReactor, xpc_handler_t handler, XPCObject object, const XPCObject& queue);
    XPCObject retainedSelf() { return XPCObject::retaining(this); }

    enum class Phase {
        inactive,   // not activated yet
        activating, // connecting
        watched,    // its socket is in the reactor
        finished,   // done; nothing is watched
    };

    const std::string name_;
    std::mutex mutex_;
    Phase phase_ = Phase::inactive; // guarded by mutex_
    // Written under mutex_; read without it where a stale answer only delays the cancel's effect.
    std::atomic<bool> cancelled_{false};
    // Set before activation, then only touched in delivery order.
    xpc_handler_t eventHandler_;
    // Held while a handler of this connection runs, so that handlers run one at a time even when
    // a late reply handler is posted while the reader delivers.
    std::mutex deliveryMutex_;
    // Set before activation, then fixed.
    Strand strand_;
    bool hasTargetQueue_ = false;
    std::optional<CVPlatformCodeSigning::Requirement> requirement_;
};

class MessageConnection final : public ConnectionObject {
public:
    enum class Role {
        machClient,     // connects to a service name; the service going away interrupts it
        serviceClient,  // connects to an XPC service name
        endpointClient, // connects through an anonymous listener's endpoint
        peer,           // a client accepted by a listener
    };

    MessageConnection(Role role, std::string name, int fd, XPCObject endpoint);
    ~MessageConnection() override;

    xpc_object_t activate() override;
    void cancel() override;
    void send(xpc_object_t message, XPCObject replyQueue, xpc_handler_t replyHandler) override;
    int peerPID() const override { return peerPID_.load(); }
    bool canCheckPeer() const override { return role_ != Role::endpointClient; }

private:
    struct PendingReply {
        xpc_handler_t handler;
        XPCObject queue;
    };
    struct Outgoing {
        Wire::Packet packet;
        std::uint64_t messageID;
    };
    // The reading side: the socket itself in the reactor.
    struct Reader : Watcher {
        explicit Reader(MessageConnection& owner) : owner(owner) {}
        void ready(std::uint32_t events) override;
        xpc_object_t object() override { return &owner; }
        MessageConnection& owner;
    };
    // The writing side: a duplicate of the socket, in the reactor only while packets wait for room.
    struct Writer : Watcher {
        explicit Writer(MessageConnection& owner) : owner(owner) {}
        void ready(std::uint32_t events) override;
        xpc_object_t object() override { return &owner; }
        MessageConnection& owner;
    };
    // Waits until an endpoint's acceptor socket has room for the hand-off.
    struct HandoffWatcher;
    friend struct Reader;
    friend struct Writer;
    friend struct HandoffWatcher;

    std::expected<int, xpc_object_t> connectToService();
    std::expected<int, xpc_object_t> connectThroughEndpoint();
    void handOff();
    void onReadable();
    void onWritable();
    void dispatch(Wire::Message message);
    // In delivery order: ends the connection with error (delivered as an event if asked).
    void end(bool fromReactor, xpc_object_t error, bool notify);
    // With mutex_ held.
    void flushLocked(std::vector<PendingReply>& unsendable);
    // On a cancel while the socket is watched: true when the connection lingers (Lingering.hpp)
    // rather than letting go at once, with the replies still awaited moved to `failed`.
    bool lingerLocked(std::map<std::uint64_t, PendingReply>& failed);
    // A lingering connection shuts its writing down once everything queued has left.
    void shutWritesIfFlushedLocked();
    void watchWritesLocked();
    void closeIfDoneLocked();
    xpc_object_t closedError() const;

    const Role role_;
    XPCObject endpoint_;
    std::atomic<std::uint64_t> nextMessageID_{1};
    std::atomic<int> peerPID_{0};
    Reader reader_{*this};
    Writer writer_{*this};

    // Guarded by mutex_.
    int fd_ = -1;
    int writeFd_ = -1;        // the writer's duplicate, once needed
    int handoffFd_ = -1;      // endpoint clients: our end's partner, until the listener has it
    bool ended_ = false;      // no more events or replies
    xpc_object_t endError_ = nullptr; // what ended it, when its peer or a broken packet did
    bool reading_ = false;    // the reader is in the reactor
    bool writing_ = false;    // the writer is armed
    bool broken_ = false;     // the peer is gone: nothing more can be sent
    bool sent_ = false;       // a message has left for the peer
    bool lingering_ = false;  // cancelled, the socket kept until the peer lets go
    std::deque<Outgoing> outgoing_;
    std::map<std::uint64_t, PendingReply> pending_;
};

class ListenerConnection final : public ConnectionObject, private Watcher {
public:
    // A Mach-service listener for name, or (name empty) an anonymous listener.
    explicit ListenerConnection(std::string name);
    ~ListenerConnection() override;

    xpc_object_t activate() override;
    void cancel() override;
    void send(xpc_object_t message, XPCObject replyQueue, xpc_handler_t replyHandler) override;

    // Anonymous listeners only, until cancelled: an endpoint holding a duplicate of the acceptor socket.
    xpc_endpoint_t makeEndpoint();

private:
    void ready(std::uint32_t events) override;
    xpc_object_t object() override { return this; }

    std::expected<int, xpc_object_t> bindServiceName();
    int acceptOne(bool& exhausted);
    void admit(int fd);
    void closeLocked();

    const bool anonymous_;
    // Guarded by mutex_.
    int fd_ = -1;           // listening socket, or the acceptor end that clients write to
    int acceptorPeer_ = -1; // anonymous: the end that endpoints duplicate
    std::filesystem::path boundPath_;
    ino_t boundInode_ = 0;
};

} // namespace CVPlatformXPC
