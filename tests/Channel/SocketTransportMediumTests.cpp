#include "Channel/Channel/SocketTransportMedium.hpp"

#include "Common/BuildConfig.hpp"
#include "Platform/Log/LogCapture.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "Platform/Tasks/WorkerPool.hpp"
#include "tests/support/FUSE/FUSEPeer.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using CVChannel::Channel;
using CVChannel::DiscontiguousData;
using CVChannel::FileHandle;
using CVChannel::SocketTransportMedium;
using CVTestSupport::Bytes;
using Concurrency::blockOn;

namespace {

// Whatever the read handler received, in order (region sizes, first byte of each message, or
// the error); the test thread waits on it.
class Received {
public:
    void add(Channel::TransportMedium::ReadResult result)
    {
        std::lock_guard lock(mutex);
        results.push_back(std::move(result));
        changed.notify_all();
    }

    std::size_t waitForCount(std::size_t count)
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return results.size() >= count; });
        return results.size();
    }

    std::vector<Channel::TransportMedium::ReadResult> snapshot()
    {
        std::lock_guard lock(mutex);
        return results;
    }

    void clear()
    {
        std::lock_guard lock(mutex);
        results.clear();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Channel::TransportMedium::ReadResult> results;
};

std::vector<std::int64_t> regionSizes(const DiscontiguousData& data)
{
    std::vector<std::int64_t> sizes;
    for (const auto& region : data.regions()) {
        sizes.push_back(region->count());
    }
    return sizes;
}

Bytes replyBytes(std::uint32_t len, std::uint64_t unique, std::size_t bodyBytes, std::uint8_t fill)
{
    const CVChannel::fuse_out_header header{.len = len, .error = 0, .unique = unique};
    // Sized once: growing the header's bytes makes GCC 12 see a copy past their end.
    Bytes bytes(sizeof header + bodyBytes, std::byte{fill});
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

class SocketTransportMediumTest : public testing::Test {
protected:
    void SetUp() override
    {
        const auto [systemEnd, peerEnd] = CVTestSupport::makeSocketPair();
        systemDescriptor = systemEnd;
        peer = peerEnd;
        transport = std::make_shared<SocketTransportMedium>(FileHandle(systemEnd));
    }

    void TearDown() override
    {
        if (!deactivated) {
            blockOn(transport->deactivate());
        }
        ::close(peer);
    }

    void activate()
    {
        transport->activate([received = received](Channel::TransportMedium::ReadResult result) { received->add(std::move(result)); });
    }

    void deactivate()
    {
        blockOn(transport->deactivate());
        deactivated = true;
    }

    void sendFromPeer(const Bytes& bytes)
    {
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    Bytes readAtPeer(std::size_t count)
    {
        Bytes bytes(count);
        std::size_t done = 0;
        while (done < count) {
            const ssize_t result = ::read(peer, bytes.data() + done, count - done);
            if (result <= 0) {
                ADD_FAILURE() << "peer read ended after " << done << " bytes";
                break;
            }
            done += static_cast<std::size_t>(result);
        }
        return bytes;
    }

    int systemDescriptor = -1;
    int peer = -1;
    std::shared_ptr<Received> received = std::make_shared<Received>();
    std::shared_ptr<SocketTransportMedium> transport;
    bool deactivated = false;
};

} // namespace

TEST_F(SocketTransportMediumTest, DeliversOneWholeMessagePerEvent)
{
    activate();
    // One reply in three pieces.
    const Bytes pieces = replyBytes(116, 1, 100, 0xA1);
    sendFromPeer(Bytes(pieces.begin(), pieces.begin() + 10));
    sendFromPeer(Bytes(pieces.begin() + 10, pieces.begin() + 60));
    sendFromPeer(Bytes(pieces.begin() + 60, pieces.end()));
    // Two replies in one piece, a header-only one, and one whose length is below a header's.
    Bytes together = replyBytes(20, 2, 4, 0xB2);
    const Bytes secondOfTwo = replyBytes(18, 3, 2, 0xC3);
    together.insert(together.end(), secondOfTwo.begin(), secondOfTwo.end());
    sendFromPeer(together);
    sendFromPeer(replyBytes(16, 4, 0, 0));
    sendFromPeer(replyBytes(8, 5, 0, 0));
    sendFromPeer(replyBytes(16, 6, 0, 0));
    ASSERT_EQ(received->waitForCount(6), 6u);
    deactivate();
    const auto results = received->snapshot();
    ASSERT_EQ(results.size(), 6u);
    for (const auto& result : results) {
        ASSERT_TRUE(result.has_value()) << result.error().message();
    }
    EXPECT_EQ(regionSizes(*results[0]), (std::vector<std::int64_t>{116}));
    EXPECT_EQ(results[0]->slice(16).flattened(), Bytes(100, std::byte{0xA1}));
    EXPECT_EQ(regionSizes(*results[1]), (std::vector<std::int64_t>{20}));
    EXPECT_EQ(regionSizes(*results[2]), (std::vector<std::int64_t>{18}));
    EXPECT_EQ(results[2]->slice(16).flattened(), Bytes(2, std::byte{0xC3}));
    EXPECT_EQ(regionSizes(*results[3]), (std::vector<std::int64_t>{16}));
    EXPECT_EQ(regionSizes(*results[4]), (std::vector<std::int64_t>{16})) << "len 8: the header alone";
    EXPECT_EQ(results[5]->withUnsafeValue<CVChannel::fuse_out_header>(0, [](auto header) { return header.unique; }), 6u);
}

// Small and large replies back to back, sent at once: sizes on both sides of what one receive
// takes, so that a reply starts, ends or lies wholly inside the bytes received with another.
TEST_F(SocketTransportMediumTest, RepliesOfEverySizeSentTogetherArriveWholeAndInOrder)
{
    activate();
    const std::vector<std::size_t> bodies{8, (64 << 10) - 16, (64 << 10) - 15, 0, 300 << 10, 24, (1 << 20) + 3, 40};
    Bytes stream;
    for (std::size_t index = 0; index < bodies.size(); ++index) {
        const Bytes reply = replyBytes(static_cast<std::uint32_t>(16 + bodies[index]), index + 1, bodies[index],
            static_cast<std::uint8_t>(0x40 + index));
        stream.insert(stream.end(), reply.begin(), reply.end());
    }
    sendFromPeer(stream);
    ASSERT_EQ(received->waitForCount(bodies.size()), bodies.size());
    const auto results = received->snapshot();
    for (std::size_t index = 0; index < bodies.size(); ++index) {
        ASSERT_TRUE(results[index].has_value()) << results[index].error().message();
        EXPECT_EQ(results[index]->withUnsafeValue<CVChannel::fuse_out_header>(0, [](auto header) { return header.unique; }), index + 1);
        EXPECT_EQ(results[index]->slice(16).flattened(), Bytes(bodies[index], std::byte{static_cast<std::uint8_t>(0x40 + index)}))
            << "reply " << index + 1;
    }
}

struct BreakCase {
    std::string name;
    std::size_t bytesBeforeDeath;
};

void PrintTo(const BreakCase& c, std::ostream* stream) { *stream << c.name; }

class SocketTransportMediumBreak : public SocketTransportMediumTest, public testing::WithParamInterface<BreakCase> {};

TEST_P(SocketTransportMediumBreak, EndOfStreamIsEBADMSGOnceAndReadingStops)
{
    activate();
    const Bytes reply = replyBytes(40, 1, 24, 0x11);
    sendFromPeer(Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(GetParam().bytesBeforeDeath)));
    ::shutdown(peer, SHUT_WR);
    ASSERT_EQ(received->waitForCount(1), 1u);
    // An ended stream stays readable; a transport that kept reading would have called again by
    // the time its cancellation runs.
    deactivate();
    const auto results = received->snapshot();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].has_value());
    EXPECT_EQ(results[0].error(), std::make_error_code(std::errc::bad_message));
}

INSTANTIATE_TEST_SUITE_P(Table, SocketTransportMediumBreak,
    testing::Values(BreakCase{"AtAMessageBoundary", 0}, BreakCase{"MidHeader", 7}, BreakCase{"MidBody", 30}),
    [](const testing::TestParamInfo<BreakCase>& info) { return info.param.name; });

TEST_F(SocketTransportMediumTest, WritesEveryRegionInOrderAsOnePiece)
{
    activate();
    DiscontiguousData message = DiscontiguousData::copying(CVTestSupport::bytesOfText("head-"));
    message.append(DiscontiguousData::copying(CVTestSupport::bytesOfText("middle-")));
    message.append(DiscontiguousData::copying(CVTestSupport::bytesOfText("tail")));
    blockOn(transport->write(message));
    EXPECT_EQ(readAtPeer(16), CVTestSupport::bytesOfText("head-middle-tail"));
}

// More regions than one send takes, and more bytes than the socket holds: sends stop inside
// regions and between them, and each goes on, once there is room, exactly where the last one
// stopped.
TEST_F(SocketTransportMediumTest, WritesManyLargeRegionsInOrderAcrossPartialSends)
{
    activate();
    constexpr std::size_t regions = 1500;
    DiscontiguousData message;
    Bytes expected;
    for (std::size_t index = 0; index < regions; ++index) {
        Bytes region(1 + (index * 4099) % 6007);
        for (std::size_t offset = 0; offset < region.size(); ++offset) {
            region[offset] = static_cast<std::byte>(index * 31 + offset);
        }
        expected.insert(expected.end(), region.begin(), region.end());
        message.append(DiscontiguousData::copying(region));
    }
    ASSERT_EQ(message.regions().size(), regions);
    auto writing = Concurrency::spawn([transport = transport, message] { return transport->write(message); });
    EXPECT_EQ(readAtPeer(expected.size()), expected);
    blockOn(writing.value());
}

TEST_F(SocketTransportMediumTest, DeactivateClosesTheSocketAndLogsOnceAfterTheLastEvent)
{
    os::LogCapture log;
    activate();
    sendFromPeer(replyBytes(16, 1, 0, 0));
    ASSERT_EQ(received->waitForCount(1), 1u);
    deactivate();
    EXPECT_EQ(::fcntl(systemDescriptor, F_GETFD), -1);
    // Bytes that arrive now reach nobody.
    const Bytes late = replyBytes(16, 2, 0, 0);
    EXPECT_EQ(::send(peer, late.data(), late.size(), MSG_NOSIGNAL), -1) << "the system's end is closed";
    EXPECT_EQ(received->snapshot().size(), 1u);
    const auto records = log.records();
    EXPECT_EQ(std::count(records.begin(), records.end(),
                  os::LogRecord{os::LogLevel::info, std::string(CVCommon::productIdentifier), "channel", "socket closed"}),
        1);
}

TEST_F(SocketTransportMediumTest, LargeBodiesReuseTheirBuffers)
{
    activate();
    constexpr std::size_t body = 1 << 20;
    // Header and body arrive in one buffer, and the body handed on is a slice of it.
    const auto bodyOfFirstMessage = [&] {
        const auto results = received->snapshot();
        EXPECT_EQ(regionSizes(*results.at(0)), (std::vector<std::int64_t>{16 + body}));
        EXPECT_EQ(regionSizes(results.at(0)->slice(16)), (std::vector<std::int64_t>{body}));
        return results.at(0)->regions().at(0)->bytes().data();
    };
    sendFromPeer(replyBytes(16 + body, 1, body, 0x5A));
    ASSERT_EQ(received->waitForCount(1), 1u);
    const std::byte* first = bodyOfFirstMessage();
    // Once the first message is gone, the next one's body lands in the same buffer.
    received->clear();
    sendFromPeer(replyBytes(16 + body, 2, body, 0x5B));
    ASSERT_EQ(received->waitForCount(1), 1u);
    EXPECT_EQ(bodyOfFirstMessage(), first);
    EXPECT_EQ(received->snapshot().at(0)->slice(16).flattened(), Bytes(body, std::byte{0x5B}));
}

// What a large reply resumes (the reader it answers, with its data to copy on) leaves the
// receiving thread free: the replies behind it are received meanwhile. The resumed job here waits
// for the next reply, which comes only once it runs.
TEST_F(SocketTransportMediumTest, WhatALargeReplyResumesDoesNotHoldUpTheRepliesBehindIt)
{
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool resumed = false;
    };
    auto gate = std::make_shared<Gate>();
    auto sawNext = std::make_shared<std::promise<bool>>();
    auto nextArrived = sawNext->get_future();
    auto handled = std::make_shared<int>(0); // the handler runs one event at a time
    transport->activate([received = received, gate, sawNext, handled](Channel::TransportMedium::ReadResult result) {
        received->add(std::move(result));
        if (++*handled != 1) {
            return;
        }
        // As the channel resumes a reply's waiter: a job posted by the read handler.
        Concurrency::detail::workerPool().post([received, gate, sawNext] {
            {
                std::lock_guard lock(gate->mutex);
                gate->resumed = true;
            }
            gate->changed.notify_all();
            // The time limit only ends a failing test.
            sawNext->set_value(received->waitForCount(2) == 2);
        });
    });
    constexpr std::size_t body = 1 << 20;
    sendFromPeer(replyBytes(16 + body, 1, body, 0x61));
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->resumed; }));
    }
    sendFromPeer(replyBytes(24, 2, 8, 0x62));
    EXPECT_TRUE(nextArrived.get());
    const auto results = received->snapshot();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1]->slice(16).flattened(), Bytes(8, std::byte{0x62}));
}

// Every thread of the task pool runs a job at the same time: none is held elsewhere.
bool everyPoolThreadIsFree()
{
    auto& pool = Concurrency::detail::workerPool();
    const unsigned count = pool.threadCount();
    auto meeting = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto arrived = std::make_shared<unsigned>(0);
    std::vector<std::future<bool>> met;
    for (unsigned i = 0; i < count; ++i) {
        auto outcome = std::make_shared<std::promise<bool>>();
        met.push_back(outcome->get_future());
        pool.post([meeting, arrived, count, outcome] {
            std::unique_lock lock(meeting->first);
            ++*arrived;
            meeting->second.notify_all();
            // The time limit only ends a failing test.
            outcome->set_value(meeting->second.wait_for(lock, std::chrono::seconds(10), [&] { return *arrived == count; }));
        });
    }
    bool all = true;
    for (auto& outcome : met) {
        all = outcome.get() && all;
    }
    return all;
}

TEST_F(SocketTransportMediumTest, AMessageArrivingInPiecesHoldsNoThreadUntilItIsWhole)
{
    activate();
    const Bytes reply = replyBytes(40, 1, 24, 0x33);
    // Mid-header, mid-body, then the rest.
    const std::array<std::size_t, 4> cuts{0, 7, 20, reply.size()};
    for (std::size_t piece = 0; piece + 1 < cuts.size(); ++piece) {
        sendFromPeer(Bytes(reply.begin() + static_cast<std::ptrdiff_t>(cuts[piece]), reply.begin() + static_cast<std::ptrdiff_t>(cuts[piece + 1])));
        if (piece + 2 == cuts.size()) {
            break;
        }
        // Once the piece is taken in, no thread waits for the rest.
        int waiting = 1;
        while (waiting > 0) {
            ASSERT_EQ(::ioctl(systemDescriptor, FIONREAD, &waiting), 0);
            std::this_thread::yield();
        }
        EXPECT_TRUE(everyPoolThreadIsFree());
        EXPECT_EQ(received->snapshot().size(), 0u);
    }
    ASSERT_EQ(received->waitForCount(1), 1u);
    const auto results = received->snapshot();
    ASSERT_TRUE(results[0].has_value()) << results[0].error().message();
    EXPECT_EQ(regionSizes(*results[0]), (std::vector<std::int64_t>{40}));
    EXPECT_EQ(results[0]->slice(16).flattened(), Bytes(24, std::byte{0x33}));
}

// Writes issued one after another while the socket is full: none holds a thread while it waits
// for room, and they go out in the order issued, each message whole.
TEST_F(SocketTransportMediumTest, WritesWaitingForRoomHoldNoThreadAndKeepTheirOrder)
{
    activate();
    // Far more than the socket holds, so the first write waits for the peer to read.
    constexpr std::size_t first = 2 << 20;
    constexpr std::size_t later = 40;
    std::vector<Bytes> messages{Bytes(first, std::byte{0})};
    for (std::size_t index = 1; index <= later; ++index) {
        messages.emplace_back(1 + (index * 7919) % 100000, static_cast<std::byte>(index));
    }
    std::vector<Concurrency::TaskHandle<void>> writes;
    for (const Bytes& message : messages) {
        writes.push_back(Concurrency::spawn([transport = transport, message] { return transport->write(DiscontiguousData::copying(message)); }));
        // Once nothing runs, this write has been issued and waits (or went out): the next one comes after it.
        Concurrency::waitForIdle();
    }
    EXPECT_TRUE(everyPoolThreadIsFree());
    for (const Bytes& message : messages) {
        EXPECT_EQ(readAtPeer(message.size()), message);
    }
    for (auto& write : writes) {
        blockOn(write.value());
    }
}

namespace {

struct PeerGoneCase {
    const char* name;
    bool whileTheWriteWaits; // the peer goes once the write waits for room, leaving bytes unread
};

void PrintTo(const PeerGoneCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class SocketTransportMediumPeerGone : public SocketTransportMediumTest, public testing::WithParamInterface<PeerGoneCase> {};

// The error of a write, or 0 when it went out.
int writeError(const Concurrency::TaskHandle<void>& write)
{
    try {
        blockOn(write.value());
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

} // namespace

// A write to a socket whose peer has gone fails with EPIPE, and so does every write waiting
// behind it, however the peer went. Nothing reads the socket here, so the reset a peer leaving
// bytes unread causes can only reach the writes.
TEST_P(SocketTransportMediumPeerGone, WritesFailWithEPIPE)
{
    const Bytes large(2 << 20, std::byte{1});
    const Bytes small(100, std::byte{2});
    if (!GetParam().whileTheWriteWaits) {
        ::close(std::exchange(peer, -1));
    }
    auto first = Concurrency::spawn([transport = transport, large] { return transport->write(DiscontiguousData::copying(large)); });
    // Once the first write has filled the socket, the second comes behind it.
    pollfd room{.fd = systemDescriptor, .events = POLLOUT, .revents = 0};
    while (GetParam().whileTheWriteWaits && ::poll(&room, 1, 0) != 0) {
        std::this_thread::yield();
    }
    auto second = Concurrency::spawn([transport = transport, small] { return transport->write(DiscontiguousData::copying(small)); });
    if (GetParam().whileTheWriteWaits) {
        ::close(std::exchange(peer, -1));
    }
    EXPECT_EQ(writeError(first), EPIPE);
    EXPECT_EQ(writeError(second), EPIPE);
}

INSTANTIATE_TEST_SUITE_P(Table, SocketTransportMediumPeerGone,
    testing::Values(PeerGoneCase{"BeforeTheWrite", false}, PeerGoneCase{"WhileTheWriteWaitsForRoom", true}),
    [](const testing::TestParamInfo<PeerGoneCase>& info) { return info.param.name; });
