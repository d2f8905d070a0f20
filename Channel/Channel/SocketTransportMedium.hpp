#pragma once

#include "Channel/Channel/Channel.hpp"
#include "Channel/Channel/FileHandle.hpp"
#include "Channel/Data/BufferPool.hpp"

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/Dispatch/DispatchSourceRead.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>

namespace CVChannel {

// Moves FUSE messages over a stream socket: a read source on the socket's descriptor takes what
// has arrived on a private serial read queue, without waiting for more (a message that comes in
// pieces holds no thread meanwhile), and hands each whole message to the read handler; writes run
// one message at a time on a private serial write queue. The descriptor stays in blocking mode. Shared by reference (make it with std::make_shared): once activated it keeps
// itself alive until deactivated.
//
// The first read failure (end of stream: EBADMSG) is delivered and ends reading. A send that
// fails after part of its message went out breaks the stream: that write and every later one
// fail with Channel::TransportMedium::StreamBroken, and nothing more is sent.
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

    // On the read queue: the next whole message, its failure, or nothing while it is incomplete.
    std::optional<ReadResult> read();
    // Reads into `buffer` what has arrived, up to `count` bytes: how many came (0: none yet).
    std::expected<std::size_t, std::error_code> receive(std::byte* buffer, std::size_t count) const;
    // On the write queue.
    void send(const DiscontiguousData& message);
    void closeSocket();

    FileHandle socketHandle; // closed on the write queue, so that no send can race the close
    const int descriptor;
    Dispatch::DispatchQueue readQueue;
    Dispatch::DispatchSourceRead readSource;
    Dispatch::DispatchQueue writeQueue;
    std::shared_ptr<BufferPool> bodyBuffers;
    // The message being received; read queue only.
    std::array<std::byte, headerSize> header{};
    std::size_t headerReceived = 0;
    std::optional<BufferPool::Lease> body;
    std::size_t bodyReceived = 0;
    std::optional<std::error_code> brokenBy; // write queue only
    bool closed = false;                     // write queue only
};

} // namespace CVChannel
