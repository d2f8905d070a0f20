// Malformed packets from a peer over a real socket: dropped with their descriptors closed, the
// peer's connection invalidated, and the service goes on serving others.

#include "LocalService.hpp"
#include "PacketBuilder.hpp"
#include "TestEnvironment.hpp"

#include "Platform/XPC/Internal/Object.hpp"
#include "Platform/XPC/Internal/Sockets.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

namespace {

using namespace PacketBuilder;

// One malformed packet. build returns its bytes, and attachPipe sends a pipe's write end along
// with the packet.
struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> build;
    bool attachPipe;
};

// truncated declares an int64 but carries only 4 bytes. wrong tag uses a tag the parser must
// reject. lying length claims 1 << 20 = 1048576 string bytes but carries 2. descriptor count
// mismatch attaches a descriptor while the header's count stays at the default 0. header only is
// one byte short of a header.
const Case cases[] = {
    {"truncated", [] { return packet(Bytes::entry("k", Bytes().u8(Wire::tagInt64).u32(1))); }, false},
    {"wrong tag", [] { return packet(Bytes::entry("k", Bytes().u8(0xEE))); }, false},
    {"lying length", [] { return packet(Bytes::entry("k", Bytes().u8(Wire::tagString).u32(1 << 20).raw("ab", 2))); },
     false},
    {"descriptor count mismatch", [] { return packet(Bytes().u8(Wire::tagDictionary).u32(0)); }, true},
    {"header only", [] { return std::vector<std::uint8_t>(Wire::headerSize - 1, 0xFF); }, true},
};

// Connects straight to the service's socket, bypassing the layer, so the test controls every byte
// sent. Returns -1 if the connect fails.
int connectRaw(const std::string& name) {
    auto path = std::filesystem::path(std::getenv("CV_XPC_SERVICE_DIR")) / name;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // With the address zeroed, copying at most size - 1 bytes keeps a terminating NUL.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A fresh client's ping must get a dictionary reply, showing the listener survived the bad peer.
// take waits up to its 20-second guard.
void expectStillServing(const std::string& name) {
    auto client = LocalClient::toService(name);
    auto reply = client.request(makeMessage("ping").get())->take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(xpc_get_type(reply->get()), XPC_TYPE_DICTIONARY);
}

// create_reply yields null for a message that expects no reply, so only requests are answered.
void replyEmpty(xpc_connection_t peer, xpc_object_t message) {
    if (xpc_object_t reply = xpc_dictionary_create_reply(message)) {
        xpc_connection_send_message(peer, reply);
        xpc_release(reply);
    }
}

TEST(MalformedPackets, AreDroppedAndTheSenderCutOff) {
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A new name per case keeps one case's cut-off peer away from the next.
        auto name = XPCTestEnvironment::uniqueServiceName("malformed");
        LocalService service(name, replyEmpty);
        int fd = connectRaw(name);
        ASSERT_GE(fd, 0);
        int pipeEnds[2] = {-1, -1};
        std::vector<int> attached;
        if (testCase.attachPipe) {
            ASSERT_EQ(::pipe(pipeEnds), 0);
            // Only the write end travels. The read end stays here to detect when every write end
            // is closed.
            attached.push_back(pipeEnds[1]);
        }
        auto bytes = testCase.build();
        ASSERT_EQ(CVPlatformXPC::Sockets::sendPacket(fd, bytes, attached), 0);

        // The peer's only event is its invalidation; no message reached the handler.
        auto event = service.events().take();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->get(), XPC_ERROR_CONNECTION_INVALID);
        // The sender sees its connection closed.
        char byte;
        // recv returning 0 means end of stream: the service closed its side.
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
        if (testCase.attachPipe) {
            // The descriptor that came with the packet was closed: with ours gone too, the pipe ends.
            ::close(pipeEnds[1]);
            // A 0 from read means no write end is left, so the service must also have closed the
            // copy it received.
            EXPECT_EQ(::read(pipeEnds[0], &byte, 1), 0);
            ::close(pipeEnds[0]);
        }
        expectStillServing(name);
    }
}

TEST(MalformedPackets, AReplyNobodyAskedForIsIgnored) {
    auto name = XPCTestEnvironment::uniqueServiceName("stray-reply");
    LocalService service(name, replyEmpty);
    int fd = connectRaw(name);
    ASSERT_GE(fd, 0);
    // A packet flagged as a reply when no request is pending. It must be skipped without cutting
    // off the peer, so the ping after it arrives as the first event.
    auto stray = packet(Bytes().u8(Wire::tagDictionary).u32(0), {.flags = Wire::isReply});
    auto proper = packet(Bytes::entry("op", Bytes().u8(Wire::tagString).text("ping")));
    ASSERT_EQ(CVPlatformXPC::Sockets::sendPacket(fd, stray, {}), 0);
    ASSERT_EQ(CVPlatformXPC::Sockets::sendPacket(fd, proper, {}), 0);
    auto event = service.events().take();
    ASSERT_TRUE(event);
    EXPECT_STREQ(xpc_dictionary_get_string(event->get(), "op"), "ping");
    ::close(fd);
}

TEST(MalformedPackets, GarbageOnAnEndpointLeavesTheListenerServing) {
    LocalService service("", replyEmpty);
    auto endpoint = XPCObject::adopting(xpc_endpoint_create(service.listener()));
    // The acceptor socket the endpoint carries, as any holder of the endpoint could abuse it.
    int acceptor = ::dup(CVPlatformXPC::as<CVPlatformXPC::EndpointObject>(endpoint.get())->fd);

    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // The magic word is sent as the 4 bytes of a uint32 in host byte order.
    std::uint32_t magic = Wire::handoffMagic;
    std::uint32_t wrongMagic = 1;
    const std::uint8_t* magicBytes = reinterpret_cast<const std::uint8_t*>(&magic);
    // A pipe instead of a socket, a wrong word, and no descriptor at all.
    ASSERT_EQ(CVPlatformXPC::Sockets::sendPacket(acceptor, {magicBytes, 4}, {&pipeEnds[1], 1}), 0);
    ASSERT_EQ(CVPlatformXPC::Sockets::sendPacket(
                  acceptor, {reinterpret_cast<const std::uint8_t*>(&wrongMagic), 4}, {&pipeEnds[1], 1}),
              0);
    ASSERT_EQ(CVPlatformXPC::Sockets::sendPacket(acceptor, {magicBytes, 4}, {}), 0);
    ::close(pipeEnds[1]);

    // A real client through the same endpoint, after all three garbage handoffs have been sent.
    LocalClient client(XPCObject::adopting(xpc_connection_create_from_endpoint(endpoint.get())));
    xpc_connection_activate(client.connection.get());
    auto reply = client.request(makeMessage("ping").get())->take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(xpc_get_type(reply->get()), XPC_TYPE_DICTIONARY);
    // The garbage came first and was dropped with its descriptors.
    char byte;
    // A 0 from read means both write-end copies sent with the garbage were closed by the service.
    EXPECT_EQ(::read(pipeEnds[0], &byte, 1), 0);
    // Only the real client was admitted. None of the three garbage handoffs became a peer.
    EXPECT_EQ(service.peers().size(), 1u);
    ::close(pipeEnds[0]);
    ::close(acceptor);
}

} // namespace
