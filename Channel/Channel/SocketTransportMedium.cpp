#include "Channel/Channel/SocketTransportMedium.hpp"

#include "Common/BuildConfig.hpp"
#include "Common/Logger.hpp"
#include "Platform/Tasks/Spin.hpp"
#include "Platform/Tasks/WorkerPool.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace CVChannel {

namespace {

std::string queueLabel(const char* role)
{
    return std::string(CVCommon::productIdentifier) + ".queue.sockettransportmedium." + role;
}

// Bodies of 64 KiB up to the largest the system asks for (a 1 MiB read, with room for the
// record ahead of its data) reuse their buffers; a larger body is freed once released.
constexpr std::size_t pooledBodySize = 64 * 1024;
constexpr std::size_t largestPooledBodySize = (std::size_t{1} << 20) + 4096;
constexpr std::size_t keptBodyBuffers = 8;

// One receive takes every small message that has arrived; replies are mostly of a few hundred
// bytes, and a read reply of 1 MiB goes on into a buffer of its own after its first part.
constexpr std::size_t stagingSize = 64 * 1024;

// Receives per event: a peer that never stops sending cannot keep the read queue to itself, and
// what is left keeps the socket readable.
constexpr int receivesPerTurn = 16;

// The write lock is held only across sends that do not wait: a writer finding it taken spins a
// moment before sleeping, which spares it the two thread switches of a sleep.
constexpr int spinsBeforeSleeping = 500;

} // namespace

SocketTransportMedium::SocketTransportMedium(FileHandle socketHandle)
    : socketHandle(std::move(socketHandle))
    , descriptor(this->socketHandle.fileDescriptor())
    , readQueue(queueLabel("read"))
    , readSource(descriptor, readQueue)
    , writeQueue(queueLabel("write"))
    , writeSource(descriptor, writeQueue)
    , bodyBuffers(BufferPool::make(pooledBodySize, largestPooledBodySize, keptBodyBuffers))
{
    // Resumed only while writes wait for room.
    writeSource.suspend();
}

SocketTransportMedium::Outgoing::Outgoing(DiscontiguousData bytes, Concurrency::Continuation<void> writer)
    : message(std::move(bytes))
    , writer(std::move(writer))
{
    // The regions go out together, straight from their own memory: a message sent region by
    // region wakes the peer once per region, and the header alone is of no use to it.
    pieces.reserve(message.regions().size());
    for (const auto& region : message.regions()) {
        const auto bytes = region->bytes();
        if (!bytes.empty()) {
            pieces.push_back(iovec{const_cast<std::byte*>(bytes.data()), bytes.size()});
        }
    }
}

void SocketTransportMedium::activate(ReadHandler readHandler)
{
    // The event handler keeps the transport (and the read handler) alive until cancelled.
    readSource.setEventHandler([self = shared_from_this(), readHandler = std::move(readHandler)] {
        self->receiveArrived(readHandler);
    });
    readSource.activate();
}

Concurrency::Task<void> SocketTransportMedium::write(DiscontiguousData message)
{
    // Resumed at once, without suspending, when the socket takes the message right away.
    auto writing = Concurrency::withContinuation<void>([this, &message](Concurrency::Continuation<void> written) {
        const auto lock = lockWriting();
        if (closed) {
            throw std::system_error(EBADF, std::generic_category(), "send after deactivation");
        }
        if (brokenBy) {
            throw StreamBroken(*brokenBy);
        }
        outgoing.emplace_back(std::move(message), std::move(written));
        // Otherwise the write source sends it in its turn.
        if (outgoing.size() == 1) {
            sendQueued();
        }
    });
    co_await std::move(writing);
}

std::unique_lock<std::mutex> SocketTransportMedium::lockWriting()
{
    std::unique_lock lock(writeMutex, std::defer_lock);
    if (!Concurrency::spinUntil(spinsBeforeSleeping, [&lock] { return lock.try_lock(); })) {
        lock.lock();
    }
    return lock;
}

void SocketTransportMedium::sendQueued()
{
    while (!outgoing.empty()) {
        std::error_code failure;
        const SendOutcome outcome = sendSome(outgoing.front(), failure);
        if (outcome == SendOutcome::socketFull) {
            waitForRoom();
            return;
        }
        const Outgoing done = std::move(outgoing.front());
        outgoing.pop_front();
        if (outcome == SendOutcome::sent) {
            done.writer.resume();
        } else if (!done.partlySent) {
            done.writer.resumeThrowing(std::system_error(failure));
        } else {
            brokenBy = failure;
            done.writer.resumeThrowing(StreamBroken(failure));
            for (const Outgoing& waiting : outgoing) {
                waiting.writer.resumeThrowing(StreamBroken(failure));
            }
            outgoing.clear();
        }
    }
}

void SocketTransportMedium::waitForRoom()
{
    // Started the first time the socket fills, whether or not reading has begun.
    if (!writeSourceStarted) {
        writeSourceStarted = true;
        writeSource.setEventHandler([weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->writeSource.suspend();
                const auto writing = self->lockWriting();
                self->sendQueued();
            }
        });
        writeSource.activate();
    }
    writeSource.resume();
}

SocketTransportMedium::SendOutcome SocketTransportMedium::sendSome(Outgoing& message, std::error_code& failure) const
{
    auto& pieces = message.pieces;
    while (message.next < pieces.size()) {
        msghdr header{};
        header.msg_iov = pieces.data() + message.next;
        header.msg_iovlen = std::min<std::size_t>(pieces.size() - message.next, IOV_MAX);
        const ssize_t sent = ::sendmsg(descriptor, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return SendOutcome::socketFull;
            }
            // A peer that went away leaving bytes unread resets the connection; to the writer
            // that is a peer gone like any other.
            failure = std::error_code(errno == ECONNRESET ? EPIPE : errno, std::generic_category());
            return SendOutcome::failed;
        }
        message.partlySent = true;
        // Skip what went out; a piece sent in part goes on from where the send stopped.
        auto remaining = static_cast<std::size_t>(sent);
        while (remaining > 0 && remaining >= pieces[message.next].iov_len) {
            remaining -= pieces[message.next].iov_len;
            ++message.next;
        }
        if (remaining > 0) {
            pieces[message.next].iov_base = static_cast<std::byte*>(pieces[message.next].iov_base) + remaining;
            pieces[message.next].iov_len -= remaining;
        }
    }
    return SendOutcome::sent;
}

void SocketTransportMedium::receiveArrived(const ReadHandler& handler)
{
    if (!staging) {
        staging = std::make_unique_for_overwrite<std::byte[]>(stagingSize);
    }
    for (int turn = 0; turn < receivesPerTurn; ++turn) {
        std::span<std::byte> room;
        if (largeMessage) {
            room = largeMessage->bytes().subspan(largeReceived);
        } else {
            // The start of a message not yet whole moves to the front, making room behind it.
            if (stagedStart > 0) {
                std::memmove(staging.get(), staging.get() + stagedStart, stagedEnd - stagedStart);
                stagedEnd -= stagedStart;
                stagedStart = 0;
            }
            room = std::span<std::byte>(staging.get() + stagedEnd, stagingSize - stagedEnd);
        }
        const auto received = receive(room.data(), room.size());
        if (!received) {
            endReading(handler, received.error());
            return;
        }
        if (largeMessage) {
            largeReceived += *received;
            if (largeReceived == largeMessage->bytes().size()) {
                DiscontiguousData message{std::move(*largeMessage).adopt()};
                largeMessage.reset();
                largeReceived = 0;
                // Whoever takes a large message has copies to make (a read's data on its way to
                // the kernel): the pool resumes it, and the replies behind it are received
                // meanwhile instead of after it.
                const Concurrency::detail::ResumeHereScope handOff(0);
                handler(std::move(message));
            }
        } else {
            stagedEnd += *received;
            if (!deliverStaged(handler)) {
                return;
            }
        }
        // Less than there was room for: nothing more had arrived.
        if (*received < room.size()) {
            return;
        }
    }
}

bool SocketTransportMedium::deliverStaged(const ReadHandler& handler)
{
    while (stagedEnd - stagedStart >= headerSize) {
        std::uint32_t length = 0;
        std::memcpy(&length, staging.get() + stagedStart, sizeof length);
        const std::int64_t bodyLength = std::int64_t{length} - std::int64_t{headerSize};
        if (bodyLength > maximumBodyLength) {
            endReading(handler, std::make_error_code(std::errc::message_size));
            return false;
        }
        const std::size_t whole = headerSize + static_cast<std::size_t>(std::max<std::int64_t>(bodyLength, 0));
        const std::size_t present = stagedEnd - stagedStart;
        if (whole > stagingSize) {
            beginLargeMessage(stagedStart, present, whole);
            stagedStart = 0;
            stagedEnd = 0;
            return true;
        }
        if (present < whole) {
            break;
        }
        BufferPool::Lease message = bodyBuffers->lease(whole);
        std::memcpy(message.bytes().data(), staging.get() + stagedStart, whole);
        stagedStart += whole;
        handler(DiscontiguousData{std::move(message).adopt()});
    }
    return true;
}

void SocketTransportMedium::beginLargeMessage(std::size_t start, std::size_t present, std::size_t length)
{
    largeMessage.emplace(bodyBuffers->lease(length));
    std::memcpy(largeMessage->bytes().data(), staging.get() + start, present);
    largeReceived = present;
}

void SocketTransportMedium::endReading(const ReadHandler& handler, std::error_code failure)
{
    readSource.suspend();
    handler(std::unexpected(failure));
}

std::expected<std::size_t, std::error_code> SocketTransportMedium::receive(std::byte* buffer, std::size_t count) const
{
    for (;;) {
        // Non-blocking for this call only: the owner's descriptor keeps its mode.
        const ssize_t received = ::recv(descriptor, buffer, count, MSG_DONTWAIT);
        if (received > 0) {
            return static_cast<std::size_t>(received);
        }
        if (received == 0) {
            return std::unexpected(std::make_error_code(std::errc::bad_message));
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
    }
}

Concurrency::Task<void> SocketTransportMedium::deactivate()
{
    if (readSource.isCancelled()) {
        throw std::logic_error("SocketTransportMedium deactivated twice");
    }
    auto self = shared_from_this();
    auto cancelling = Concurrency::withContinuation<void>([self](Concurrency::Continuation<void> deactivated) {
        // Runs once the event handler that may be running has returned, and no event after it;
        // then the write source ends the same way, and the socket closes.
        self->readSource.setCancelHandler([self, deactivated] {
            self->writeSource.setCancelHandler([self, deactivated] { self->closeSocket(deactivated); });
            self->writeSource.cancel();
        });
        self->readSource.cancel();
    });
    co_await std::move(cancelling);
}

void SocketTransportMedium::closeSocket(const Concurrency::Continuation<void>& deactivated)
{
    {
        const auto lock = lockWriting();
        closed = true;
        // Writes still waiting for room never get it now.
        for (const Outgoing& waiting : outgoing) {
            waiting.writer.resumeThrowing(std::system_error(EBADF, std::generic_category(), "socket closed before the write"));
        }
        outgoing.clear();
        try {
            socketHandle.close();
        } catch (...) {
            deactivated.resume(std::current_exception());
            return;
        }
    }
    CVCommon::Log::channel.info("socket closed");
    deactivated.resume();
}

} // namespace CVChannel
