#pragma once

// System calls on SOCK_SEQPACKET sockets, one packet at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace CVPlatformXPC::Sockets {

// Sends one packet with its descriptors, without blocking and without SIGPIPE: 0 or the errno.
int sendPacket(int fd, std::span<const std::uint8_t> bytes, std::span<const int> descriptors);

enum class ReceiveStatus {
    packet,     // bytes (and descriptors) of one packet
    malformed,  // truncated data or control data, or foreign control messages; descriptors to close
    wouldBlock, // nothing to read now
    closed,     // the peer is gone (or sent an empty packet, which is indistinguishable)
    failed,     // any other error
};

struct Received {
    std::size_t length = 0;
    // Close-on-exec; owned by the caller in every status.
    std::vector<int> descriptors;
};

// Reads one packet into buffer (whose size bounds the packet: a longer one is malformed).
ReceiveStatus receivePacket(int fd, std::span<std::uint8_t> buffer, Received& received);

// Whether fd is an AF_UNIX SOCK_SEQPACKET socket (what endpoints and handed-off ends must be).
bool isSeqpacketSocket(int fd);

void setNonBlocking(int fd);
// Room for the largest packet in the send buffer.
void setSendBuffer(int fd);

} // namespace CVPlatformXPC::Sockets
