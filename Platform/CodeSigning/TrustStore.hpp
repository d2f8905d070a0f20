#pragma once

#include "Platform/CodeSigning/CodeIdentity.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace CVPlatformCodeSigning {

// The stand-in for signatures under the platform's anchor: a text file whose lines read
//   <sha256 of the executable, 64 lower-case hex digits> <team identifier> <code-signing identifier>
// Blank lines and lines starting with '#' are ignored; other lines that do not have this shape
// make the whole store unreadable (a damaged store admits nobody).
class TrustStore {
public:
    // $CV_TRUST_STORE, else /etc/<product identifier>/code-identities.
    static std::filesystem::path defaultPath();

    explicit TrustStore(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    // The identity recorded for the hash; nothing when absent or the store cannot be read.
    std::optional<CodeIdentity> lookup(std::string_view sha256Hex) const;

    // Records the identity for the hash, replacing an earlier line of the same hash. Concurrent
    // adders (a parallel build) are serialised by a lock on the store; the file is replaced
    // atomically. Throws std::system_error or std::invalid_argument.
    void add(std::string_view sha256Hex, const CodeIdentity& identity) const;

private:
    std::filesystem::path path_;
};

} // namespace CVPlatformCodeSigning
