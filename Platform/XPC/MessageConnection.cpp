// Connections that carry messages: clients of a service or endpoint, and a listener's peers.

#include "Platform/XPC/Internal/Connection.hpp"

#include "Platform/XPC/Internal/Lingering.hpp"
#include "Platform/XPC/Internal/PeerCheck.hpp"
#include "Platform/XPC/Internal/ServiceDirectory.hpp"
#include "Platform/XPC/Internal/Sockets.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace CVPlatformXPC {

namespace {

// Packets read per turn before the socket goes back to the reactor (which reports it again at
// once if more are waiting), so that one busy peer does not hold a reactor thread.
constexpr int packetsPerTurn = 32;

int sendPacket(int fd, const Wire::Packet& packet) {
    if (packet.attachments.empty()) {
        return Sockets::sendPacket(fd, packet.bytes, {});
    }
    std::vector<int> descriptors;
    descriptors.reserve(packet.attachments.size());
    for (const auto& attachment : packet.attachments) {
        auto* fd = as<FdObject>(attachment.get());
        descriptors.push_back(fd != nullptr ? fd->fd : as<EndpointObject>(attachment.get())->fd);
    }
    return Sockets::sendPacket(fd, packet.bytes, descriptors);
}

bool isUnsendable(int error) {
    return error == EMSGSIZE || error == ENOBUFS;
}

} // namespace

struct MessageConnection::HandoffWatcher : Watcher {
    HandoffWatcher(MessageConnection* connection, int fd) : connection(connection), fd(fd) {}
    void ready(std::uint32_t) override;
    xpc_object_t object() override { return connection; }
    MessageConnection* connection;
    int fd;
};

void MessageConnection::Reader::ready(std::uint32_t) {
    XPCObject armed = XPCObject::adopting(&owner);
    owner.onReadable();
}

void MessageConnection::Writer::ready(std::uint32_t) {
    XPCObject armed = XPCObject::adopting(&owner);
    owner.onWritable();
}

MessageConnection::MessageConnection(Role role, std::string name, int fd, XPCObject endpoint)
    : ConnectionObject(std::move(name)), role_(role), endpoint_(std::move(endpoint)), fd_(fd) {
    if (fd >= 0) {
        peerPID_ = peerProcessID(fd);
    }
}

MessageConnection::~MessageConnection() {
    // Every registration holds a reference, so nothing is armed any more.
    for (int fd : {fd_, writeFd_, handoffFd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

xpc_object_t MessageConnection::activate() {
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::inactive) {
            return nullptr;
        }
        phase_ = Phase::activating;
    }
    std::expected<int, xpc_object_t> socket = fd_;
    if (role_ == Role::machClient || role_ == Role::serviceClient) {
        socket = connectToService();
    } else if (role_ == Role::endpointClient) {
        socket = connectThroughEndpoint();
    }
    xpc_object_t failure = socket ? nullptr : socket.error();
    std::vector<PendingReply> unsendable;
    std::map<std::uint64_t, PendingReply> cancelled;
    bool lingering = false;
    {
        std::lock_guard lock(mutex_);
        if (socket) {
            fd_ = *socket;
            reading_ = Reactor::add(fd_, reader_, EPOLLIN);
            if (!reading_) {
                failure = XPC_ERROR_CONNECTION_INVALID;
            }
        }
        if (failure == nullptr) {
            phase_ = Phase::watched;
            // What was sent while inactive goes out first.
            flushLocked(unsendable);
            // A cancel that came while connecting is carried out here when the connection
            // lingers, else by the reader.
            if (cancelled_) {
                lingering = lingerLocked(cancelled);
                if (!lingering) {
                    ::shutdown(fd_, SHUT_RD);
                }
            }
        }
    }
    for (auto& [id, reply] : cancelled) {
        unsendable.push_back(std::move(reply));
    }
    for (auto& reply : unsendable) {
        deliverReply(false, std::move(reply.handler), XPCObject::retaining(XPC_ERROR_CONNECTION_INVALID), reply.queue);
    }
    if (lingering) {
        dropEventHandler(false);
    }
    if (failure != nullptr) {
        end(false, failure, true);
        return failure;
    }
    if (role_ == Role::endpointClient) {
        handOff();
    }
    return nullptr;
}

std::expected<int, xpc_object_t> MessageConnection::connectToService() {
    auto address = serviceAddress(name_);
    if (!address) {
        return std::unexpected(XPC_ERROR_CONNECTION_INVALID);
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(XPC_ERROR_CONNECTION_INVALID);
    }
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        ::close(fd);
        return std::unexpected(XPC_ERROR_CONNECTION_INVALID);
    }
    if (requirement_ && !peerSatisfies(fd, *requirement_)) {
        ::close(fd);
        return std::unexpected(XPC_ERROR_PEER_CODE_SIGNING_REQUIREMENT);
    }
    Sockets::setNonBlocking(fd);
    Sockets::setSendBuffer(fd);
    peerPID_ = peerProcessID(fd);
    return fd;
}

std::expected<int, xpc_object_t> MessageConnection::connectThroughEndpoint() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return std::unexpected(XPC_ERROR_CONNECTION_INVALID);
    }
    Sockets::setNonBlocking(pair[0]);
    Sockets::setSendBuffer(pair[0]);
    std::lock_guard lock(mutex_);
    handoffFd_ = pair[1];
    return pair[0];
}

void MessageConnection::HandoffWatcher::ready(std::uint32_t) {
    XPCObject armed = XPCObject::adopting(connection);
    Reactor::remove(fd);
    ::close(fd);
    MessageConnection* owner = connection;
    delete this;
    owner->handOff();
}

void MessageConnection::handOff() {
    int partner;
    {
        std::lock_guard lock(mutex_);
        partner = handoffFd_;
    }
    if (partner < 0) {
        return;
    }
    // Our end's partner goes to the listener through the acceptor socket; what we already wrote to
    // our end travels with it.
    int acceptorFd = as<EndpointObject>(endpoint_.get())->fd;
    std::uint32_t magic = Wire::handoffMagic;
    int result = Sockets::sendPacket(acceptorFd, {reinterpret_cast<const std::uint8_t*>(&magic), sizeof magic},
                                     {&partner, 1});
    if (result == EAGAIN || result == EWOULDBLOCK) {
        // The listener has not caught up with earlier clients: try again once the acceptor has room.
        int duplicate = ::fcntl(acceptorFd, F_DUPFD_CLOEXEC, 0);
        if (duplicate >= 0) {
            auto* watcher = new HandoffWatcher(this, duplicate);
            if (Reactor::add(duplicate, *watcher, EPOLLOUT)) {
                return;
            }
            delete watcher;
            ::close(duplicate);
        }
        result = EIO;
    }
    std::lock_guard lock(mutex_);
    if (handoffFd_ >= 0) {
        ::close(handoffFd_);
        handoffFd_ = -1;
    }
    if (result != 0) {
        // The listener is gone or was cancelled: nobody will serve us. Shutting our end down lets
        // the reader end the connection.
        broken_ = true;
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
        }
    }
    closeIfDoneLocked();
}

void MessageConnection::send(xpc_object_t message, XPCObject replyQueue, xpc_handler_t replyHandler) {
    auto* dictionary = as<DictionaryObject>(message);
    Wire::Header header;
    header.messageID = nextMessageID_.fetch_add(1, std::memory_order_relaxed);
    if (replyHandler) {
        header.flags |= Wire::expectsReply;
    }
    if (dictionary != nullptr && dictionary->context.isReply) {
        header.flags |= Wire::isReply;
        header.replyTo = dictionary->context.replyTo;
    }
    auto packet = Wire::encode(header, message);
    if (!packet) {
        std::fprintf(stderr, "xpc: message not sent on connection %s: %s\n", name_.c_str(), packet.error().c_str());
        deliverReply(false, std::move(replyHandler), XPCObject::retaining(XPC_ERROR_CONNECTION_INVALID), replyQueue);
        return;
    }
    std::unique_lock lock(mutex_);
    if (cancelled_ || ended_) {
        // Ended by its peer, the connection answers with the error it ended with, as it would have
        // had the send come just before the end: which of the two came first is up to timing.
        xpc_object_t error = cancelled_ || endError_ == nullptr ? XPC_ERROR_CONNECTION_INVALID : endError_;
        lock.unlock();
        deliverReply(false, std::move(replyHandler), XPCObject::retaining(error), replyQueue);
        return;
    }
    if (replyHandler) {
        pending_.emplace(header.messageID, PendingReply{std::move(replyHandler), replyQueue});
    }
    if (phase_ == Phase::watched && outgoing_.empty() && !broken_) {
        int result = sendPacket(fd_, *packet);
        if (result == 0) {
            sent_ = true;
            return;
        }
        if (isUnsendable(result)) {
            auto found = pending_.find(header.messageID);
            if (found != pending_.end()) {
                PendingReply reply = std::move(found->second);
                pending_.erase(found);
                lock.unlock();
                deliverReply(false, std::move(reply.handler), XPCObject::retaining(XPC_ERROR_CONNECTION_INVALID),
                             reply.queue);
            }
            return;
        }
        if (result != EAGAIN && result != EWOULDBLOCK) {
            // The peer is gone; the reader is about to see it and fail whatever waits for a reply.
            return;
        }
    }
    outgoing_.push_back(Outgoing{std::move(*packet), header.messageID});
    if (phase_ == Phase::watched) {
        watchWritesLocked();
    }
}

void MessageConnection::flushLocked(std::vector<PendingReply>& unsendable) {
    while (!outgoing_.empty() && !broken_) {
        int result = sendPacket(fd_, outgoing_.front().packet);
        if (result == EAGAIN || result == EWOULDBLOCK) {
            watchWritesLocked();
            return;
        }
        if (result != 0 && !isUnsendable(result)) {
            // The peer is gone: nothing queued can arrive.
            broken_ = true;
            outgoing_.clear();
            return;
        }
        if (result != 0) {
            auto found = pending_.find(outgoing_.front().messageID);
            if (found != pending_.end()) {
                unsendable.push_back(std::move(found->second));
                pending_.erase(found);
            }
        }
        sent_ = sent_ || result == 0;
        outgoing_.pop_front();
    }
}

bool MessageConnection::lingerLocked(std::map<std::uint64_t, PendingReply>& failed) {
    // Only a client is checked by its peer after connecting, and only what it sent can be lost. A
    // broken connection has nothing left to hand over.
    if (role_ == Role::peer || broken_ || (!sent_ && outgoing_.empty())) {
        return false;
    }
    lingering_ = true;
    Lingering::began();
    // To its owner the connection is over: no events, no replies. The reader stays to see the
    // peer let go.
    ended_ = true;
    failed.swap(pending_);
    shutWritesIfFlushedLocked();
    return true;
}

void MessageConnection::shutWritesIfFlushedLocked() {
    if (lingering_ && outgoing_.empty() && fd_ >= 0) {
        // The peer reads the end of the stream after our last message and then lets go.
        ::shutdown(fd_, SHUT_WR);
    }
}

void MessageConnection::watchWritesLocked() {
    if (writing_ || fd_ < 0) {
        return;
    }
    if (writeFd_ < 0) {
        writeFd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        writing_ = writeFd_ >= 0 && Reactor::add(writeFd_, writer_, EPOLLOUT);
    } else {
        writing_ = Reactor::rearm(writeFd_, writer_, EPOLLOUT);
    }
    if (!writing_) {
        broken_ = true;
        outgoing_.clear();
    }
}

void MessageConnection::onWritable() {
    std::vector<PendingReply> unsendable;
    {
        std::lock_guard lock(mutex_);
        writing_ = false;
        flushLocked(unsendable);
        shutWritesIfFlushedLocked();
        closeIfDoneLocked();
    }
    for (auto& reply : unsendable) {
        deliverReply(false, std::move(reply.handler), XPCObject::retaining(XPC_ERROR_CONNECTION_INVALID), reply.queue);
    }
}

void MessageConnection::onReadable() {
    // One receive buffer per reactor thread, one byte longer than the largest packet so that a
    // longer one shows as truncated.
    thread_local std::vector<std::uint8_t> buffer(Wire::maximumPacketSize + 1);
    // fd_ stays open while the reader is in the reactor, so it is read here without the lock.
    int fd = fd_;
    bool peerLetGo = false;
    for (int turn = 0; turn < packetsPerTurn; ++turn) {
        Sockets::Received received;
        auto status = Sockets::receivePacket(fd, buffer, received);
        Wire::ReceivedDescriptors descriptors(std::move(received.descriptors));
        if (status == Sockets::ReceiveStatus::wouldBlock) {
            break;
        }
        if (cancelled_) {
            // Nothing more is delivered: what a lingering connection's peer still sends is dropped
            // until the peer lets go. Any other cancel shut reading down and is finished below.
            peerLetGo = status != Sockets::ReceiveStatus::packet;
            if (peerLetGo) {
                break;
            }
            continue;
        }
        if (status == Sockets::ReceiveStatus::closed || status == Sockets::ReceiveStatus::failed) {
            end(true, closedError(), true);
            return;
        }
        if (status == Sockets::ReceiveStatus::malformed) {
            std::fprintf(stderr, "xpc: dropped a malformed packet (truncated or foreign control data) from pid %d\n",
                         peerPID_.load());
            end(true, XPC_ERROR_CONNECTION_INVALID, true);
            return;
        }
        auto message = Wire::decode({buffer.data(), received.length}, descriptors);
        if (!message) {
            std::fprintf(stderr, "xpc: dropped a malformed packet from pid %d: %s\n", peerPID_.load(),
                         message.error().c_str());
            end(true, XPC_ERROR_CONNECTION_INVALID, true);
            return;
        }
        dispatch(std::move(*message));
    }
    std::map<std::uint64_t, PendingReply> pending;
    {
        // Arming under the lock orders it before any close of the socket (which also takes it).
        std::lock_guard lock(mutex_);
        bool keepReading = !cancelled_ || (lingering_ && !peerLetGo);
        if (keepReading && Reactor::rearm(fd_, reader_, EPOLLIN)) {
            return;
        }
        // Cancelled (or the reactor refused): reading ends here, and so does every wait for a reply;
        // what was sent before still goes out. A lingering connection gets here once its peer let go.
        ended_ = true;
        reading_ = false;
        pending.swap(pending_);
        Reactor::remove(fd_);
        closeIfDoneLocked();
    }
    for (auto& [id, reply] : pending) {
        deliverReply(true, std::move(reply.handler), XPCObject::retaining(XPC_ERROR_CONNECTION_INVALID), reply.queue);
    }
    dropEventHandler(true);
}

void MessageConnection::dispatch(Wire::Message message) {
    auto* dictionary = as<DictionaryObject>(message.dictionary.get());
    dictionary->context.connection = retainedSelf();
    dictionary->context.messageID = message.header.messageID;
    dictionary->context.expectsReply = (message.header.flags & Wire::expectsReply) != 0;
    if ((message.header.flags & Wire::isReply) == 0) {
        deliverEvent(true, std::move(message.dictionary));
        return;
    }
    dictionary->context.isReply = true;
    dictionary->context.replyTo = message.header.replyTo;
    PendingReply reply;
    {
        std::lock_guard lock(mutex_);
        auto found = pending_.find(message.header.replyTo);
        if (found == pending_.end()) {
            // A second reply to one request, or a reply nobody asked for: nothing waits for it.
            return;
        }
        reply = std::move(found->second);
        pending_.erase(found);
    }
    deliverReply(true, std::move(reply.handler), std::move(message.dictionary), reply.queue);
}

void MessageConnection::end(bool fromReactor, xpc_object_t error, bool notify) {
    std::map<std::uint64_t, PendingReply> pending;
    {
        std::lock_guard lock(mutex_);
        if (fromReactor && reading_) {
            // The reader stops here, also when a cancel has ended the connection first (lingering).
            reading_ = false;
            Reactor::remove(fd_);
        }
        if (ended_) {
            closeIfDoneLocked();
            return;
        }
        ended_ = true;
        endError_ = error;
        broken_ = true;
        outgoing_.clear();
        pending.swap(pending_);
        // Tells the peer at once, and wakes a writer still waiting for room.
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
        }
        closeIfDoneLocked();
        notify = notify && !cancelled_;
    }
    for (auto& [id, reply] : pending) {
        deliverReply(fromReactor, std::move(reply.handler), XPCObject::retaining(error), reply.queue);
    }
    if (notify) {
        deliverEvent(fromReactor, XPCObject::retaining(error));
    }
    dropEventHandler(fromReactor);
}

void MessageConnection::cancel() {
    std::map<std::uint64_t, PendingReply> pending;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            return;
        }
        cancelled_ = true;
        if (phase_ == Phase::watched && reading_) {
            if (!lingerLocked(pending)) {
                // The reader wakes up to the shutdown and finishes the cancel in delivery order.
                ::shutdown(fd_, SHUT_RD);
                return;
            }
        } else if (phase_ != Phase::inactive) {
            // Connecting (activate finishes it) or already over.
            return;
        } else {
            // Never activated: what waited for activation goes nowhere.
            phase_ = Phase::finished;
            ended_ = true;
            broken_ = true;
            outgoing_.clear();
            pending.swap(pending_);
            closeIfDoneLocked();
        }
    }
    for (auto& [id, reply] : pending) {
        deliverReply(false, std::move(reply.handler), XPCObject::retaining(XPC_ERROR_CONNECTION_INVALID), reply.queue);
    }
    dropEventHandler(false);
}

void MessageConnection::closeIfDoneLocked() {
    if (!ended_ || reading_ || writing_) {
        return;
    }
    if (!broken_ && (!outgoing_.empty() || handoffFd_ >= 0)) {
        return; // still handing over what was sent before the end
    }
    if (writeFd_ >= 0) {
        Reactor::remove(writeFd_);
        ::close(writeFd_);
        writeFd_ = -1;
    }
    for (int* fd : {&fd_, &handoffFd_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    phase_ = Phase::finished;
    if (lingering_) {
        lingering_ = false;
        Lingering::ended();
    }
}

xpc_object_t MessageConnection::closedError() const {
    // A Mach service may come back (it is started again); everything else is gone for good.
    return role_ == Role::machClient ? XPC_ERROR_CONNECTION_INTERRUPTED : XPC_ERROR_CONNECTION_INVALID;
}

} // namespace CVPlatformXPC
