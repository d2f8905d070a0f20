#pragma once

#include "Channel/Messages/OperationRecords.hpp"
#include "Channel/Messages/WireRecords.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace CVTestSupport {

using CVChannel::fuse_in_header;
using CVChannel::fuse_notify_code;
using CVChannel::fuse_out_header;

using Bytes = std::vector<std::byte>;

template <class T>
Bytes bytesOf(const T& record)
{
    static_assert(std::is_trivially_copyable_v<T>);
    Bytes bytes(sizeof(T));
    std::memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}

Bytes bytesOfText(std::string_view text);

// An AF_UNIX stream socket pair: {the system's end, the peer's end}.
std::pair<int, int> makeSocketPair();

// The file-system process's side of the FUSE wire protocol, in-process, on its end of a socket
// pair. Serving threads take turns at reading: the one whose turn it is reads one whole request,
// checks its header and logs it with its raw bytes, hands the turn on and answers the request with
// the response scripted for its opcode (ENOSYS by default). The turn passes through the kernel: idle
// threads wait for the socket to become readable and only one of them is woken for it, so a request
// that arrives alone costs no wake-up of a second thread, while one that arrives during another's
// handling is read at once by an idle thread. With one thread (the default) requests
// are answered one at a time in their order; with more, a slow handler holds up only its own
// request. Each reply is written whole, never interleaved with another. Tests can hold replies back
// and release them in any order, inject errors, short, oversized and malformed replies, send
// notifications, and stall or die in the middle of a message.
//
// Later file-system behaviour plugs in as handlers per opcode.
class FUSEPeer {
public:
    // One request as it arrived.
    struct ReceivedRequest {
        fuse_in_header header;
        Bytes bytes; // the whole message, header included

        std::span<const std::byte> body() const { return std::span<const std::byte>(bytes).subspan(sizeof(fuse_in_header)); }
        template <class T>
        T bodyRecord(std::size_t offset = 0) const
        {
            T record;
            std::memcpy(&record, body().subspan(offset, sizeof(T)).data(), sizeof(T));
            return record;
        }
    };

    // What the peer does with one request.
    struct Response {
        enum class Kind {
            none,       // no reply at all
            message,    // `bytes` (a whole message, or deliberately not one) as they are
            closeAfter, // `bytes`, then the peer closes its end
            stallAfter, // `bytes`, then nothing more until the test closes the peer
        };

        // A reply with error 0 and this payload; the header is made from the request.
        static Response reply(Bytes payload = {});
        // The same payload shared between responses (large replies without copies per reply).
        static Response reply(std::shared_ptr<const Bytes> payload);
        template <class T>
        static Response record(const T& value)
        {
            return reply(bytesOf(value));
        }
        // A reply header with this error field (a negated errno, or anything else) and no payload.
        static Response error(std::int32_t headerError);
        // Exactly these bytes, whatever they claim to be.
        static Response raw(Bytes bytes);
        static Response none();
        // The first `count` bytes of a proper reply with `payload`, then death or silence.
        static Response closeAfter(std::size_t count, Bytes payload = {});
        static Response stallAfter(std::size_t count, Bytes payload = {});

        Kind kind = Kind::none;
        std::int32_t headerError = 0;
        std::shared_ptr<const Bytes> payload;
        std::optional<Bytes> rawBytes; // replaces the header + payload when set
        std::optional<std::size_t> cut; // only the first `cut` bytes of the message
    };

    using Handler = std::function<Response(const ReceivedRequest&)>;

    struct Options {
        std::size_t threads = 1; // serving threads, so requests answered at once
        bool keepLog = true;     // false: requests() stays empty (a long-running program's memory)
        // How many of the latest uniques are checked for reuse: the rest are forgotten, so that a
        // long-running program's memory stays bounded.
        std::size_t rememberedUniques = std::size_t{1} << 16;
    };

    // Takes ownership of the descriptor and starts serving it.
    explicit FUSEPeer(int socketDescriptor);
    // The same, with `prepare` (installing handlers) run before the first request is read: for a
    // socket whose other end may be sending already.
    FUSEPeer(int socketDescriptor, const std::function<void(FUSEPeer&)>& prepare);
    FUSEPeer(int socketDescriptor, const std::function<void(FUSEPeer&)>& prepare, Options options);
    // Stops serving and closes its end.
    ~FUSEPeer();
    FUSEPeer(const FUSEPeer&) = delete;
    FUSEPeer& operator=(const FUSEPeer&) = delete;

    void setHandler(std::uint32_t opcode, Handler handler);
    void setDefaultHandler(Handler handler);

    // While holding, replies are parked instead of written; the test releases them by unique,
    // in any order. Turning holding off leaves parked replies parked.
    void holdReplies(bool holding);
    // Uniques of the parked replies, in the order they were parked; waits until at least `count`.
    std::vector<std::uint64_t> waitForHeldReplies(std::size_t count);
    void release(std::uint64_t unique);

    // Writes an unsolicited notification (unique 0, the code in the error field).
    void notify(fuse_notify_code code, const Bytes& payload = {});
    // Writes these bytes now.
    void sendRaw(const Bytes& bytes);
    // Closes the peer's end now (both directions).
    void close();
    // Stops receiving only: the system's sends fail (EPIPE) while its reads go on.
    void stopReceiving();

    // The request log, and a wait until it holds at least `count` requests.
    std::vector<ReceivedRequest> requests() const;
    std::vector<ReceivedRequest> waitForRequests(std::size_t count) const;
    // Every header check that failed, in words; empty when the system spoke the protocol.
    std::vector<std::string> violations() const;
    // Whether the serving threads have stopped (the system's end closed, or a framing fault).
    bool waitUntilStopped() const;

    // How long a test waits for an event before it counts as failed.
    static constexpr std::chrono::seconds failureTimeout{30};

private:
    void serve();
    std::optional<ReceivedRequest> readRequest();
    void answer(const ReceivedRequest& request, const Response& response);
    Bytes messageFor(std::uint64_t unique, const Response& response) const;
    void writeAll(std::span<const std::byte> bytes);
    void writePieces(std::initializer_list<std::span<const std::byte>> pieces);
    void violation(std::string text);
    // With `mutex` held: whether the unique was seen before, as far as it is remembered.
    bool reusesUnique(std::uint64_t unique);

    // Stops the serving threads waiting for the reading turn: each one that leaves signals it
    // again, since only one waiting thread is woken per signal.
    void endReading();

    const int socket;
    const bool keepLog;
    const std::size_t rememberedUniques;
    // The reading turn: the socket is watched one-shot, so one waiting thread gets it and reads one
    // whole request before it watches the socket again.
    int turns = -1;
    int readingEnded = -1; // an event descriptor, readable once the requests have ended
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::uint32_t, Handler> handlers;
    Handler defaultHandler;
    std::vector<ReceivedRequest> log;
    // The uniques seen from `forgottenBelow` on, at most about `rememberedUniques` of them.
    std::unordered_set<std::uint64_t> seenUniques;
    std::uint64_t highestUnique = 0;
    std::uint64_t forgottenBelow = 0;
    std::vector<std::string> faults;
    bool holding = false;
    std::vector<std::pair<std::uint64_t, Bytes>> held;
    std::size_t serving = 0; // threads still serving
    bool stopped = false;
    std::mutex writeMutex; // one message at a time on the socket
    std::vector<std::thread> servers;
};

} // namespace CVTestSupport
