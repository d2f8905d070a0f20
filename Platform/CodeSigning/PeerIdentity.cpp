// Who is at the other end of a socket, as the kernel knows it.

#include "Platform/CodeSigning/PeerIdentity.hpp"

#include "Platform/CodeSigning/ExecutableHash.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace CVPlatformCodeSigning {

namespace {

// Owns one descriptor and closes it on destruction; a negative value means there is none. Copying
// is deleted, so no descriptor is closed twice.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The message is built from errno, so this must run before anything else can change errno.
std::string reason(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

std::expected<CodeIdentity, std::string> identityOfSocketPeer(int socketFd, const TrustStore& store) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // A pid of zero or less means the kernel named no process for the peer; this is treated like a
    // failed query.
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0) {
        return std::unexpected(reason("no peer credentials"));
    }
    // The kernel's handle on the peer process itself (where it has one): while it shows the process
    // alive, the process id cannot have been reused by another process.
    int pidfd = -1;
    length = sizeof pidfd;
    // When the option is unavailable, pidfd stays -1 and the liveness check below is skipped,
    // leaving only the /proc open.
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) {
        pidfd = -1;
    }
    Descriptor process(pidfd);

    std::string directory = "/proc/" + std::to_string(credentials.pid);
    Descriptor procEntry(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (procEntry.get() < 0) {
        return std::unexpected(reason("peer process gone"));
    }
    // Signal 0 sends nothing but fails once the process has exited. The check runs after the /proc
    // directory is opened, which ties that directory to the process while it is still alive.
    if (process.get() >= 0 && ::syscall(SYS_pidfd_send_signal, process.get(), 0, nullptr, 0) != 0) {
        return std::unexpected(reason("peer process gone"));
    }
    // The path is opened relative to the held /proc directory, not by a fresh path, so a pid
    // reused after this point cannot point it at another process's executable.
    Descriptor executable(::openat(procEntry.get(), "exe", O_RDONLY | O_CLOEXEC));
    if (executable.get() < 0) {
        return std::unexpected(reason("peer executable unreadable"));
    }
    std::string hash;
    try {
        hash = executableHash(executable.get());
    } catch (const std::system_error& error) {
        // A hashing error becomes the failure text instead of propagating.
        return std::unexpected(std::string(error.what()));
    }
    auto identity = store.lookup(hash);
    if (!identity) {
        return std::unexpected("executable " + hash + " is not in the trust store " + store.path().string());
    }
    return *identity;
}

} // namespace CVPlatformCodeSigning
