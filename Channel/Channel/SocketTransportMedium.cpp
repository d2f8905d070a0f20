#include "Channel/Channel/SocketTransportMedium.hpp"

#include "Common/BuildConfig.hpp"
#include "Common/Logger.hpp"
#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/WorkerPool.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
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

constexpr int messagesPerTurn = 16;

} // namespace

SocketTransportMedium::SocketTransportMedium(FileHandle socketHandle)
    : socketHandle(std::move(socketHandle))
    , descriptor(this->socketHandle.fileDescriptor())
    , readQueue(queueLabel("read"))
    , readSource(descriptor, readQueue)
    , writeQueue(queueLabel("write"))
    , bodyBuffers(BufferPool::make(pooledBodySize, largestPooledBodySize, keptBodyBuffers))
{
}

void SocketTransportMedium::activate(ReadHandler readHandler)
{
    // The event handler keeps the transport (and the read handler) alive until cancelled.
    readSource.setEventHandler([self = shared_from_this(), readHandler = std::move(readHandler)] {
        // Every message already waiting is taken in this one turn, bounded so that a peer that
        // never stops sending cannot keep the read queue to itself.
        for (int turn = 0; turn < messagesPerTurn; ++turn) {
            std::optional<ReadResult> read = self->read();
            if (!read) {
                return; // the rest of the message makes the socket readable again
            }
            ReadResult result = std::move(*read);
            const bool failed = !result;
            if (failed) {
                // The stream cannot be framed any more, and an ended stream stays readable: stop.
                self->readSource.suspend();
            }
            readHandler(std::move(result));
            if (failed) {
                return;
            }
        }
    });
    readSource.activate();
}

Concurrency::Task<void> SocketTransportMedium::write(DiscontiguousData message)
{
    // The caller's thread is blocked while the message goes out; uncontended, it sends it
    // itself as the write queue's item.
    writeQueue.sync([&] { send(message); });
    co_return;
}

void SocketTransportMedium::send(const DiscontiguousData& message)
{
    if (closed) {
        throw std::system_error(EBADF, std::generic_category(), "send after deactivation");
    }
    if (brokenBy) {
        throw StreamBroken(*brokenBy);
    }
    // The regions go out together, straight from their own memory: a message sent region by
    // region wakes the peer once per region, and the header alone is of no use to it.
    std::vector<iovec> pieces;
    pieces.reserve(message.regions().size());
    for (const auto& region : message.regions()) {
        const auto bytes = region->bytes();
        if (!bytes.empty()) {
            pieces.push_back(iovec{const_cast<std::byte*>(bytes.data()), bytes.size()});
        }
    }
    bool partlySent = false;
    std::size_t next = 0;
    // Without waiting while the socket takes it all; once it is full, the send waits for the peer
    // to drain it, and the pool is told this thread is blocked meanwhile.
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
    std::optional<Concurrency::detail::BlockingScope> blocking;
    while (next < pieces.size()) {
        msghdr header{};
        header.msg_iov = pieces.data() + next;
        header.msg_iovlen = std::min<std::size_t>(pieces.size() - next, IOV_MAX);
        ssize_t sent = ::sendmsg(descriptor, &header, flags);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && !blocking) {
                blocking.emplace();
                flags = MSG_NOSIGNAL;
                continue;
            }
            const std::error_code failure(errno, std::generic_category());
            if (partlySent) {
                brokenBy = failure;
                throw StreamBroken(failure);
            }
            throw std::system_error(failure);
        }
        partlySent = true;
        // Skip what went out; a piece sent in part goes on from where the send stopped.
        auto remaining = static_cast<std::size_t>(sent);
        while (remaining > 0 && remaining >= pieces[next].iov_len) {
            remaining -= pieces[next].iov_len;
            ++next;
        }
        if (remaining > 0) {
            pieces[next].iov_base = static_cast<std::byte*>(pieces[next].iov_base) + remaining;
            pieces[next].iov_len -= remaining;
        }
    }
}

std::optional<Channel::TransportMedium::ReadResult> SocketTransportMedium::read()
{
    while (headerReceived < headerSize) {
        const auto received = receive(header.data() + headerReceived, headerSize - headerReceived);
        if (!received) {
            return std::unexpected(received.error());
        }
        if (*received == 0) {
            return std::nullopt;
        }
        headerReceived += *received;
    }
    std::uint32_t length = 0;
    std::memcpy(&length, header.data(), sizeof length);
    const std::int64_t bodyLength = std::int64_t{length} - std::int64_t{headerSize};
    if (bodyLength > maximumBodyLength) {
        return std::unexpected(std::make_error_code(std::errc::message_size));
    }
    if (bodyLength > 0) {
        if (!body) {
            body.emplace(bodyBuffers->lease(static_cast<std::size_t>(bodyLength)));
        }
        const std::span<std::byte> bytes = body->bytes();
        while (bodyReceived < bytes.size()) {
            const auto received = receive(bytes.data() + bodyReceived, bytes.size() - bodyReceived);
            if (!received) {
                return std::unexpected(received.error());
            }
            if (*received == 0) {
                return std::nullopt;
            }
            bodyReceived += *received;
        }
    }
    auto headerCopy = std::make_unique_for_overwrite<std::byte[]>(headerSize);
    std::memcpy(headerCopy.get(), header.data(), headerSize);
    const auto headerRegion = DiscontiguousData::makeBuffer(
        std::span<std::byte>(headerCopy.release(), headerSize), [](std::byte* start, std::size_t) { delete[] start; });
    headerReceived = 0;
    bodyReceived = 0;
    if (!body) {
        return DiscontiguousData{headerRegion};
    }
    DiscontiguousData message{headerRegion, std::move(*body).adopt()};
    body.reset();
    return message;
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
        // Runs once the event handler that may be running has returned, and no event after it.
        self->readSource.setCancelHandler([self, deactivated] {
            try {
                self->writeQueue.sync([&self] { self->closeSocket(); });
            } catch (...) {
                deactivated.resume(std::current_exception());
                return;
            }
            CVCommon::Log::channel.info("socket closed");
            deactivated.resume();
        });
        self->readSource.cancel();
    });
    co_await std::move(cancelling);
}

void SocketTransportMedium::closeSocket()
{
    closed = true;
    socketHandle.close();
}

} // namespace CVChannel
