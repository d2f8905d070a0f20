// A socket peer's identity as the kernel establishes it.

#include "Platform/CodeSigning/ExecutableHash.hpp"
#include "Platform/CodeSigning/PeerIdentity.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace CVPlatformCodeSigning;

// SetUp hashes the running test executable. The socket pairs below make this process its own peer,
// so this hash is what the store has to contain.
class PeerIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cv-peer-test.XXXXXX";
        directory = ::mkdtemp(pattern);
        // /proc/self/exe opens the executable of the running process.
        int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        ownHash = executableHash(self);
        ::close(self);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    std::filesystem::path directory;
    std::string ownHash;
};

TEST_F(PeerIdentity, ComesFromThePeersExecutableInTheStore) {
    int pair[2];
    // Both ends belong to this process, so the kernel records this process as the peer of pair[0].
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    TrustStore store(directory / "store");

    // With the store still empty, the peer's hash is not found, and the error says so.
    auto unknown = identityOfSocketPeer(pair[0], store);
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().find("not in the trust store"), std::string::npos) << unknown.error();

    store.add(ownHash, {"TEAM", "org.corvane.test.suite"});
    auto known = identityOfSocketPeer(pair[0], store);
    ASSERT_TRUE(known) << known.error();
    EXPECT_EQ(*known, (CodeIdentity{"TEAM", "org.corvane.test.suite"}));
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(PeerIdentity, APeerThatIsGoneIsNobody) {
    TrustStore store(directory / "store");
    store.add(ownHash, {"TEAM", "org.corvane.test.suite"});
    // A child makes a socket pair (so the kernel records it as the peer), hands us one end and exits.
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, channel), 0);
    // The forked child runs the same executable, so its hash is already in the store. A failure
    // later can only come from the peer being gone.
    pid_t child = ::fork();
    if (child == 0) {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair);
        char byte = 0;
        iovec vector{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        // SCM_RIGHTS passes the descriptor of pair[0] itself, not just its number.
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &pair[0], sizeof(int));
        ::sendmsg(channel[1], &message, 0);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    char byte;
    iovec vector{&byte, 1};
    // The control buffer must be aligned for cmsghdr before the CMSG macros can read it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Only the 1-byte payload is counted. The descriptor arrives in the control data.
    ASSERT_EQ(::recvmsg(channel[0], &message, 0), 1);
    int received;
    std::memcpy(&received, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof(int));
    int status;
    // Waiting for the child makes sure the process recorded as the peer has exited before its
    // identity is asked for.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    auto identity = identityOfSocketPeer(received, store);
    EXPECT_FALSE(identity);
    ::close(received);
    ::close(channel[0]);
    ::close(channel[1]);
}

TEST_F(PeerIdentity, ASocketWithoutPeerIsNobody) {
    // A socket that was never connected has no recorded peer at all.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    TrustStore store(directory / "store");
    store.add(ownHash, {"TEAM", "org.corvane.test.suite"});
    EXPECT_FALSE(identityOfSocketPeer(fd, store));
    ::close(fd);
}

} // namespace
