#pragma once

#include "Channel/Channel/Channel.hpp"
#include "Channel/Channel/FileHandle.hpp"
#include "Channel/Data/BufferPool.hpp"

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/Dispatch/DispatchSourceRead.hpp"
#include "Platform/Dispatch/DispatchSourceWrite.hpp"
#include "Platform/Tasks/Continuation.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <sys/uio.h>

namespace CVChannel {

// Moves FUSE messages over a stream socket: a read source on the socket's descriptor takes what
// has arrived on a private serial read queue, without waiting for more (a message that comes in
// pieces holds no thread meanwhile), and hands each whole message to the read handler; what the
// handler resumes for a message too large for the staging buffer goes to the task pool instead of
// running next on the receiving thread, so that the replies behind it are received meanwhile.
// Writes go out one message at a time, in the order they were issued: a write sends at once on the
// caller's thread while the socket takes it; once the socket is full, it and the writes after it
// wait in line, holding no thread, and a write source on a private serial write queue sends them
// as room comes. The descriptor stays in blocking mode. Shared by reference (make it with
// std::make_shared): once activated it keeps itself alive until deactivated.
//
// The first read failure (end of stream: EBADMSG) is delivered and ends reading. A send to a
// socket whose peer has gone fails with EPIPE. A send that fails after part of its message went
// out breaks the stream: that write and every later one fail with
// Channel::TransportMedium::StreamBroken, and nothing more is sent.
class SocketTransportMedium final : public Channel::TransportMedium,
                                    public std::enable_shared_from_this<SocketTransportMedium> {
public:
    // A header announcing a longer message ends reading with EMSGSIZE instead of making the
    // process allocate whatever the peer asks for.
    static constexpr std::int64_t maximumBodyLength = std::int64_t{64} << 20;

    explicit SocketTransportMedium(FileHandle socketHandle);

    void activate(ReadHandler readHandler) override;
    Concurrency::Task<void> write(DiscontiguousData message) override;
    // Cancels the read source and, after its last event, closes the socket and logs
    // "socket closed"; fails with the error of closing it.
    Concurrency::Task<void> deactivate() override;

private:
    static constexpr std::size_t headerSize = sizeof(fuse_out_header);

    // On the read queue: takes what has arrived and hands each whole message to `handler`, with
    // a bounded number of receives.
    void receiveArrived(const ReadHandler& handler);
    // On the read queue: hands on every whole message in the staging buffer; a message too large
    // for it moves on into a body buffer of its own. False when reading ended with a failure.
    bool deliverStaged(const ReadHandler& handler);
    // On the read queue: ends reading (the stream cannot be framed any more, and an ended stream
    // stays readable) and hands the failure on.
    void endReading(const ReadHandler& handler, std::error_code failure);
    // On the read queue: the message whose header is staged at `start` and whose first `present`
    // bytes (header included) are staged too, into a buffer of its own.
    void beginLargeMessage(std::size_t start, std::size_t present, std::size_t length);
    // Reads into `buffer` what has arrived, up to `count` bytes: how many came (0: none yet).
    std::expected<std::size_t, std::error_code> receive(std::byte* buffer, std::size_t count) const;
    // A message on its way out and the write waiting for it.
    struct Outgoing {
        DiscontiguousData message; // keeps the bytes the pieces point into
        std::vector<iovec> pieces; // what is left to send, from `next` on
        std::size_t next = 0;
        bool partlySent = false;
        Concurrency::Continuation<void> writer;

        Outgoing(DiscontiguousData message, Concurrency::Continuation<void> writer);
    };
    enum class SendOutcome { sent, socketFull, failed };

    // With `writing` held: sends the queued writes in order until the socket is full (the write
    // source then goes on once there is room) or none is left, resuming each written one.
    void sendQueued();
    // With `writing` held: lets the write source go on with the queued writes once there is room.
    void waitForRoom();
    // Sends what the socket takes of the message without waiting.
    SendOutcome sendSome(Outgoing& outgoing, std::error_code& failure) const;
    std::unique_lock<std::mutex> lockWriting();
    // Once the last event of both sources has been delivered.
    void closeSocket(const Concurrency::Continuation<void>& deactivated);

    FileHandle socketHandle; // closed with `writeMutex` held, so that no send can race the close
    const int descriptor;
    Dispatch::DispatchQueue readQueue;
    Dispatch::DispatchSourceRead readSource;
    Dispatch::DispatchQueue writeQueue;
    Dispatch::DispatchSourceWrite writeSource; // resumed while the socket is full and writes wait
    std::shared_ptr<BufferPool> bodyBuffers;
    // Read queue only. Arriving bytes land in the staging buffer, one receive taking as many
    // small messages as have come; the rest of a message larger than the buffer is received
    // straight into a body buffer of its own.
    std::unique_ptr<std::byte[]> staging;
    std::size_t stagedStart = 0; // the first byte not yet handed on
    std::size_t stagedEnd = 0;
    std::optional<BufferPool::Lease> largeMessage;
    std::size_t largeReceived = 0;
    std::mutex writeMutex; // held while a message is sent; guards what follows
    std::deque<Outgoing> outgoing;           // waiting for room, in issuing order; the first may be partly sent
    std::optional<std::error_code> brokenBy;
    bool writeSourceStarted = false;
    bool closed = false;
};

} // namespace CVChannel
