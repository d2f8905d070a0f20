// Packet send and receive with descriptor passing.

#include "Platform/XPC/Internal/Sockets.hpp"

#include "Platform/XPC/Internal/Wire.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace CVPlatformXPC::Sockets {

namespace {

// Room for one SCM_RIGHTS header carrying the most descriptors a packet may hold.
constexpr std::size_t controlSpace = CMSG_SPACE(sizeof(int) * Wire::maximumDescriptors);

} // namespace

// Returns 0 on success or the errno of the failure. Because the send is non-blocking, a full
// buffer comes back as EAGAIN for the caller to handle. MSG_NOSIGNAL turns a closed peer into
// EPIPE instead of SIGPIPE.
int sendPacket(int fd, std::span<const std::uint8_t> bytes, std::span<const int> descriptors) {
    iovec vector{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[controlSpace];
    // A packet without descriptors sends no control message at all.
    if (!descriptors.empty()) {
        std::size_t size = sizeof(int) * descriptors.size();
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(size);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(size);
        std::memcpy(CMSG_DATA(header), descriptors.data(), size);
    }
    while (true) {
        ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            return 0;
        }
        // Only an interrupted call is retried; every other failure goes back to the caller.
        if (errno != EINTR) {
            return errno;
        }
    }
}

ReceiveStatus receivePacket(int fd, std::span<std::uint8_t> buffer, Received& received) {
    iovec vector{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[controlSpace];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t length;
    do {
        // MSG_CMSG_CLOEXEC makes every received descriptor close-on-exec from the moment it
        // arrives.
        length = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (length < 0 && errno == EINTR);
    if (length < 0) {
        // Nothing waiting is reported as wouldBlock, kept apart from real failures.
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReceiveStatus::wouldBlock : ReceiveStatus::failed;
    }
    // Collect every descriptor first, so that each one is closed whatever is wrong with the packet.
    bool foreignControl = false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            // The count is the payload after the header, divided into ints: a header carrying
            // three descriptors gives (CMSG_LEN(12) - CMSG_LEN(0)) / 4 = 3.
            std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const unsigned char* data = CMSG_DATA(header);
            for (std::size_t index = 0; index < count; ++index) {
                int descriptor;
                std::memcpy(&descriptor, data + index * sizeof(int), sizeof(int));
                received.descriptors.push_back(descriptor);
            }
        } else {
            foreignControl = true;
        }
    }
    received.length = static_cast<std::size_t>(length);
    // A zero-length read with no descriptors is the peer's orderly close. Zero bytes with
    // descriptors attached cannot be a real packet.
    if (length == 0) {
        return received.descriptors.empty() ? ReceiveStatus::closed : ReceiveStatus::malformed;
    }
    // MSG_TRUNC means the packet was longer than the buffer; MSG_CTRUNC means some descriptors
    // were dropped. Either, or any other control message, makes the packet unusable.
    if (foreignControl || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        return ReceiveStatus::malformed;
    }
    return ReceiveStatus::packet;
}

// True only for a Unix-domain SEQPACKET socket, which is what the decoder demands of an endpoint.
bool isSeqpacketSocket(int fd) {
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) {
        return false;
    }
    length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && domain == AF_UNIX && type == SOCK_SEQPACKET;
}

void setNonBlocking(int fd) {
    // If the flags cannot be read, the descriptor is left as it is.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

void setSendBuffer(int fd) {
    // Asks for room for two packets of the largest size. The result of the call is not checked.
    int size = static_cast<int>(Wire::maximumPacketSize * 2);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

} // namespace CVPlatformXPC::Sockets

