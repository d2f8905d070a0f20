#pragma once

#include "Platform/CodeSigning/CodeIdentity.hpp"
#include "Platform/CodeSigning/TrustStore.hpp"

#include <expected>
#include <string>

namespace CVPlatformCodeSigning {

// The identity of the process at the other end of a connected AF_UNIX socket, established from the
// kernel alone: the peer's credentials give its process, /proc/<pid>/exe its executable, whose
// SHA-256 is looked up in the store. Fails (with the reason) when the process is gone, its
// executable cannot be read or the hash is not in the store.
std::expected<CodeIdentity, std::string> identityOfSocketPeer(int socketFd, const TrustStore& store);

} // namespace CVPlatformCodeSigning
