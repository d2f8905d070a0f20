#pragma once

#include "Platform/CodeSigning/Requirement.hpp"

namespace CVPlatformXPC {

// Whether the process at the other end of the socket is in the trust store with an identity that
// satisfies the requirement. Anything unknown (a vanished process, an unreadable store) refuses.
bool peerSatisfies(int socketFd, const CVPlatformCodeSigning::Requirement& requirement);

// The peer's process id from the kernel, 0 when unknown.
int peerProcessID(int socketFd);

} // namespace CVPlatformXPC
