/*
 * The test side of a FUSE connection: serving threads take turns reading one whole request each
 * from the socket, check and log its header, then answer it with the response a handler scripts.
 * The turn is a one-shot epoll registration of the socket. Each reader re-arms it before
 * answering, so another thread can read the next request while the first one is still being
 * handled. Everything the test inspects (log, faults, handlers, held replies, seen uniques) lives
 * under `mutex`, and `changed` wakes waiters. `writeMutex` keeps each reply whole on the stream.
 * The destructor shuts the socket down so that reads end, joins every thread and only then closes
 * the descriptors.
 */
#include "tests/support/FUSE/FUSEPeer.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace CVTestSupport {

namespace {

// Requests longer than this are a framing fault of the system (the largest it sends is a 1 MiB
// write with its records).
constexpr std::uint32_t maximumRequestLength = 64u << 20;

// false: end of stream or an error before `count` bytes; `received` tells how far it got.
bool readFully(int socket, std::byte* buffer, std::size_t count, std::size_t& received)
{
    received = 0;
    while (received < count) {
        const ssize_t result = ::read(socket, buffer + received, count - received);
        // An interrupted read is retried rather than counted as the end of the stream.
        if (result < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 is end of stream; `received` keeps the partial count so callers can tell a
        // clean end between requests (0) from a cut.
        if (result <= 0) {
            return false;
        }
        received += static_cast<std::size_t>(result);
    }
    return true;
}

} // namespace

Bytes bytesOfText(std::string_view text)
{
    Bytes bytes(text.size());
    // An empty view may have a null `data()`, which `memcpy` must not be given even with a size of
    // zero.
    if (!text.empty()) {
        std::memcpy(bytes.data(), text.data(), text.size());
    }
    return bytes;
}

std::pair<int, int> makeSocketPair()
{
    int ends[2] = {-1, -1};
    // On failure no descriptor exists yet, so there is nothing to close before throwing.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    return {ends[0], ends[1]};
}

FUSEPeer::Response FUSEPeer::Response::reply(Bytes payload)
{
    // Wrapping the payload in a shared pointer lets every reply go through the same payload path
    // as shared ones.
    return reply(std::make_shared<const Bytes>(std::move(payload)));
}

FUSEPeer::Response FUSEPeer::Response::reply(std::shared_ptr<const Bytes> payload)
{
    Response response;
    response.kind = Kind::message;
    response.payload = std::move(payload);
    return response;
}

FUSEPeer::Response FUSEPeer::Response::error(std::int32_t headerError)
{
    // Built on `reply()`, so the kind is `message` and the header's `len` is just the header size.
    Response response = reply();
    response.headerError = headerError;
    return response;
}

FUSEPeer::Response FUSEPeer::Response::raw(Bytes bytes)
{
    Response response;
    response.kind = Kind::message;
    // `payload` stays null; `messageFor` sends these bytes in place of any header it would build.
    response.rawBytes = std::move(bytes);
    return response;
}

// A default Response has kind `none`, which `answer` turns into no write at all.
FUSEPeer::Response FUSEPeer::Response::none() { return Response{}; }

FUSEPeer::Response FUSEPeer::Response::closeAfter(std::size_t count, Bytes payload)
{
    // The cut applies to the full reply with its header, so `closeAfter(8)` sends only the first 8
    // header bytes.
    Response response = reply(std::move(payload));
    response.kind = Kind::closeAfter;
    response.cut = count;
    return response;
}

FUSEPeer::Response FUSEPeer::Response::stallAfter(std::size_t count, Bytes payload)
{
    Response response = reply(std::move(payload));
    response.kind = Kind::stallAfter;
    response.cut = count;
    return response;
}

FUSEPeer::FUSEPeer(int socketDescriptor)
    : FUSEPeer(socketDescriptor, [](FUSEPeer&) {})
{
}

FUSEPeer::FUSEPeer(int socketDescriptor, const std::function<void(FUSEPeer&)>& prepare)
    : FUSEPeer(socketDescriptor, prepare, Options{})
{
}

FUSEPeer::FUSEPeer(int socketDescriptor, const std::function<void(FUSEPeer&)>& prepare, Options options)
    : socket(socketDescriptor)
    , keepLog(options.keepLog)
    , rememberedUniques(std::max<std::size_t>(options.rememberedUniques, 2))
    , defaultHandler([](const ReceivedRequest&) { return Response::error(-ENOSYS); })
{
    // `errno` is saved before the closes can change it. The socket is closed here because the
    // constructor owns it, and a throwing constructor never runs the destructor.
    const auto fail = [this] {
        const int error = errno;
        if (turns >= 0) ::close(turns);
        if (readingEnded >= 0) ::close(readingEnded);
        ::close(socket);
        throw std::system_error(error, std::generic_category(), "the reading turn");
    };
    turns = ::epoll_create1(EPOLL_CLOEXEC);
    readingEnded = ::eventfd(0, EFD_CLOEXEC);
    if (turns < 0 || readingEnded < 0) {
        fail();
    }
    // `readingEnded` is watched level-triggered and never read, so once written it stays readable
    // for every later wait.
    epoll_event ended{.events = EPOLLIN, .data = {.fd = readingEnded}};
    // One-shot: after one waiting thread receives this event the socket is disabled until that
    // thread re-arms it with `EPOLL_CTL_MOD`.
    epoll_event readable{.events = EPOLLIN | EPOLLONESHOT, .data = {.fd = socket}};
    if (::epoll_ctl(turns, EPOLL_CTL_ADD, readingEnded, &ended) != 0 || ::epoll_ctl(turns, EPOLL_CTL_ADD, socket, &readable) != 0) {
        fail();
    }
    // No serving thread exists yet, so handlers installed here are in place before any request is
    // read.
    prepare(*this);
    // Counted before the first starts: one that ends at once counts itself out.
    const std::size_t threads = std::max<std::size_t>(options.threads, 1);
    serving = threads;
    for (std::size_t index = 0; index < threads; ++index) {
        servers.emplace_back([this] { serve(); });
    }
}

FUSEPeer::~FUSEPeer()
{
    ::shutdown(socket, SHUT_RDWR);
    // After the shutdown each thread's read ends, it signals `readingEnded` and leaves. The
    // descriptors are closed only after every thread has joined, since the threads still use them.
    for (auto& server : servers) {
        server.join();
    }
    ::close(turns);
    ::close(readingEnded);
    ::close(socket);
}

void FUSEPeer::setHandler(std::uint32_t opcode, Handler handler)
{
    std::lock_guard lock(mutex);
    // `serve` copies the handler under this lock when a request arrives, so a change applies only
    // to requests read afterwards.
    handlers[opcode] = std::move(handler);
}

void FUSEPeer::setDefaultHandler(Handler handler)
{
    std::lock_guard lock(mutex);
    defaultHandler = std::move(handler);
}

void FUSEPeer::holdReplies(bool hold)
{
    std::lock_guard lock(mutex);
    // Checked when a request is answered, not when it arrives.
    holding = hold;
}

std::vector<std::uint64_t> FUSEPeer::waitForHeldReplies(std::size_t count)
{
    std::unique_lock lock(mutex);
    // On timeout this returns whatever is parked, possibly fewer than `count`; the caller must
    // check the size.
    changed.wait_for(lock, failureTimeout, [&] { return held.size() >= count; });
    std::vector<std::uint64_t> uniques;
    for (const auto& [unique, bytes] : held) {
        uniques.push_back(unique);
    }
    return uniques;
}

void FUSEPeer::release(std::uint64_t unique)
{
    Bytes message;
    {
        std::lock_guard lock(mutex);
        const auto entry = std::find_if(held.begin(), held.end(), [&](const auto& parked) { return parked.first == unique; });
        if (entry == held.end()) {
            // Recorded with the lock already held; nothing is written for an unknown unique.
            faults.push_back("test released unique " + std::to_string(unique) + ", which is not held");
            return;
        }
        message = std::move(entry->second);
        held.erase(entry);
    }
    // Written outside `mutex`, so a blocked socket does not stall logging; `writeMutex` keeps it
    // whole.
    writeAll(message);
}

void FUSEPeer::notify(fuse_notify_code code, const Bytes& payload)
{
    const fuse_out_header header{
        .len = static_cast<std::uint32_t>(sizeof(fuse_out_header) + payload.size()),
        .error = static_cast<std::int32_t>(code),
        .unique = 0,
    };
    Bytes message = bytesOf(header);
    message.insert(message.end(), payload.begin(), payload.end());
    writeAll(message);
}

void FUSEPeer::sendRaw(const Bytes& bytes) { writeAll(bytes); }

// `shutdown` rather than `::close`: the descriptor stays valid for the threads and the destructor,
// while their reads now end and they stop.
void FUSEPeer::close() { ::shutdown(socket, SHUT_RDWR); }

// The threads' reads end here too, so serving stops while writes from this side remain possible.
void FUSEPeer::stopReceiving() { ::shutdown(socket, SHUT_RD); }

std::vector<FUSEPeer::ReceivedRequest> FUSEPeer::requests() const
{
    std::lock_guard lock(mutex);
    return log;
}

std::vector<FUSEPeer::ReceivedRequest> FUSEPeer::waitForRequests(std::size_t count) const
{
    std::unique_lock lock(mutex);
    changed.wait_for(lock, failureTimeout, [&] { return log.size() >= count; });
    return log;
}

std::vector<std::string> FUSEPeer::violations() const
{
    std::lock_guard lock(mutex);
    return faults;
}

bool FUSEPeer::waitUntilStopped() const
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, failureTimeout, [&] { return stopped; });
}

void FUSEPeer::serve()
{
    while (true) {
        epoll_event event{};
        // One event per wait: either the socket's turn or the end signal.
        const int ready = ::epoll_wait(turns, &event, 1, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready != 1 || event.data.fd != socket) {
            break; // reading has ended (or the turn cannot be waited for)
        }
        // The turn is ours until the socket is watched again.
        std::optional<ReceivedRequest> request = readRequest();
        // No request means end of stream or a framing fault. The socket is not re-armed, and
        // `endReading` below wakes the other waiting threads.
        if (!request) {
            break;
        }
        Handler handler;
        {
            // Logged within the turn, so that the log keeps the order of arrival.
            std::lock_guard lock(mutex);
            if (keepLog) {
                log.push_back(*request);
                // Only waits for the log need to hear of each request; a wake per request is
                // otherwise a cost of its own.
                changed.notify_all();
            }
            const auto entry = handlers.find(request->header.opcode);
            // The handler is copied so that it runs outside the lock and may call peer methods
            // that take `mutex`.
            handler = entry != handlers.end() ? entry->second : defaultHandler;
        }
        // Re-armed before answering, so an idle thread can read the next request while this
        // handler runs.
        epoll_event readable{.events = EPOLLIN | EPOLLONESHOT, .data = {.fd = socket}};
        if (::epoll_ctl(turns, EPOLL_CTL_MOD, socket, &readable) != 0) {
            violation(std::string("cannot hand the reading turn on: ") + std::strerror(errno));
            // The request already read is still answered before this thread leaves.
            answer(*request, handler(*request));
            break;
        }
        answer(*request, handler(*request));
    }
    endReading();
    std::lock_guard lock(mutex);
    // Only the last thread to leave marks the peer stopped and wakes `waitUntilStopped`.
    if (--serving == 0) {
        stopped = true;
        changed.notify_all();
    }
}

bool FUSEPeer::reusesUnique(std::uint64_t unique)
{
    if (unique < forgottenBelow) {
        return false; // too old to tell
    }
    // A failed insert means the unique is already in the set.
    if (!seenUniques.insert(unique).second) {
        return true;
    }
    highestUnique = std::max(highestUnique, unique);
    if (seenUniques.size() > rememberedUniques) {
        // Uniques grow; a request that comes late comes among the latest half.
        forgottenBelow = highestUnique + 1 - rememberedUniques / 2;
        std::erase_if(seenUniques, [this](std::uint64_t seen) { return seen < forgottenBelow; });
    }
    return false;
}

void FUSEPeer::endReading()
{
    const std::uint64_t one = 1;
    // Adds 1 to the event counter; since nothing reads it, the descriptor stays readable.
    [[maybe_unused]] const auto written = ::write(readingEnded, &one, sizeof one);
}

std::optional<FUSEPeer::ReceivedRequest> FUSEPeer::readRequest()
{
    ReceivedRequest request{};
    // The header is read into `bytes` so that the log keeps the raw message.
    request.bytes.resize(sizeof(fuse_in_header));
    std::size_t received = 0;
    if (!readFully(socket, request.bytes.data(), sizeof(fuse_in_header), received)) {
        // Zero bytes received is a clean end of stream between requests, not a fault.
        if (received > 0) {
            violation("request header cut short after " + std::to_string(received) + " bytes");
        }
        return std::nullopt;
    }
    std::memcpy(&request.header, request.bytes.data(), sizeof(fuse_in_header));
    const fuse_in_header& header = request.header;
    // Checked before the resize below, so a bad length never sizes the buffer.
    if (header.len < sizeof(fuse_in_header) || header.len > maximumRequestLength) {
        violation("request length " + std::to_string(header.len) + " cannot be framed");
        return std::nullopt;
    }
    request.bytes.resize(header.len);
    // May be 0, in which case `readFully` returns true at once.
    const std::size_t bodyLength = header.len - sizeof(fuse_in_header);
    if (!readFully(socket, request.bytes.data() + sizeof(fuse_in_header), bodyLength, received)) {
        violation("request of opcode " + std::to_string(header.opcode) + " cut short: " + std::to_string(received) +
                  " of " + std::to_string(bodyLength) + " body bytes");
        return std::nullopt;
    }
    // Named only for a violation: building the text for every request is a cost of its own.
    const auto which = [&header] {
        return "request unique " + std::to_string(header.unique) + " (opcode " + std::to_string(header.opcode) + ")";
    };
    if (header.unique == 0) {
        // Header faults are recorded, but the request is still returned and answered.
        violation(which() + ": unique 0 marks notifications");
    }
    {
        std::lock_guard lock(mutex);
        if (reusesUnique(header.unique)) {
            // Pushed directly because `mutex` is already held here; `violation` would lock it
            // again.
            faults.push_back(which() + ": unique used before");
        }
    }
    if (header.uid != 0 || header.gid != 0 || header.pid != 0) {
        violation(which() + ": uid/gid/pid " + std::to_string(header.uid) + "/" + std::to_string(header.gid) + "/" +
                  std::to_string(header.pid) + ", expected 0/0/0");
    }
    if (header.padding != 0) {
        violation(which() + ": padding " + std::to_string(header.padding));
    }
    return request;
}

Bytes FUSEPeer::messageFor(std::uint64_t unique, const Response& response) const
{
    Bytes message;
    if (response.rawBytes) {
        // Raw bytes are copied as they are; a `cut` still applies to them below.
        message = *response.rawBytes;
    } else {
        const std::size_t payloadSize = response.payload ? response.payload->size() : 0;
        const fuse_out_header header{
            .len = static_cast<std::uint32_t>(sizeof(fuse_out_header) + payloadSize),
            .error = response.headerError,
            .unique = unique,
        };
        message = bytesOf(header);
        if (response.payload) {
            message.insert(message.end(), response.payload->begin(), response.payload->end());
        }
    }
    if (response.cut) {
        // A cut longer than the message keeps the whole message.
        message.resize(std::min(*response.cut, message.size()));
    }
    return message;
}

void FUSEPeer::answer(const ReceivedRequest& request, const Response& response)
{
    // The request stays unanswered.
    if (response.kind == Response::Kind::none) {
        return;
    }
    const std::uint64_t unique = request.header.unique;
    const bool plain = response.kind == Response::Kind::message && !response.rawBytes && !response.cut;
    {
        std::lock_guard lock(mutex);
        // Only `message` replies are parked; `closeAfter` and `stallAfter` are written even while
        // holding. A parked message is built now, with this request's unique.
        if (holding && response.kind == Response::Kind::message) {
            held.emplace_back(unique, messageFor(unique, response));
            changed.notify_all();
            return;
        }
    }
    // A non-empty shared payload goes out by gather write without being copied into a new buffer.
    if (plain && response.payload && !response.payload->empty()) {
        // Header and shared payload straight from where they are, as one piece of the stream.
        const fuse_out_header header{
            .len = static_cast<std::uint32_t>(sizeof(fuse_out_header) + response.payload->size()),
            .error = response.headerError,
            .unique = unique,
        };
        // `header` is local, and `writePieces` finishes before returning, so the span over it
        // stays valid.
        writePieces({std::as_bytes(std::span(&header, 1)), std::span<const std::byte>(*response.payload)});
        return;
    }
    writeAll(messageFor(unique, response));
    if (response.kind == Response::Kind::closeAfter) {
        // After a cut reply this end is shut down, which also stops the serving threads.
        close();
    }
}

void FUSEPeer::writeAll(std::span<const std::byte> bytes) { writePieces({bytes}); }

void FUSEPeer::writePieces(std::initializer_list<std::span<const std::byte>> pieces)
{
    std::vector<iovec> remaining;
    for (const auto piece : pieces) {
        // Empty pieces are dropped, so an empty message makes no `sendmsg` call.
        if (!piece.empty()) {
            remaining.push_back({const_cast<std::byte*>(piece.data()), piece.size()});
        }
    }
    // Held across every partial send of the message, so no other reply can interleave with it.
    std::lock_guard writing(writeMutex);
    std::size_t first = 0;
    while (first < remaining.size()) {
        msghdr message{};
        message.msg_iov = remaining.data() + first;
        message.msg_iovlen = remaining.size() - first;
        // `MSG_NOSIGNAL`: a vanished other end yields an error instead of SIGPIPE.
        const ssize_t result = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return; // the system's end is gone; nothing to report
        }
        // Drop what went out; a piece sent in part keeps its rest.
        auto sent = static_cast<std::size_t>(result);
        while (sent > 0) {
            iovec& piece = remaining[first];
            // Example: pieces of 16 and 100 bytes with 20 sent. The first piece is used up
            // (`first` becomes 1), and the second advances by 4 and keeps 96 bytes.
            const std::size_t taken = std::min(sent, piece.iov_len);
            piece.iov_base = static_cast<std::byte*>(piece.iov_base) + taken;
            piece.iov_len -= taken;
            sent -= taken;
            if (piece.iov_len == 0) {
                ++first;
            }
        }
    }
}

void FUSEPeer::violation(std::string text)
{
    std::lock_guard lock(mutex);
    faults.push_back(std::move(text));
    // Wakes the waiters, so a wait ends as soon as a fault is recorded.
    changed.notify_all();
}

} // namespace CVTestSupport
