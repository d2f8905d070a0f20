#pragma once

#include <string>

namespace CVPlatformCodeSigning {

// The SHA-256 (lower-case hex) of the open file fd. Results are cached per (device, inode, size,
// modification time), so checking many connections of one program hashes it once.
// Throws std::system_error when the file cannot be read.
std::string executableHash(int fd);

} // namespace CVPlatformCodeSigning
