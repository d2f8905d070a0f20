#pragma once

// The packet format: one message per SOCK_SEQPACKET packet, descriptors as SCM_RIGHTS.
//
//   header (32 bytes, host byte order): magic, flags, message id, reply-to id, descriptor count,
//   body length; then the body: one tagged value, which must be a dictionary.
//   values: tag byte, then  null: -  bool: 1 byte (0 or 1)  int64: 8 bytes  string: u32 length and
//   bytes (no NUL)  data: u32 length and bytes  uuid: 16 bytes  fd, endpoint: u32 descriptor index
//   array: u32 count, values  dictionary: u32 count, (u32 key length, key bytes, value) pairs.
//
// Every packet is outside input: decode() checks each length, count, tag and descriptor before use.

#include "Platform/XPC/XPCObject.hpp"
#include "Platform/XPC/xpc.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace CVPlatformXPC::Wire {

inline constexpr std::uint32_t magic = 0x31585643; // "CVX1"
inline constexpr std::size_t headerSize = 32;
// Fits the socket send buffer the kernel grants without privileges.
inline constexpr std::size_t maximumPacketSize = 192 * 1024;
// The kernel's limit of descriptors in one message.
inline constexpr std::size_t maximumDescriptors = 253;
inline constexpr int maximumDepth = 64;
// What an endpoint client sends on the acceptor socket, with its end of a new socket pair.
inline constexpr std::uint32_t handoffMagic = 0x43585643; // "CVXC"

enum Tag : std::uint8_t {
    tagNull = 1,
    tagBool = 2,
    tagInt64 = 3,
    tagString = 4,
    tagData = 5,
    tagUUID = 6,
    tagFd = 7,
    tagEndpoint = 8,
    tagArray = 9,
    tagDictionary = 10,
};

enum Flag : std::uint32_t {
    expectsReply = 1,
    isReply = 2,
};

struct Header {
    std::uint32_t flags = 0;
    std::uint64_t messageID = 0;
    std::uint64_t replyTo = 0;
};

struct Packet {
    std::vector<std::uint8_t> bytes;
    // The fd and endpoint objects whose descriptors travel with the packet, in index order; holding
    // them keeps the descriptors open until the packet has been sent.
    std::vector<XPCObject> attachments;
};

// Fails (with the reason) for objects that cannot travel (connections, errors, queues), nesting
// deeper than maximumDepth, more than maximumDescriptors descriptors or a packet over the limit.
std::expected<Packet, std::string> encode(const Header& header, xpc_object_t dictionary);

// Descriptors that arrived with a packet. Whatever decode() does not adopt is closed on destruction.
class ReceivedDescriptors {
public:
    ReceivedDescriptors() = default;
    explicit ReceivedDescriptors(std::vector<int> descriptors) : descriptors_(std::move(descriptors)) {}
    ReceivedDescriptors(const ReceivedDescriptors&) = delete;
    ReceivedDescriptors& operator=(const ReceivedDescriptors&) = delete;
    ~ReceivedDescriptors();

    std::size_t count() const { return descriptors_.size(); }
    // The descriptor at index, now owned by the caller; -1 when out of range or already taken.
    int take(std::size_t index);
    int peek(std::size_t index) const;
    bool allTaken() const;

private:
    std::vector<int> descriptors_;
};

struct Message {
    Header header;
    XPCObject dictionary;
};

std::expected<Message, std::string> decode(std::span<const std::uint8_t> packet, ReceivedDescriptors& descriptors);

} // namespace CVPlatformXPC::Wire
