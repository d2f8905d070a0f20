/*
 * Tests how `Reply` and `Notification` payloads are read in pieces. `consumePart` reads from the
 * current position and moves `consumedCount` forward only when both the read and its body succeed.
 * `consume` on an rvalue message reads everything that is left. The `payload` helper numbers bytes
 * 0, 1, 2, ... across several regions, so each expected value shows which bytes a read crossed.
 */
#include "Channel/Messages/Message.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <vector>

using CVChannel::ConsumableError;
using CVChannel::DiscontiguousData;
using CVChannel::Notification;
using CVChannel::Reply;

namespace {

// Payload bytes 0, 1, 2, ... split into regions of the given sizes.
DiscontiguousData payload(std::initializer_list<std::size_t> regionSizes)
{
    DiscontiguousData data;
    // `next` is shared by every region's initializer, so numbering continues across them: sizes
    // {3, 3, 4} give regions [0..2], [3..5] and [6..9].
    int next = 0;
    for (const std::size_t size : regionSizes) {
        data.append(static_cast<std::int64_t>(size), false, [&](std::span<std::byte> bytes) {
            for (std::byte& byte : bytes) {
                byte = static_cast<std::byte>(next++);
            }
        });
    }
    return data;
}

struct Record16 {
    std::uint64_t first;
    std::uint64_t second;
};
struct Record32 {
    std::uint64_t words[4];
};

} // namespace

TEST(Consumable, ARecordLeavesTheRestAndTooShortAPayloadFailsWithoutMoving)
{
    Reply reply(7, payload({24}));
    EXPECT_EQ(reply.consumedCount(), 0);
    EXPECT_EQ(reply.count(), 24);
    const Record16 record = reply.consumePart<Record16>();
    // Bytes 00 to 07 go into `first`, and the expectation reads them low byte first; 24 - 16
    // leaves 8 bytes.
    EXPECT_EQ(record.first, 0x0706050403020100u);
    EXPECT_EQ(reply.unconsumedCount(), 8);

    Reply shortReply(8, payload({24}));
    try {
        (void)shortReply.consumePart<Record32>();
        FAIL() << "a 32-byte record cannot come out of 24 bytes";
    } catch (const ConsumableError& error) {
        EXPECT_EQ(error, ConsumableError(ConsumableError::insufficientData));
    }
    // A failed read leaves the position where it was.
    EXPECT_EQ(shortReply.consumedCount(), 0);
}

TEST(Consumable, PartsAcrossRegionsAreContiguousAndInOrder)
{
    Reply reply(1, payload({3, 3, 4}));
    std::vector<int> seen;
    const auto collect = [&](std::span<const std::byte> bytes) {
        for (const std::byte byte : bytes) {
            seen.push_back(std::to_integer<int>(byte));
        }
        return bytes.size();
    };
    EXPECT_EQ(reply.consumePart(2, collect), 2u);
    EXPECT_EQ(reply.consumePart(5, collect), 5u);
    reply.consumePart(1);
    EXPECT_EQ(reply.consumePart(2, collect), 2u);
    // Trace: 2 bytes give 0 and 1; 5 bytes give 2 to 6 across both region boundaries; one skipped
    // byte drops 7; the last 2 give 8 and 9.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 8, 9}));
    EXPECT_EQ(reply.unconsumedCount(), 0);
    EXPECT_THROW(reply.consumePart(1), ConsumableError);
}

TEST(Consumable, ZeroBytesCallTheBodyWithNothingEvenAtTheEnd)
{
    Reply reply(1, DiscontiguousData());
    bool called = false;
    reply.consumePart(0, [&](std::span<const std::byte> bytes) {
        called = true;
        EXPECT_TRUE(bytes.empty());
    });
    EXPECT_TRUE(called);
    // A zero-byte read runs the body but does not move the position.
    EXPECT_EQ(reply.consumedCount(), 0);
}

TEST(Consumable, AFailingBodyLeavesThePositionAndResetRereads)
{
    Reply reply(1, payload({8}));
    reply.consumePart(2);
    EXPECT_THROW(reply.consumePart(4, [](std::span<const std::byte>) -> int { throw std::runtime_error("body"); }),
        std::runtime_error);
    // The body's exception escapes and the 2 bytes already read stay counted; `reset` rewinds so
    // the next byte is 0 again.
    EXPECT_EQ(reply.consumedCount(), 2);
    reply.reset();
    EXPECT_EQ(reply.consumePart<std::uint8_t>(), 0);
}

TEST(Consumable, UnconsumedCountNeverGoesNegative)
{
    Notification notification(3, payload({4}));
    notification.setConsumedCount(10);
    // A consumed count of 10 against 4 bytes clamps the remainder to 0 rather than -6.
    EXPECT_EQ(notification.unconsumedCount(), 0);
    EXPECT_THROW(notification.consumePart(1), ConsumableError);
}

TEST(Consumable, ConsumingUsesTheMessageUp)
{
    Reply reply(1, payload({4, 4}));
    reply.consumePart(1);
    // After one byte is skipped, `consume` hands the body the remaining 7 bytes starting at byte
    // 1.
    const std::size_t rest = std::move(reply).consume([](std::span<const std::byte> bytes) {
        EXPECT_EQ(std::to_integer<int>(bytes.front()), 1);
        return bytes.size();
    });
    EXPECT_EQ(rest, 7u);

    // A record from the front; what follows is ignored.
    Notification notification(9, payload({20}));
    // Only the first four bytes, 00 to 03, are read, as 0x03020100; the other 16 are ignored.
    EXPECT_EQ(std::move(notification).consume<std::uint32_t>([](std::uint32_t value) { return value; }), 0x03020100u);
    Reply tooShort(1, payload({2}));
    EXPECT_THROW((void)std::move(tooShort).consume<std::uint32_t>(), ConsumableError);
}

TEST(ConsumableDeathTest, NegativeByteCountsStop)
{
    // The "threadsafe" style re-runs the test binary for the death check instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Reply reply(1, payload({4}));
    EXPECT_DEATH(reply.consumePart(-1), "negative byte count");
}
