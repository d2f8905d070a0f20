/*
 * Checks a Channel whose transport cannot be deactivated: close() reports the EIO, and a request
 * already written still fails with `closed`. The notification stream ends, the state stays
 * `closing`, and any further process() or close() is refused. A second test checks how messageType
 * sorts a header: a nonzero unique gives a reply, and unique 0 gives a notification.
 */
#include "Channel/Channel/Channel.hpp"

#include "Platform/Tasks/TaskHandle.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <system_error>

using namespace std::chrono_literals;
using CVChannel::Channel;
using CVChannel::DiscontiguousData;
using CVChannel::Request;
using Concurrency::blockOn;
using Concurrency::Task;

namespace {

// Takes every message and answers none; its deactivation fails.
class UnclosableTransport final : public Channel::TransportMedium {
public:
    // The read handler is stored but never called, so no reply ever comes back to the channel.
    void activate(ReadHandler readHandler) override { handler = std::move(readHandler); }

    Task<void> write(DiscontiguousData) override
    {
        // The latch lets the test wait until the request has actually been written before it
        // closes the channel.
        written.count_down();
        co_return;
    }

    Task<void> deactivate() override
    {
        // The co_return makes this a coroutine, so the throw happens when the task runs and
        // reaches whoever awaits the deactivation, here close().
        throw std::system_error(EIO, std::generic_category(), "close");
        co_return;
    }

    ReadHandler handler;
    std::latch written{1};
};

// The outcome goes out through the promise because the spawned task has no other way to hand it to
// the test thread.
Task<void> awaitReply(std::shared_ptr<Channel> channel, Request request, std::shared_ptr<std::promise<void>> ended)
{
    try {
        auto processing = channel->process(request, 0ns);
        auto reply = co_await std::move(processing);
        ended->set_value();
    } catch (...) {
        ended->set_exception(std::current_exception());
    }
}

} // namespace

// The transport delivers nothing after a failed deactivation, so waiting requests fail with
// `closed` all the same; the channel stays closing and refuses everything.
TEST(ChannelDeactivation, AFailedDeactivationStillFailsEveryWaitingRequest)
{
    auto transport = std::make_shared<UnclosableTransport>();
    auto channel = std::make_shared<Channel>(transport);
    blockOn(channel->open());
    auto ended = std::make_shared<std::promise<void>>();
    auto waiting = ended->get_future();
    const Request request(CVChannel::FUSE_GETATTR, 1, 0, 0, 0);
    Concurrency::spawn([channel, request, ended] { return awaitReply(channel, request, ended); });
    // Waiting here ensures the request is written, and so waiting for a reply, before close()
    // begins.
    transport->written.wait();

    try {
        blockOn(channel->close());
        FAIL() << "close must report the failed deactivation";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::error_code(EIO, std::generic_category()));
    }
    try {
        waiting.get();
        FAIL() << "the waiting request must not succeed";
    } catch (const Channel::Error& error) {
        EXPECT_EQ(error, Channel::Error(Channel::Error::Code::closed));
    }
    // next() giving nullopt means the notification stream has ended.
    EXPECT_EQ(blockOn(channel->notifications().next()), std::nullopt);
    EXPECT_EQ(blockOn(channel->currentState()), Channel::State::closing);
    try {
        blockOn(channel->process(Request(CVChannel::FUSE_GETATTR, 1, 0, 0, 0), 0ns));
        FAIL() << "a closing channel takes no requests";
    } catch (const Channel::Error& error) {
        EXPECT_EQ(error, Channel::Error(Channel::Error::Code::notConnected));
    }
    try {
        blockOn(channel->close());
        FAIL() << "a closing channel cannot be closed again";
    } catch (const Channel::Error& error) {
        EXPECT_EQ(error, Channel::Error(Channel::Error::Code::unexpectedState));
    }
}

TEST(ChannelMessageType, DecodesRepliesAndNotificationsFromTheHeader)
{
    // With unique 9 the header is a reply, and its error -2 is reported negated as 2.
    const auto reply = Channel::messageType({.len = 16, .error = -2, .unique = 9});
    ASSERT_TRUE(std::holds_alternative<Channel::ReplyMessage>(reply));
    EXPECT_EQ(std::get<Channel::ReplyMessage>(reply).unique, 9u);
    EXPECT_EQ(std::get<Channel::ReplyMessage>(reply).error, 2);
    // With unique 0 the header is a notification, and its error field 4 is read as the
    // notification type.
    const auto notification = Channel::messageType({.len = 16, .error = 4, .unique = 0});
    ASSERT_TRUE(std::holds_alternative<Channel::NotificationMessage>(notification));
    EXPECT_EQ(std::get<Channel::NotificationMessage>(notification).type, 4u);
}
