// Admitting a peer by its code identity.

#include "Platform/XPC/Internal/PeerCheck.hpp"

#include "Platform/CodeSigning/PeerIdentity.hpp"
#include "Platform/CodeSigning/TrustStore.hpp"

#include <sys/socket.h>

#include <mutex>

namespace CVPlatformXPC {

namespace {

// Guards the hook, which may be replaced from any thread while peers are being checked.
std::mutex hookMutex;
std::function<void(int)> checkHook;

} // namespace

void setPeerCheckHook(std::function<void(int pid)> hook) {
    std::lock_guard lock(hookMutex);
    checkHook = std::move(hook);
}

bool peerSatisfies(int socketFd, const CVPlatformCodeSigning::Requirement& requirement) {
    using namespace CVPlatformCodeSigning;
    // The hook is copied under the lock and called outside it. A hook can then call
    // setPeerCheckHook without deadlocking, and a replacement made during the call does not affect
    // the running copy.
    std::function<void(int)> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = checkHook;
    }
    if (hook) {
        hook(peerProcessID(socketFd));
    }
    // The identity is looked up against the trust store at its default path; a peer with no
    // identity is refused.
    auto identity = identityOfSocketPeer(socketFd, TrustStore(TrustStore::defaultPath()));
    return identity && requirement.isSatisfiedBy(*identity);
}

int peerProcessID(int socketFd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        // If the credentials cannot be read, the result is 0 rather than a real process ID.
        return 0;
    }
    return credentials.pid;
}

} // namespace CVPlatformXPC
