// SHA-256 of executables, cached by file identity.

#include "Platform/CodeSigning/ExecutableHash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

namespace CVPlatformCodeSigning {

namespace {

using FileKey = std::tuple<dev_t, ino_t, off_t, std::int64_t, long>;

// A map for the whole process from file identity to hex digest; the mutex guards every access to
// hashes.
struct Cache {
    std::mutex mutex;
    std::map<FileKey, std::string> hashes;
};

Cache& cache() {
    // The cache is allocated once and never destroyed, so threads still hashing stay able to use
    // it while static objects are torn down at exit.
    static Cache& shared = *new Cache();
    return shared;
}

// Reads the whole file from offset 0 with pread in 1 MiB chunks, so the descriptor's file position
// is neither used nor moved. Returns the digest as lower-case hex, which is 64 characters for
// SHA-256.
std::string hashContents(int fd) {
    // The library's own clean-up at exit would run while a peer check may still be hashing on a
    // thread of its own, and that thread's state would be lost with it: keep the library for the
    // life of the process instead.
    static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    if (!initialised) {
        throw std::system_error(ENOMEM, std::generic_category(), "SHA-256 unavailable");
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::system_error(ENOMEM, std::generic_category(), "SHA-256 unavailable");
    }
    std::vector<unsigned char> buffer(1 << 20);
    off_t offset = 0;
    while (true) {
        ssize_t length = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (length < 0) {
            // An interrupted read is retried at the same offset; any other error ends the hash
            // with an exception.
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "cannot read executable");
        }
        // Reading zero bytes means end of file, so an empty file still yields the digest of no
        // data.
        if (length == 0) {
            break;
        }
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(length));
        offset += length;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(context.get(), digest, &digestLength);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(digestLength * 2);
    for (unsigned int index = 0; index < digestLength; ++index) {
        text += hex[digest[index] >> 4];
        text += hex[digest[index] & 0xF];
    }
    return text;
}

} // namespace

std::string executableHash(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot stat executable");
    }
    // The key holds the size and nanosecond modification time as well as device and inode, so a
    // file rewritten in place gets a new key and is hashed again.
    FileKey key{status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
    {
        std::lock_guard lock(cache().mutex);
        if (auto found = cache().hashes.find(key); found != cache().hashes.end()) {
            return found->second;
        }
    }
    // The lock is not held while hashing, so other lookups are not held up. Two threads that miss
    // on the same key may both hash the file, and emplace keeps the entry stored first.
    std::string hash = hashContents(fd);
    std::lock_guard lock(cache().mutex);
    cache().hashes.emplace(key, hash);
    return hash;
}

} // namespace CVPlatformCodeSigning
