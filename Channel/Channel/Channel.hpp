#pragma once

#include "Channel/Data/DiscontiguousData.hpp"
#include "Channel/Messages/Message.hpp"

#include "Foundation/Concurrency/AsyncFuture.hpp"
#include "Foundation/Concurrency/AsyncTaskQueue.hpp"
#include "Platform/Tasks/AsyncStream.hpp"
#include "Platform/Tasks/Task.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <system_error>
#include <variant>

namespace CVChannel {

// The FUSE connection to the file-system process: writes framed requests, routes every reply
// to the request waiting for it by unique, and delivers unsolicited notifications on a stream.
// Opening and closing run as barriers on the channel's task queue; all traffic in between runs
// concurrently. Shared by reference (hold it in a std::shared_ptr).
//
// Once reading fails (end of stream included) or a message went out only in part, the framing
// cannot be recovered: every request waiting for a reply, and every request sent later, fails
// with that error until the channel is closed.
class Channel {
public:
    class Error : public std::exception {
    public:
        enum class Code { fuse, closed, notConnected, unexpectedState };

        explicit Error(Code code, std::int32_t fuseError = 0) : code(code), fuseError(fuseError) {}
        const char* what() const noexcept override;

        Code code;
        std::int32_t fuseError; // the payload of `fuse`

        friend bool operator==(const Error& a, const Error& b) { return a.code == b.code && a.fuseError == b.fuseError; }
    };

    enum class State { initialized = 0, open = 1, closing = 2, closed = 3 };

    // What an incoming message is, from its header.
    struct NotificationMessage {
        fuse_notify_code type;
    };
    struct ReplyMessage {
        std::uint64_t unique;
        std::int32_t error; // the header's error with its sign reversed
    };
    using MessageType = std::variant<NotificationMessage, ReplyMessage>;

    // Moves whole messages to and from the peer.
    class TransportMedium {
    public:
        // One whole message (header and body), or the failure that ended reading.
        using ReadResult = std::expected<DiscontiguousData, std::error_code>;
        // Called with each message in arrival order, never concurrently with itself.
        using ReadHandler = std::function<void(ReadResult)>;

        // A write that failed after part of its message had gone out (or that came after such a
        // write): the stream has lost its framing.
        class StreamBroken : public std::system_error {
        public:
            explicit StreamBroken(std::error_code code) : std::system_error(code, "stream broken mid-message") {}
        };

        virtual ~TransportMedium() = default;
        virtual void activate(ReadHandler readHandler) = 0;
        // Writes the message as one unbroken piece of the stream; throws std::system_error.
        virtual Concurrency::Task<void> write(DiscontiguousData message) = 0;
        // Stops delivering messages; returns after the read handler's last call.
        virtual Concurrency::Task<void> deactivate() = 0;
    };

    explicit Channel(std::shared_ptr<TransportMedium> transportMedium);
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    Concurrency::Task<void> open();
    Concurrency::Task<void> close();

    // Writes the message; no reply is awaited (a reply that comes anyway is dropped).
    template <Message M>
    Concurrency::Task<void> send(M message)
    {
        return sendData(message.data());
    }

    // Writes the request and waits for its reply, without a time limit (the timeout is accepted
    // for the callers' sake and has no effect) and without reacting to cancellation. A reply
    // with an error fails with the POSIX error it names (ENXIO when it names none).
    Concurrency::Task<Reply> process(Request request, std::chrono::nanoseconds timeout);

    // Sends nothing: interrupting is not supported by this channel.
    Concurrency::Task<void> interrupt(Request message);

    // The notification stream (one reader); it ends when the channel closes. It keeps the newest
    // notifications, within these limits, for a reader that does not keep up (nothing in this
    // system reads them): the peer decides how many it sends, and how large.
    Concurrency::AsyncStream<Notification> notifications() const { return notificationStream; }
    static constexpr std::size_t keptNotifications = 256;
    static constexpr std::size_t keptNotificationBytes = std::size_t{1} << 20; // of their payloads

    // The state, as seen by an ordinary item of the queue.
    Concurrency::Task<State> currentState();

    // Decodes a message header.
    static MessageType messageType(const fuse_out_header& header);

    // The error a reply's reversed error code stands for: a POSIX code of this platform as
    // itself, anything else as ENXIO.
    static std::error_code replyError(std::int32_t error);

private:
    struct Routing;
    using ReplyFuture = CVFoundation::AsyncFuture<DiscontiguousData>;
    using NotificationStream = std::pair<Concurrency::AsyncStream<Notification>, Concurrency::AsyncStream<Notification>::Continuation>;

    Channel(std::shared_ptr<TransportMedium> transportMedium, NotificationStream notifications);

    Concurrency::Task<void> sendData(DiscontiguousData data);
    Concurrency::Task<void> openItem();
    Concurrency::Task<void> beginClosingItem();
    Concurrency::Task<void> finishClosingItem();
    Concurrency::Task<void> sendItem(DiscontiguousData data);
    Concurrency::Task<void> processItem(Request request, ReplyFuture::Promise promise);
    Concurrency::Task<void> interruptItem();
    Concurrency::Task<State> stateItem();
    Concurrency::Task<void> write(DiscontiguousData data);

    CVFoundation::AsyncTaskQueue queue{CVFoundation::AsyncTaskQueue::Mode::concurrent, true};
    State state = State::initialized; // only touched inside items of `queue`
    std::shared_ptr<TransportMedium> transportMedium;
    std::shared_ptr<Routing> routing; // shared with the read handler, which holds it weakly
    Concurrency::AsyncStream<Notification> notificationStream;
};

} // namespace CVChannel
