#include "Channel/Channel/Channel.hpp"
#include "Channel/Channel/SocketTransportMedium.hpp"

#include "Common/BuildConfig.hpp"
#include "Platform/Log/LogCapture.hpp"
#include "Platform/Tasks/POSIXFailure.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "Platform/Tasks/WorkerPool.hpp"
#include "tests/support/FUSE/FUSEPeer.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <future>
#include <climits>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using CVChannel::Channel;
using CVChannel::DiscontiguousData;
using CVChannel::FileHandle;
using CVChannel::Notification;
using CVChannel::Request;
using CVChannel::SocketTransportMedium;
using CVTestSupport::Bytes;
using CVTestSupport::FUSEPeer;
using Concurrency::blockOn;
using Concurrency::spawn;
using Concurrency::Task;

namespace {

std::string text(const DiscontiguousData& data)
{
    const auto bytes = data.flattened();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string describe(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        const char* name = ::strerrorname_np(error.code().value());
        return std::string("errno:") + (name ? name : std::to_string(error.code().value()));
    } catch (const Channel::Error& error) {
        switch (error.code) {
        case Channel::Error::Code::closed:
            return "channel:closed";
        case Channel::Error::Code::notConnected:
            return "channel:notConnected";
        case Channel::Error::Code::unexpectedState:
            return "channel:unexpectedState";
        case Channel::Error::Code::fuse:
            return "channel:fuse";
        }
    } catch (const std::exception& error) {
        return std::string("other:") + error.what();
    }
    return "?";
}

// How an operation ended, in words: "reply:<payload>", "errno:ENOENT", "channel:closed", "ok".
Task<std::string> outcomeOf(Task<void> operation)
{
    std::exception_ptr failure;
    try {
        co_await std::move(operation);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure ? describe(failure) : "ok";
}

// Keeps the channel alive for as long as the request runs; also checks what every reply must be.
Task<std::string> processOutcome(std::shared_ptr<Channel> channel, Request request)
{
    std::exception_ptr failure;
    std::string result;
    try {
        auto processing = channel->process(request, 0ns);
        auto reply = co_await std::move(processing);
        result = "reply:" + text(reply.data());
        if (reply.unique() != request.unique() || reply.consumedCount() != 0) {
            result += " (wrong unique or read position)";
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure ? describe(failure) : result;
}

std::string outcome(Task<void> operation) { return blockOn(outcomeOf(std::move(operation))); }
std::string outcome(const std::shared_ptr<Channel>& channel, Request request) { return blockOn(processOutcome(channel, std::move(request))); }
using PendingOutcome = std::shared_future<std::string>;

std::string outcome(const PendingOutcome& pending) { return pending.get(); }

Task<void> fulfil(Task<std::string> operation, std::shared_ptr<std::promise<std::string>> promise)
{
    auto result = co_await std::move(operation);
    promise->set_value(std::move(result));
}

// Starts a request in a task of its own; the test thread waits for its outcome.
PendingOutcome startProcess(const std::shared_ptr<Channel>& channel, Request request)
{
    auto promise = std::make_shared<std::promise<std::string>>();
    PendingOutcome pending = promise->get_future().share();
    spawn([channel, request, promise] { return fulfil(processOutcome(channel, request), promise); });
    return pending;
}

Request lookup(std::string_view name)
{
    return Request(CVChannel::FUSE_LOOKUP, 1, 0, 0, 0,
        Request::Part::unmanaged(DiscontiguousData::copying(std::as_bytes(std::span(name.data(), name.size())))));
}

// Replies to every request with its own body, so that each caller can tell its reply.
FUSEPeer::Response echo(const FUSEPeer::ReceivedRequest& request)
{
    const auto body = request.body();
    return FUSEPeer::Response::reply(Bytes(body.begin(), body.end()));
}

class ChannelTest : public testing::Test {
protected:
    void SetUp() override
    {
        const auto [systemEnd, peerEnd] = CVTestSupport::makeSocketPair();
        systemDescriptor = systemEnd;
        peer = std::make_unique<FUSEPeer>(peerEnd);
        peer->setDefaultHandler(echo);
        channel = std::make_shared<Channel>(std::make_shared<SocketTransportMedium>(FileHandle(systemEnd)));
    }

    void TearDown() override
    {
        if (blockOn(channel->currentState()) == Channel::State::open) {
            blockOn(channel->close());
        }
        peer.reset();
    }

    void expectProtocolKept() { EXPECT_EQ(peer->violations(), std::vector<std::string>{}); }

    int systemDescriptor = -1;
    std::unique_ptr<FUSEPeer> peer;
    std::shared_ptr<Channel> channel;
};

} // namespace

TEST_F(ChannelTest, RoutesConcurrentRepliesAnsweredOutOfOrder)
{
    blockOn(channel->open());
    peer->holdReplies(true);
    constexpr std::size_t count = 64;
    std::vector<PendingOutcome> requests;
    for (std::size_t i = 0; i < count; ++i) {
        requests.push_back(startProcess(channel, lookup("name-" + std::to_string(i))));
    }
    auto held = peer->waitForHeldReplies(count);
    ASSERT_EQ(held.size(), count);
    std::shuffle(held.begin(), held.end(), std::mt19937(4));
    for (const std::uint64_t unique : held) {
        peer->release(unique);
    }
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(outcome(requests[i]), "reply:name-" + std::to_string(i));
    }
    expectProtocolKept();
}

// A peer that takes one request at a time: it reads the whole request, then writes the whole echo
// before it reads on.
class SerialEchoPeer {
public:
    explicit SerialEchoPeer(int socket) : socket(socket), serving([this] { serve(); }) {}

    ~SerialEchoPeer()
    {
        ::shutdown(socket, SHUT_RDWR);
        serving.join();
        ::close(socket);
    }

private:
    bool transfer(std::byte* bytes, std::size_t count, bool reading) const
    {
        for (std::size_t done = 0; done < count;) {
            const ssize_t moved = reading ? ::read(socket, bytes + done, count - done)
                                          : ::send(socket, bytes + done, count - done, MSG_NOSIGNAL);
            if (moved <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(moved);
        }
        return true;
    }

    void serve() const
    {
        for (;;) {
            CVChannel::fuse_in_header request{};
            if (!transfer(reinterpret_cast<std::byte*>(&request), sizeof request, true) || request.len < sizeof request) {
                return;
            }
            Bytes reply(sizeof(CVChannel::fuse_out_header) + request.len - sizeof request);
            const CVChannel::fuse_out_header header{.len = static_cast<std::uint32_t>(reply.size()), .error = 0, .unique = request.unique};
            std::memcpy(reply.data(), &header, sizeof header);
            if (!transfer(reply.data() + sizeof header, reply.size() - sizeof header, true) || !transfer(reply.data(), reply.size(), false)) {
                return;
            }
        }
    }

    const int socket;
    std::thread serving;
};

TEST(ChannelLargeMessages, RequestsTooLargeForTheSocketFromEveryPoolThreadAllGetTheirReplies)
{
    const auto [systemEnd, peerEnd] = CVTestSupport::makeSocketPair();
    const SerialEchoPeer peer(peerEnd);
    const auto channel = std::make_shared<Channel>(std::make_shared<SocketTransportMedium>(FileHandle(systemEnd)));
    blockOn(channel->open());
    // Each request and its echo is larger than the socket holds: its sender blocks until the peer
    // reads on, and the peer reads on only once the reply before has been read. There are more
    // of them than the pool has threads, so the reading must not wait for a free one.
    const std::size_t count = Concurrency::detail::workerPool().threadCount() + 2;
    constexpr std::size_t size = 4 << 20;
    std::vector<Request> built;
    for (std::size_t i = 0; i < count; ++i) {
        built.push_back(lookup(std::string(size, static_cast<char>('a' + i % 26))));
    }
    // Started together, so that a thread done with its send finds another one waiting to start.
    std::vector<PendingOutcome> requests;
    for (const auto& request : built) {
        requests.push_back(startProcess(channel, request));
    }
    for (std::size_t i = 0; i < count; ++i) {
        // The limit only ends a failing run, which would otherwise wait for ever.
        ASSERT_EQ(requests[i].wait_for(60s), std::future_status::ready) << "request " << i << " never answered";
        EXPECT_TRUE(outcome(requests[i]) == "reply:" + std::string(size, static_cast<char>('a' + i % 26))) << "request " << i;
    }
    blockOn(channel->close());
}

namespace {

// How many threads of this process are the task pool's.
std::size_t poolThreads()
{
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream name(task.path() / "comm");
        std::string line;
        count += std::getline(name, line) && line == "cv-pool";
    }
    return count;
}

// A peer that reads requests as they come and answers them in batches, once a batch is full or
// nothing more waits; each batch of replies goes out in pieces that cut messages anywhere. Each
// reply echoes its request's body. While serving, it counts the pool's threads after each batch.
class BatchingPeer {
public:
    BatchingPeer(int socket, std::size_t batch) : socket(socket), batch(batch), serving([this] { serve(); }) {}

    ~BatchingPeer()
    {
        ::shutdown(socket, SHUT_RDWR);
        serving.join();
        ::close(socket);
    }

    std::size_t mostPoolThreadsSeen() const { return mostPoolThreads.load(); }

private:
    void serve()
    {
        Bytes input;
        Bytes replies;
        std::size_t unanswered = 0;
        std::array<std::byte, 64 * 1024> chunk;
        for (;;) {
            const ssize_t got = ::read(socket, chunk.data(), chunk.size());
            if (got <= 0) {
                return;
            }
            input.insert(input.end(), chunk.begin(), chunk.begin() + got);
            std::size_t offset = 0;
            CVChannel::fuse_in_header request{};
            while (input.size() - offset >= sizeof request) {
                std::memcpy(&request, input.data() + offset, sizeof request);
                if (request.len < sizeof request) {
                    ADD_FAILURE() << "request length " << request.len;
                    return;
                }
                if (input.size() - offset < request.len) {
                    break;
                }
                const std::size_t body = request.len - sizeof request;
                const CVChannel::fuse_out_header header{.len = static_cast<std::uint32_t>(sizeof(CVChannel::fuse_out_header) + body), .error = 0, .unique = request.unique};
                const auto headerBytes = CVTestSupport::bytesOf(header);
                replies.insert(replies.end(), headerBytes.begin(), headerBytes.end());
                const auto bodyStart = input.begin() + static_cast<std::ptrdiff_t>(offset + sizeof request);
                replies.insert(replies.end(), bodyStart, bodyStart + static_cast<std::ptrdiff_t>(body));
                ++unanswered;
                offset += request.len;
            }
            input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(offset));
            int waiting = 0;
            if (::ioctl(socket, FIONREAD, &waiting) != 0 || (unanswered < batch && (waiting > 0 || unanswered == 0))) {
                continue;
            }
            if (!sendInPieces(replies)) {
                return;
            }
            replies.clear();
            unanswered = 0;
            const std::size_t threads = poolThreads();
            if (threads > mostPoolThreads.load()) {
                mostPoolThreads.store(threads);
            }
        }
    }

    bool sendInPieces(const Bytes& bytes) const
    {
        // Shorter than most replies, and prime: the cuts fall in headers and bodies alike.
        constexpr std::size_t piece = 23;
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t sent = ::send(socket, bytes.data() + done, std::min(piece, bytes.size() - done), MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(sent);
        }
        return true;
    }

    const int socket;
    const std::size_t batch;
    std::atomic<std::size_t> mostPoolThreads{0};
    std::thread serving;
};

// Counts the requests that ended and those that got a reply other than their own.
class Tally {
public:
    void finish(bool ownReply)
    {
        std::lock_guard lock(mutex);
        ++finished;
        wrong += ownReply ? 0 : 1;
        changed.notify_all();
    }

    // The limit only ends a failing run.
    std::pair<int, int> waitFor(int count)
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 300s, [&] { return finished >= count; });
        return {finished, wrong};
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0;
    int wrong = 0;
};

Task<void> requestOwnReply(std::shared_ptr<Channel> channel, std::string name, std::shared_ptr<Tally> tally)
{
    bool own = false;
    try {
        const Request request = lookup(name);
        auto processing = channel->process(request, 0ns);
        const auto reply = co_await std::move(processing);
        own = reply.unique() == request.unique() && text(reply.data()) == name;
    } catch (...) {
        own = false;
    }
    tally->finish(own);
}

} // namespace

// Far more requests in flight at once than the socket holds, against a peer that answers in
// batches: every request gets its own reply, and the pool stays within its bound meanwhile (a
// write waiting for room holds no thread).
TEST(ChannelUnderLoad, TwentyThousandRequestsInFlightAllGetTheirOwnRepliesWithinThePoolsBound)
{
    const auto [systemEnd, peerEnd] = CVTestSupport::makeSocketPair();
    const BatchingPeer peer(peerEnd, 256);
    const auto channel = std::make_shared<Channel>(std::make_shared<SocketTransportMedium>(FileHandle(systemEnd)));
    blockOn(channel->open());
    constexpr int count = 20000;
    const auto tally = std::make_shared<Tally>();
    for (int i = 0; i < count; ++i) {
        spawn([channel, tally, i] { return requestOwnReply(channel, "request-" + std::to_string(i), tally); });
    }
    const auto [finished, wrong] = tally->waitFor(count);
    EXPECT_EQ(finished, count);
    EXPECT_EQ(wrong, 0);
    const std::size_t bound = Concurrency::detail::workerPool().maximumThreadCount();
    EXPECT_LE(peer.mostPoolThreadsSeen(), bound);
    EXPECT_GT(peer.mostPoolThreadsSeen(), 0u) << "the peer never counted";
    EXPECT_LE(poolThreads(), bound);
    blockOn(channel->close());
}

TEST_F(ChannelTest, DeliversNotificationsWithoutDisturbingRequests)
{
    blockOn(channel->open());
    peer->holdReplies(true);
    auto waiting = startProcess(channel, lookup("kept"));
    const auto held = peer->waitForHeldReplies(1);
    peer->notify(1, CVTestSupport::bytesOfText("abc"));
    peer->notify(7);
    // A negative code still comes through as its 32-bit pattern: no code is interpreted here.
    peer->notify(static_cast<CVChannel::fuse_notify_code>(-5));
    auto stream = channel->notifications();
    const auto first = blockOn(stream.next());
    const auto second = blockOn(stream.next());
    const auto third = blockOn(stream.next());
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->type(), 1u);
    EXPECT_EQ(text(first->data()), "abc");
    EXPECT_EQ(first->consumedCount(), 0);
    EXPECT_EQ(second->type(), 7u);
    EXPECT_EQ(second->count(), 0);
    EXPECT_EQ(third->type(), 0xFFFFFFFBu);
    peer->release(held.front());
    EXPECT_EQ(outcome(waiting), "reply:kept");
}

// What a notification stream holds once the channel has closed: the payload texts, in order.
std::vector<std::string> remainingNotifications(Concurrency::AsyncStream<Notification> stream)
{
    std::vector<std::string> texts;
    while (const auto notification = blockOn(stream.next())) {
        texts.push_back(text(notification->data()));
    }
    return texts;
}

// Nothing in the system reads notifications: a peer that keeps sending them must not make the
// channel hold on to all of them.
TEST_F(ChannelTest, KeepsOnlyTheNewestNotificationsForAReaderThatDoesNotKeepUp)
{
    blockOn(channel->open());
    const std::size_t sent = Channel::keptNotifications + 44;
    for (std::size_t i = 0; i < sent; ++i) {
        peer->notify(2, CVTestSupport::bytesOfText(std::to_string(i)));
    }
    // The reply comes behind every notification on the socket.
    EXPECT_EQ(outcome(channel, lookup("behind")), "reply:behind");
    blockOn(channel->close());
    const auto kept = remainingNotifications(channel->notifications());
    ASSERT_EQ(kept.size(), Channel::keptNotifications);
    EXPECT_EQ(kept.front(), "44");
    EXPECT_EQ(kept.back(), std::to_string(sent - 1));
}

TEST_F(ChannelTest, KeepsNotificationsWithinABudgetOfPayloadBytes)
{
    blockOn(channel->open());
    const std::size_t large = Channel::keptNotificationBytes * 2 / 5;
    for (const char label : {'a', 'b', 'c'}) {
        peer->notify(4, Bytes(large, std::byte(label)));
    }
    // Larger than the whole budget: dropped, and the ones kept stay.
    peer->notify(4, Bytes(Channel::keptNotificationBytes + 1, std::byte('d')));
    peer->notify(4, CVTestSupport::bytesOfText("e"));
    EXPECT_EQ(outcome(channel, lookup("behind")), "reply:behind");
    blockOn(channel->close());
    std::string labels;
    for (const auto& payload : remainingNotifications(channel->notifications())) {
        labels += payload.front();
        EXPECT_TRUE(payload.size() == large || payload == "e") << payload.size();
    }
    EXPECT_EQ(labels, "bce");
    expectProtocolKept();
}

struct ErrorCase {
    std::string name;
    FUSEPeer::Response response;
    std::string expected;
};

void PrintTo(const ErrorCase& c, std::ostream* stream) { *stream << c.name; }

class ChannelErrorMapping : public ChannelTest, public testing::WithParamInterface<ErrorCase> {};

TEST_P(ChannelErrorMapping, MapsTheHeaderErrorOfAReply)
{
    blockOn(channel->open());
    peer->setHandler(CVChannel::FUSE_GETATTR, [response = GetParam().response](const FUSEPeer::ReceivedRequest&) { return response; });
    EXPECT_EQ(outcome(channel, Request(CVChannel::FUSE_GETATTR, 1, 0, 0, 0)), GetParam().expected);
    // The channel goes on.
    EXPECT_EQ(outcome(channel, lookup("next")), "reply:next");
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelErrorMapping,
    testing::Values(ErrorCase{"Success", FUSEPeer::Response::reply(CVTestSupport::bytesOfText("payload")), "reply:payload"},
        ErrorCase{"SuccessWithoutPayload", FUSEPeer::Response::reply(), "reply:"},
        ErrorCase{"NegatedErrno", FUSEPeer::Response::error(-ENOENT), "errno:ENOENT"},
        ErrorCase{"LargestErrno", FUSEPeer::Response::error(-EHWPOISON), "errno:EHWPOISON"},
        ErrorCase{"PositiveValue", FUSEPeer::Response::error(5), "errno:ENXIO"},
        ErrorCase{"MostNegativeValue", FUSEPeer::Response::error(INT_MIN), "errno:ENXIO"},
        ErrorCase{"BeyondTheErrnoRange", FUSEPeer::Response::error(-1000), "errno:ENXIO"},
        ErrorCase{"UnassignedErrno", FUSEPeer::Response::error(-41), "errno:ENXIO"},
        // An error reply carries no payload that anyone reads.
        ErrorCase{"ErrorWithPayload",
            [] {
                auto response = FUSEPeer::Response::reply(CVTestSupport::bytesOfText("ignored"));
                response.headerError = -EACCES;
                return response;
            }(),
            "errno:EACCES"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// Error replies are common (a name that does not exist): their failure is told without raising it.
TEST_F(ChannelTest, AnErrorReplyIsAFailureToldWithoutRaisingIt)
{
    blockOn(channel->open());
    peer->setHandler(CVChannel::FUSE_GETXATTR, [](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::error(-ENODATA); });
    auto settle = [](std::shared_ptr<Channel> channel) -> Concurrency::Task<std::exception_ptr> {
        auto processing = channel->process(Request(CVChannel::FUSE_GETXATTR, 1, 0, 0, 0), std::chrono::nanoseconds(0));
        auto outcome = co_await std::move(processing).settled();
        co_return outcome.takeError();
    };
    EXPECT_EQ(Concurrency::posixFailureCode(blockOn(settle(channel))), ENODATA);
}

TEST_F(ChannelTest, DropsRepliesThatNobodyWaitsFor)
{
    blockOn(channel->open());
    peer->holdReplies(true);
    auto waiting = startProcess(channel, lookup("mine"));
    const auto held = peer->waitForHeldReplies(1);
    // A reply to a unique that is not in the table, then one to a request sent without waiting.
    const CVChannel::fuse_out_header stray{.len = 20, .error = 0, .unique = held.front() + 1000};
    Bytes strayMessage = CVTestSupport::bytesOf(stray);
    strayMessage.resize(20);
    peer->sendRaw(strayMessage);
    peer->holdReplies(false);
    blockOn(channel->send(lookup("forget")));
    peer->release(held.front());
    EXPECT_EQ(outcome(waiting), "reply:mine");
    // And a second reply to an answered unique changes nothing.
    const CVChannel::fuse_out_header again{.len = 16, .error = -EIO, .unique = held.front()};
    peer->sendRaw(CVTestSupport::bytesOf(again));
    EXPECT_EQ(outcome(channel, lookup("after")), "reply:after");
    expectProtocolKept();
}

TEST_F(ChannelTest, RefusesWhatItsStateDoesNotAllow)
{
    EXPECT_EQ(outcome(channel, lookup("early")), "channel:notConnected");
    EXPECT_EQ(outcome(channel->send(lookup("early"))), "channel:notConnected");
    EXPECT_EQ(outcome(channel->interrupt(lookup("early"))), "channel:notConnected");
    EXPECT_EQ(outcome(channel->close()), "channel:unexpectedState");
    EXPECT_EQ(blockOn(channel->currentState()), Channel::State::initialized);

    EXPECT_EQ(outcome(channel->open()), "ok");
    EXPECT_EQ(outcome(channel->open()), "channel:unexpectedState");
    EXPECT_EQ(outcome(channel->interrupt(lookup("interrupt"))), "ok");
    EXPECT_EQ(blockOn(channel->currentState()), Channel::State::open);

    EXPECT_EQ(outcome(channel->close()), "ok");
    EXPECT_EQ(blockOn(channel->currentState()), Channel::State::closed);
    EXPECT_EQ(outcome(channel->close()), "channel:unexpectedState");
    EXPECT_EQ(outcome(channel->open()), "channel:unexpectedState");
    EXPECT_EQ(outcome(channel, lookup("late")), "channel:notConnected");
    EXPECT_EQ(outcome(channel->send(lookup("late"))), "channel:notConnected");
    // Nothing of the refused calls (nor the interrupt) reached the peer.
    EXPECT_TRUE(peer->waitUntilStopped());
    EXPECT_TRUE(peer->requests().empty());
    expectProtocolKept();
}

TEST_F(ChannelTest, CloseFailsWaitingRequestsEndsNotificationsAndClosesTheSocket)
{
    os::LogCapture log;
    blockOn(channel->open());
    peer->holdReplies(true);
    auto first = startProcess(channel, lookup("one"));
    auto second = startProcess(channel, lookup("two"));
    peer->waitForHeldReplies(2);
    EXPECT_EQ(outcome(channel->close()), "ok");
    EXPECT_EQ(outcome(first), "channel:closed");
    EXPECT_EQ(outcome(second), "channel:closed");
    EXPECT_EQ(blockOn(channel->notifications().next()), std::nullopt);
    EXPECT_EQ(blockOn(channel->currentState()), Channel::State::closed);
    EXPECT_EQ(::fcntl(systemDescriptor, F_GETFD), -1) << "the transport closed its socket";
    const auto records = log.records();
    EXPECT_EQ(std::count(records.begin(), records.end(),
                  os::LogRecord{os::LogLevel::info, std::string(CVCommon::productIdentifier), "channel", "socket closed"}),
        1);
    expectProtocolKept();
}

TEST_F(ChannelTest, SendReturnsOnceWrittenWithoutAwaitingAReply)
{
    blockOn(channel->open());
    peer->setHandler(CVChannel::FUSE_FORGET, [](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::none(); });
    const Request forget(CVChannel::FUSE_FORGET, 9, 0, 0, 0, Request::Part::managed<std::uint64_t>([](std::uint64_t& n) { n = 3; }));
    EXPECT_EQ(outcome(channel->send(forget)), "ok");
    const auto requests = peer->waitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header.opcode, CVChannel::FUSE_FORGET);
    EXPECT_EQ(requests[0].bodyRecord<std::uint64_t>(), 3u);
    EXPECT_EQ(requests[0].bytes, Bytes(forget.data().flattened()));
    expectProtocolKept();
}

// The peer ends the stream: whoever waits, and whoever comes later, fails with EBADMSG; reading
// stops; closing still works.
TEST_F(ChannelTest, APeerThatDiesFailsWaitingAndLaterRequests)
{
    blockOn(channel->open());
    peer->holdReplies(true);
    auto first = startProcess(channel, lookup("one"));
    auto second = startProcess(channel, lookup("two"));
    peer->waitForHeldReplies(2);
    peer->close();
    EXPECT_EQ(outcome(first), "errno:EBADMSG");
    EXPECT_EQ(outcome(second), "errno:EBADMSG");
    EXPECT_EQ(outcome(channel, lookup("later")), "errno:EBADMSG");
    EXPECT_EQ(outcome(channel->send(lookup("later"))), "errno:EBADMSG");
    EXPECT_EQ(outcome(channel->close()), "ok");
    EXPECT_EQ(peer->requests().size(), 2u) << "nothing was written after the failure";
}

// A reply that breaks off mid-message: the framing is gone, so nothing after it may be routed.
TEST_F(ChannelTest, APeerThatStallsMidReplyAndThenDiesFailsEveryRequest)
{
    blockOn(channel->open());
    peer->holdReplies(true);
    auto other = startProcess(channel, lookup("other"));
    peer->waitForHeldReplies(1);
    peer->setHandler(CVChannel::FUSE_GETATTR, [](const FUSEPeer::ReceivedRequest&) {
        return FUSEPeer::Response::stallAfter(20, CVTestSupport::bytesOfText("12345678"));
    });
    peer->holdReplies(false);
    auto stalled = startProcess(channel, Request(CVChannel::FUSE_GETATTR, 1, 0, 0, 0));
    peer->waitForRequests(2);
    peer->close();
    EXPECT_EQ(outcome(stalled), "errno:EBADMSG");
    EXPECT_EQ(outcome(other), "errno:EBADMSG");
    EXPECT_EQ(outcome(channel->close()), "ok");
}

TEST_F(ChannelTest, AnOversizedLengthEndsReadingInsteadOfAllocatingIt)
{
    blockOn(channel->open());
    peer->setHandler(CVChannel::FUSE_READ, [](const FUSEPeer::ReceivedRequest& request) {
        const CVChannel::fuse_out_header header{.len = 0xFFFFFFF0u, .error = 0, .unique = request.header.unique};
        return FUSEPeer::Response::raw(CVTestSupport::bytesOf(header));
    });
    EXPECT_EQ(outcome(channel, Request(CVChannel::FUSE_READ, 1, 0, 0, 0)), "errno:EMSGSIZE");
    EXPECT_EQ(outcome(channel, lookup("later")), "errno:EMSGSIZE");
}

namespace {

// A region whose bytes cannot be read: sending it fails (EFAULT). Behind a region far larger
// than what the kernel copies in one piece, the send fails after part of the message went out,
// which is a send that breaks off in the middle of a message.
class UnreadableRegion final : public DiscontiguousData::Region {
public:
    UnreadableRegion()
        : page(::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))
    {
        if (page == MAP_FAILED) {
            throw std::system_error(errno, std::generic_category(), "mmap");
        }
    }
    ~UnreadableRegion() override { ::munmap(page, size); }

    std::span<const std::byte> bytes() const override { return {static_cast<const std::byte*>(page), size}; }

    static constexpr std::size_t size = 4096;

private:
    void* page;
};

} // namespace

TEST_F(ChannelTest, ASendThatBreaksOffMidMessageFailsTheChannel)
{
    blockOn(channel->open());
    peer->holdReplies(true);
    auto waiting = startProcess(channel, lookup("waiting"));
    peer->waitForHeldReplies(1);
    constexpr std::size_t readableBytes = 1 << 20;
    const Request broken(CVChannel::FUSE_WRITE, 1, 0, 0, 0,
        Request::Part::unmanaged(DiscontiguousData::copying(Bytes(readableBytes, std::byte{0x11}))),
        Request::Part::unmanaged(DiscontiguousData{std::make_shared<const UnreadableRegion>()}));
    EXPECT_EQ(outcome(channel, broken), "errno:EFAULT");
    EXPECT_EQ(outcome(waiting), "errno:EFAULT");
    EXPECT_EQ(outcome(channel, lookup("later")), "errno:EFAULT");
    EXPECT_EQ(outcome(channel->send(lookup("later"))), "errno:EFAULT");
    EXPECT_EQ(outcome(channel->close()), "ok");
    // The peer got the broken request's header and part of its body, and then nothing at all: no
    // later message was written behind it (its bytes would have been read as the missing body).
    EXPECT_TRUE(peer->waitUntilStopped());
    const auto violations = peer->violations();
    ASSERT_EQ(violations.size(), 1u);
    const std::string expectedStart = "request of opcode 16 cut short: ";
    const std::string expectedEnd = " of " + std::to_string(readableBytes + UnreadableRegion::size) + " body bytes";
    ASSERT_TRUE(violations[0].starts_with(expectedStart) && violations[0].ends_with(expectedEnd)) << violations[0];
    const auto received = std::stoul(violations[0].substr(expectedStart.size()));
    EXPECT_GT(received, 0u) << "the send broke off after part of the message";
    EXPECT_LE(received, readableBytes);
}

TEST_F(ChannelTest, APeerThatStoppedReceivingIsAnEPIPEOfTheRequestNotASignal)
{
    blockOn(channel->open());
    EXPECT_EQ(outcome(channel, lookup("before")), "reply:before");
    peer->stopReceiving();
    EXPECT_TRUE(peer->waitUntilStopped());
    EXPECT_EQ(outcome(channel, lookup("after")), "errno:EPIPE");
    // Nothing of that message went out, so the channel itself is intact.
    EXPECT_EQ(outcome(channel->send(lookup("after"))), "errno:EPIPE");
    peer->notify(3);
    const auto notification = blockOn(channel->notifications().next());
    ASSERT_TRUE(notification);
    EXPECT_EQ(notification->type(), 3u);
}
