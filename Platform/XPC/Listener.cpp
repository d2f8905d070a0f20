// Listeners: a Mach-service name bound as a socket, or an anonymous acceptor reached through
// endpoints. Each admitted client becomes a peer connection handed to the event handler.

#include "Platform/XPC/Internal/Connection.hpp"

#include "Platform/XPC/Internal/PeerCheck.hpp"
#include "Platform/XPC/Internal/ServiceDirectory.hpp"
#include "Platform/XPC/Internal/Sockets.hpp"

#include "Common/BuildConfig.hpp"
#include "Platform/Log/Logger.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace CVPlatformXPC {

namespace {

// Clients admitted per turn before other work queued on the strand gets its chance.
constexpr int clientsPerTurn = 32;

// The threads that check clients. Each is joined once it has ended (when a later check starts) and
// at the latest at exit, so that no check outlives the process's static state, and the per-thread
// state the hashing library keeps is freed when the thread ends, not lost with a thread still
// running at exit.
class AdmissionThreads {
public:
    void start(std::function<void()> check)
    {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([check = std::move(check), ended] {
            check();
            ended->store(true, std::memory_order_release);
        });
        std::vector<Admission> finished;
        {
            std::lock_guard lock(mutex);
            const auto still = std::partition(admissions.begin(), admissions.end(),
                [](const Admission& admission) { return !admission.ended->load(std::memory_order_acquire); });
            std::move(still, admissions.end(), std::back_inserter(finished));
            admissions.erase(still, admissions.end());
            admissions.push_back(Admission{std::move(thread), std::move(ended)});
        }
        for (auto& admission : finished) {
            admission.thread.join();
        }
    }

    void joinAll()
    {
        std::vector<Admission> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(admissions);
        }
        for (auto& admission : taken) {
            admission.thread.join();
        }
    }

private:
    struct Admission {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    std::mutex mutex;
    std::vector<Admission> admissions;
};

// Never destroyed: a check may still start while static objects are being destroyed at exit.
AdmissionThreads& admissionThreads()
{
    static auto* const threads = new AdmissionThreads;
    static const struct JoinAtExit {
        ~JoinAtExit() { threads->joinAll(); }
    } joinAtExit;
    return *threads;
}

// Whether a listener accepts connections on the address (a stale socket file refuses them).
bool isServed(const ServiceAddress& address) {
    int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) {
        return true;
    }
    bool served = ::connect(probe, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0 ||
                  errno == EAGAIN;
    ::close(probe);
    return served;
}

// A listener's temporary name beside its service name, and the address that binds it.
struct StagingName {
    std::filesystem::path path;
    sockaddr_un address{};
    socklen_t length = 0;
    int directory = -1; // the address names the file through it: open until bound
};

std::optional<StagingName> stagingName(const std::filesystem::path& directory) {
    static std::atomic<unsigned> counter{0};
    std::string leaf = "~";
    leaf.append(std::to_string(::getpid())).append(".").append(std::to_string(++counter));
    StagingName result;
    result.path = directory / leaf;
    // Bound through the directory's descriptor, so that the address stays short however long the
    // directory's path is: a service path that fits a socket address must bind.
    result.directory = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (result.directory < 0) {
        return std::nullopt;
    }
    std::string through = "/proc/self/fd/";
    through.append(std::to_string(result.directory)).append("/").append(leaf);
    result.address.sun_family = AF_UNIX;
    std::memcpy(result.address.sun_path, through.c_str(), through.size() + 1);
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + through.size() + 1);
    return result;
}

} // namespace

ListenerConnection::ListenerConnection(std::string name) : ConnectionObject(std::move(name)), anonymous_(name_.empty()) {
    if (anonymous_) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
            Sockets::setNonBlocking(pair[0]);
            fd_ = pair[0];
            acceptorPeer_ = pair[1];
        }
    }
}

ListenerConnection::~ListenerConnection() {
    // The registration holds a reference, so the socket is no longer watched.
    closeLocked();
}

xpc_endpoint_t ListenerConnection::makeEndpoint() {
    std::lock_guard lock(mutex_);
    if (!anonymous_ || acceptorPeer_ < 0) {
        return nullptr;
    }
    int duplicate = ::fcntl(acceptorPeer_, F_DUPFD_CLOEXEC, 0);
    return duplicate < 0 ? nullptr : new EndpointObject(duplicate);
}

xpc_object_t ListenerConnection::activate() {
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::inactive) {
            return nullptr;
        }
        phase_ = Phase::activating;
    }
    std::expected<int, xpc_object_t> socket = std::unexpected(XPC_ERROR_CONNECTION_INVALID);
    if (!anonymous_) {
        socket = bindServiceName();
    } else if (fd_ >= 0) {
        socket = fd_;
    }
    xpc_object_t failure = socket ? nullptr : socket.error();
    {
        std::lock_guard lock(mutex_);
        if (socket) {
            fd_ = *socket;
            if (!Reactor::add(fd_, *this, EPOLLIN)) {
                failure = XPC_ERROR_CONNECTION_INVALID;
            }
        }
        if (failure != nullptr) {
            phase_ = Phase::finished;
            closeLocked();
        } else {
            phase_ = Phase::watched;
            // A cancel that came while binding is carried out by ready().
            if (cancelled_) {
                ::shutdown(fd_, SHUT_RD);
            }
        }
    }
    if (failure != nullptr) {
        deliverEvent(false, XPCObject::retaining(failure));
        dropEventHandler(false);
    }
    return failure;
}

std::expected<int, xpc_object_t> ListenerConnection::bindServiceName() {
    auto address = serviceAddress(name_);
    if (!address && address.error() == ServiceAddressProblem::tooLong) {
        // launchd would never have let such a service load: serving nothing without a word would
        // only leave its clients waiting.
        std::string path = (serviceDirectory() / name_).string();
        os::Logger(std::string(CVCommon::productIdentifier), "xpc")
            .error("Cannot listen on service socket %{public}s: its path is %d bytes long, a socket address holds %d",
                   path, static_cast<int>(path.size()), static_cast<int>(sizeof(sockaddr_un::sun_path) - 1));
        std::exit(EXIT_FAILURE);
    }
    if (!address) {
        return std::unexpected(XPC_ERROR_CONNECTION_INVALID);
    }
    std::error_code ignored;
    std::filesystem::create_directories(address->path.parent_path(), ignored);
    // A live listener keeps its name; a socket file left by one that died is replaced.
    if (isServed(*address)) {
        return std::unexpected(XPC_ERROR_CONNECTION_INVALID);
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return std::unexpected(XPC_ERROR_CONNECTION_INVALID);
    }
    // The socket is made ready under a name of its own and then renamed into place, so a client
    // never meets a socket that is bound but not yet listening (or half taken over).
    auto staging = stagingName(address->path.parent_path());
    bool bound = false;
    if (staging) {
        ::unlink(staging->path.c_str());
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&staging->address), staging->length) == 0;
        ::close(staging->directory);
    }
    struct stat status {};
    bool ready = bound &&
                 // Anybody may connect: who is admitted is decided by the peer requirement.
                 ::chmod(staging->path.c_str(), 0666) == 0 && ::listen(fd, SOMAXCONN) == 0 &&
                 ::stat(staging->path.c_str(), &status) == 0 &&
                 ::rename(staging->path.c_str(), address->path.c_str()) == 0;
    if (!ready) {
        if (bound) {
            ::unlink(staging->path.c_str());
        }
        ::close(fd);
        return std::unexpected(XPC_ERROR_CONNECTION_INVALID);
    }
    std::lock_guard lock(mutex_);
    boundPath_ = address->path;
    boundInode_ = status.st_ino;
    return fd;
}

void ListenerConnection::ready(std::uint32_t) {
    XPCObject armed = XPCObject::adopting(this);
    for (int turn = 0; turn < clientsPerTurn && !cancelled_; ++turn) {
        bool exhausted = false;
        int client = acceptOne(exhausted);
        if (exhausted) {
            break;
        }
        if (client >= 0) {
            admit(client);
        }
    }
    {
        // Arming under the lock orders it before any close of the socket (which also takes it).
        std::lock_guard lock(mutex_);
        if (!cancelled_ && Reactor::rearm(fd_, *this, EPOLLIN)) {
            return;
        }
        Reactor::remove(fd_);
        closeLocked();
        phase_ = Phase::finished;
    }
    dropEventHandler(true);
}

int ListenerConnection::acceptOne(bool& exhausted) {
    if (!anonymous_) {
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            // Out of descriptors counts as exhausted too, rather than spinning on the backlog.
            exhausted = errno == EAGAIN || errno == EWOULDBLOCK || errno == EMFILE || errno == ENFILE;
        }
        return client;
    }
    // An endpoint client's request: the magic word and exactly one descriptor, a seqpacket socket.
    // Anything else is dropped, its descriptors closed; the listener goes on.
    std::uint8_t buffer[8];
    Sockets::Received received;
    auto status = Sockets::receivePacket(fd_, buffer, received);
    Wire::ReceivedDescriptors descriptors(std::move(received.descriptors));
    if (status == Sockets::ReceiveStatus::wouldBlock || status == Sockets::ReceiveStatus::closed) {
        exhausted = true;
        return -1;
    }
    std::uint32_t magic = 0;
    if (status != Sockets::ReceiveStatus::packet || received.length != sizeof magic || descriptors.count() != 1) {
        return -1;
    }
    std::memcpy(&magic, buffer, sizeof magic);
    if (magic != Wire::handoffMagic || !Sockets::isSeqpacketSocket(descriptors.peek(0))) {
        return -1;
    }
    return descriptors.take(0);
}

void ListenerConnection::admit(int fd) {
    Sockets::setNonBlocking(fd);
    Sockets::setSendBuffer(fd);
    if (!requirement_) {
        deliverEvent(true, XPCObject::adopting(new MessageConnection(MessageConnection::Role::peer, name_, fd, {})));
        return;
    }
    // A check can take long (a large executable to hash), so each runs on a thread of its own:
    // neither this listener's other clients nor any connection's messages wait for it. The peer is
    // made only once admitted, so nothing it sent can reach a handler before. The requirement is
    // fixed since activation.
    try {
        admissionThreads().start([self = retainedSelf(), fd] {
            auto* listener = static_cast<ListenerConnection*>(self.get());
            if (!peerSatisfies(fd, *listener->requirement_)) {
                ::close(fd);
                return;
            }
            listener->deliverEvent(
                false, XPCObject::adopting(new MessageConnection(MessageConnection::Role::peer, listener->name_, fd, {})));
        });
    } catch (const std::system_error&) {
        // No thread for the check: the client is refused, as when the check fails.
        ::close(fd);
    }
}

void ListenerConnection::cancel() {
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            return;
        }
        cancelled_ = true;
        // Endpoints made from now on would lead nowhere.
        if (acceptorPeer_ >= 0) {
            ::close(acceptorPeer_);
            acceptorPeer_ = -1;
        }
        if (phase_ == Phase::watched) {
            // ready() wakes up to the shutdown and closes the listener.
            ::shutdown(fd_, SHUT_RD);
            return;
        }
        if (phase_ != Phase::inactive) {
            return;
        }
        phase_ = Phase::finished;
        closeLocked();
    }
    dropEventHandler(false);
}

void ListenerConnection::send(xpc_object_t, XPCObject replyQueue, xpc_handler_t replyHandler) {
    deliverReply(false, std::move(replyHandler), XPCObject::retaining(XPC_ERROR_CONNECTION_INVALID), replyQueue);
}

void ListenerConnection::closeLocked() {
    for (int* fd : {&fd_, &acceptorPeer_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    if (!boundPath_.empty()) {
        // Only our own socket file: a later listener may have taken the name over.
        struct stat status {};
        if (::stat(boundPath_.c_str(), &status) == 0 && status.st_ino == boundInode_) {
            ::unlink(boundPath_.c_str());
        }
        boundPath_.clear();
    }
}

} // namespace CVPlatformXPC
