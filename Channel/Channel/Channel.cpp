/*
 * Implements the FUSE channel on top of a concurrent task queue: open and close run as barrier
 * items, while sends, requests, interrupts and state reads run as ordinary items. A shared Routing
 * object is reached by the transport's read handler through a weak pointer. It matches each reply
 * to the promise filed under its unique and forwards notifications to the stream. Calls go open,
 * then any number of sends and requests, then close, and the state-checking items fail outside
 * that order. A read failure or broken write stores an error that fails every waiting and later
 * request, while close fails waiting requests with closed and ends the stream.
 */
#include "Channel/Channel/Channel.hpp"

#include "Foundation/Concurrency/Protected.hpp"
#include "Platform/Tasks/POSIXFailure.hpp"

#include <cerrno>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

namespace CVChannel {

namespace {

// This platform's errno values run from 1 to 133, with 41 and 58 unassigned.
bool isPOSIXErrorCode(std::int32_t code)
{
    // For example, 2 passes and replyError keeps it, while 0, 41 or 134 fail and replyError turns
    // them into ENXIO.
    return code >= 1 && code <= 133 && code != 41 && code != 58;
}

std::exception_ptr systemError(std::error_code code)
{
    // Promises are resolved with std::unexpected of an exception pointer, so error codes are
    // wrapped as a thrown-type system_error first.
    return std::make_exception_ptr(std::system_error(code));
}

} // namespace

const char* Channel::Error::what() const noexcept
{
    switch (code) {
    case Code::fuse:
        return "the file-system process answered with an error";
    case Code::closed:
        return "the channel to the file-system process closed before its reply came";
    case Code::notConnected:
        return "the channel to the file-system process is not open";
    case Code::unexpectedState:
        return "the channel to the file-system process is not in the state this step needs";
    }
    return "the channel to the file-system process failed";
}

// What the read handler shares with the channel: the table of waiting requests and the
// producing end of the notification stream.
struct Channel::Routing {
    // Kept under one lock, so a request entering its promise cannot interleave with fail draining
    // the map or setting the failure.
    struct Table {
        std::unordered_map<std::uint64_t, ReplyFuture::Promise> promises;
        // Set once reading failed or a message went out in part; fails every request from then.
        std::optional<std::error_code> failure;
    };

    explicit Routing(Concurrency::AsyncStream<Notification>::Continuation notifications)
        : notificationContinuation(std::move(notifications))
    {
    }

    // Throws the channel's failure instead when framing has been lost.
    void enter(std::uint64_t unique, ReplyFuture::Promise promise)
    {
        // Checking the failure and inserting under the same lock means a request either throws now
        // or is in the map when fail drains it. A duplicate unique replaces the earlier entry.
        replyPromises.withLock([&](Table& table) {
            if (table.failure) {
                throw std::system_error(*table.failure);
            }
            table.promises.insert_or_assign(unique, std::move(promise));
        });
    }

    // Used before plain sends, which file no promise, so they also fail once framing is lost.
    void requireIntact()
    {
        replyPromises.withLock([](Table& table) {
            if (table.failure) {
                throw std::system_error(*table.failure);
            }
        });
    }

    // Called when a request's write failed; a reply that arrives later finds no entry and receive
    // drops it.
    void remove(std::uint64_t unique)
    {
        replyPromises.withLock([&](Table& table) { table.promises.erase(unique); });
    }

    // The first failure wins; every waiting request fails with it.
    void fail(std::error_code code)
    {
        replyPromises.withLock([&](Table& table) {
            if (!table.failure) {
                table.failure = code;
            }
            // Every promise gets the stored failure rather than code, so a read error after a
            // broken write still reports the first error.
            for (auto& [unique, promise] : table.promises) {
                promise.resolve(std::unexpected(systemError(*table.failure)));
            }
            table.promises.clear();
        });
    }

    void close()
    {
        // Sets no failure: after closing, new traffic is turned away by the state check with
        // notConnected instead.
        replyPromises.withLock([](Table& table) {
            for (auto& [unique, promise] : table.promises) {
                promise.resolve(std::unexpected(std::make_exception_ptr(Error(Error::Code::closed))));
            }
            table.promises.clear();
        });
        notificationContinuation.finish();
    }

    // The read handler: runs on the transport's read queue, once per message, in order.
    void receive(TransportMedium::ReadResult result)
    {
        // A read failure, end of stream included, leaves no way to frame later messages, so it
        // fails everything now and later.
        if (!result) {
            fail(result.error());
            return;
        }
        const DiscontiguousData& message = *result;
        // A message too short for a header has no unique to route by, so it fails the table with
        // bad_message instead of being skipped.
        if (message.count() < static_cast<std::int64_t>(sizeof(fuse_out_header))) {
            fail(std::make_error_code(std::errc::bad_message));
            return;
        }
        // The header is read at offset 0; the payload is whatever follows and is empty when the
        // message is exactly one header long.
        const MessageType type = message.withUnsafeValue<fuse_out_header>(0, messageType);
        DiscontiguousData payload = message.slice(sizeof(fuse_out_header));
        if (const auto* notification = std::get_if<NotificationMessage>(&type)) {
            notificationContinuation.yield(Notification(notification->type, std::move(payload)));
            return;
        }
        // Not a notification, so the variant holds a ReplyMessage and std::get cannot throw here.
        const auto& reply = std::get<ReplyMessage>(type);
        replyPromises.withLock([&](Table& table) {
            const auto entry = table.promises.find(reply.unique);
            // No waiting promise: a reply to a plain send, to a request whose write failed, or a
            // second reply to one unique. It is dropped.
            if (entry == table.promises.end()) {
                return;
            }
            // The promise is moved out and erased before it is resolved, all under the lock, so a
            // repeated unique finds nothing.
            const ReplyFuture::Promise promise = std::move(entry->second);
            table.promises.erase(entry);
            // The error was already sign-reversed by messageType: a header error of -2 arrives as
            // 2 and fails with code 2, and 0 delivers the payload.
            if (reply.error == 0) {
                promise.resolve(std::move(payload));
            } else {
                // Error replies are common; a shared failure per code can be told without raising it.
                promise.resolve(std::unexpected(Concurrency::posixFailure(replyError(reply.error).value())));
            }
        });
    }

    CVFoundation::Protected<Table> replyPromises;
    Concurrency::AsyncStream<Notification>::Continuation notificationContinuation;
};

Channel::MessageType Channel::messageType(const fuse_out_header& header)
{
    // A unique of 0 marks an unsolicited message, and its error field then carries the
    // notification code.
    if (header.unique == 0) {
        return NotificationMessage{static_cast<fuse_notify_code>(header.error)};
    }
    // The most negative error cannot be reversed; it stays as it is and maps to ENXIO.
    const std::int32_t error = header.error == std::numeric_limits<std::int32_t>::min() ? header.error : -header.error;
    return ReplyMessage{header.unique, error};
}

std::error_code Channel::replyError(std::int32_t error)
{
    // E.g. 13 stays 13, while 58, 0, any negative value and anything above 133 become ENXIO.
    return std::error_code(isPOSIXErrorCode(error) ? error : ENXIO, std::generic_category());
}

// The stream keeps the newest 256 notifications and at most 1 MiB of their payloads, each measured
// by its count.
Channel::Channel(std::shared_ptr<TransportMedium> transportMedium)
    : Channel(std::move(transportMedium),
              Concurrency::AsyncStream<Notification>::make(Concurrency::NewestElements<Notification>{
                  keptNotifications, keptNotificationBytes,
                  [](const Notification& notification) { return static_cast<std::size_t>(notification.count()); }}))
{
}

// The stream's producing end goes to Routing, where the read handler yields into it; the channel
// keeps the reading end for notifications().
Channel::Channel(std::shared_ptr<TransportMedium> transportMedium, NotificationStream notifications)
    : transportMedium(std::move(transportMedium))
    , routing(std::make_shared<Routing>(std::move(notifications.second)))
    , notificationStream(std::move(notifications.first))
{
}

Concurrency::Task<void> Channel::open()
{
    // The true flag makes this a barrier item, so opening waits for earlier items and later items
    // wait for it.
    auto item = queue.sync(true, [this] { return openItem(); });
    co_await std::move(item);
}

Concurrency::Task<void> Channel::openItem()
{
    // Only a fresh channel opens: a second open, or one after close, fails with unexpectedState.
    if (state != State::initialized) {
        throw Error(Error::Code::unexpectedState);
    }
    state = State::open;
    // The handler holds Routing weakly, so messages that arrive after the channel's Routing is
    // gone are ignored.
    transportMedium->activate([weakRouting = std::weak_ptr<Routing>(routing)](TransportMedium::ReadResult result) {
        if (const auto routing = weakRouting.lock()) {
            routing->receive(std::move(result));
        }
    });
    co_return;
}

Concurrency::Task<void> Channel::close()
{
    // Switching to closing as a barrier waits for items already running, and every later send,
    // request or interrupt then fails with notConnected.
    auto beginning = queue.sync(true, [this] { return beginClosingItem(); });
    co_await std::move(beginning);
    // Every waiting request fails with `closed` even when deactivation fails: the transport
    // delivers no reply after it either way, and nobody may wait for ever.
    std::exception_ptr deactivationFailure;
    // Deactivation returns only after the read handler's last call, so no reply can slip in after
    // routing is closed below.
    try {
        auto deactivation = transportMedium->deactivate();
        co_await std::move(deactivation);
    } catch (...) {
        deactivationFailure = std::current_exception();
    }
    routing->close();
    // A failed deactivation is rethrown after routing has closed, and the state stays closing, so
    // neither open nor close can run again.
    if (deactivationFailure) {
        std::rethrow_exception(deactivationFailure);
    }
    auto finishing = queue.sync(true, [this] { return finishClosingItem(); });
    co_await std::move(finishing);
}

Concurrency::Task<void> Channel::beginClosingItem()
{
    if (state != State::open) {
        throw Error(Error::Code::unexpectedState);
    }
    state = State::closing;
    co_return;
}

Concurrency::Task<void> Channel::finishClosingItem()
{
    state = State::closed;
    co_return;
}

Concurrency::Task<void> Channel::sendData(DiscontiguousData data)
{
    // The false flag makes an ordinary item, so sends run concurrently with each other and with
    // requests.
    auto item = queue.sync(false, [this, data = std::move(data)] { return sendItem(data); });
    co_await std::move(item);
}

Concurrency::Task<void> Channel::sendItem(DiscontiguousData data)
{
    if (state != State::open) {
        throw Error(Error::Code::notConnected);
    }
    routing->requireIntact();
    auto writing = write(std::move(data));
    co_await std::move(writing);
}

Concurrency::Task<Reply> Channel::process(Request request, std::chrono::nanoseconds)
{
    // The item only files the promise and writes, so the reply is awaited after the item has
    // ended, and a slow reply holds up neither other items nor a closing barrier.
    auto made = ReplyFuture::makeFuture();
    auto future = std::move(made.first);
    auto item = queue.sync(false, [this, request, promise = std::move(made.second)] { return processItem(request, promise); });
    co_await std::move(item);
    auto waiting = future->value();
    // settled() yields either the payload or the error without raising, so the error is raised
    // only by the step below.
    auto payload = co_await std::move(waiting).settled();
    // An error reply is common (a name that does not exist) and goes on without being raised.
    if (payload.failed()) {
        co_await Concurrency::fail(payload.takeError());
    }
    // The reply carries the request's own unique, the key its promise was filed under.
    co_return Reply(request.unique(), payload.take());
}

Concurrency::Task<void> Channel::processItem(Request request, ReplyFuture::Promise promise)
{
    if (state != State::open) {
        throw Error(Error::Code::notConnected);
    }
    // Entered before the bytes go out, so the reply always finds it.
    routing->enter(request.unique(), std::move(promise));
    try {
        auto writing = write(request.data());
        co_await std::move(writing);
    } catch (...) {
        // A late reply to this unique is dropped.
        routing->remove(request.unique());
        // Rethrown so the caller of process fails with the write's error before it would wait on
        // the removed promise.
        throw;
    }
}

Concurrency::Task<void> Channel::write(DiscontiguousData data)
{
    // Only StreamBroken fails the whole table: any other write failure sent no partial message, so
    // framing holds and other requests go on.
    try {
        auto writing = transportMedium->write(std::move(data));
        co_await std::move(writing);
    } catch (const TransportMedium::StreamBroken& broken) {
        routing->fail(broken.code());
        // Rethrown with the same code as a plain system_error, the same type the waiting requests
        // were failed with.
        throw std::system_error(broken.code());
    }
}

Concurrency::Task<void> Channel::interrupt(Request)
{
    // Goes through the queue so that, like other traffic, it fails with notConnected outside the
    // open state.
    auto item = queue.sync(false, [this] { return interruptItem(); });
    co_await std::move(item);
}

Concurrency::Task<void> Channel::interruptItem()
{
    if (state != State::open) {
        throw Error(Error::Code::notConnected);
    }
    co_return;
}

Concurrency::Task<Channel::State> Channel::currentState()
{
    // As an ordinary item it waits behind a running open or close barrier, so it reports the state
    // that barrier left.
    auto item = queue.sync(false, [this] { return stateItem(); });
    auto current = co_await std::move(item);
    co_return current;
}

Concurrency::Task<Channel::State> Channel::stateItem()
{
    co_return state;
}

} // namespace CVChannel
