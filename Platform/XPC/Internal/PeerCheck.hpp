#pragma once

#include "Platform/CodeSigning/Requirement.hpp"

#include <functional>

namespace CVPlatformXPC {

// Whether the process at the other end of the socket is in the trust store with an identity that
// satisfies the requirement. Anything unknown (a vanished process, an unreadable store) refuses.
bool peerSatisfies(int socketFd, const CVPlatformCodeSigning::Requirement& requirement);

// Tests only: runs at the start of every peer check, on the thread doing it, with the peer's
// process id, so that a test can hold one check while others go on. Empty to remove.
void setPeerCheckHook(std::function<void(int pid)> hook);

// The peer's process id from the kernel, 0 when unknown.
int peerProcessID(int socketFd);

} // namespace CVPlatformXPC
