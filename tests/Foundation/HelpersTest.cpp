/*
 * Tests small foundation helpers by their observable results. The bit tests run bitsContain and
 * bitsMissing over integers, an enum and a struct carrying a rawValue, and check isIntersecting on
 * the same three forms. They also check rangeFrom's half-open ranges and its aborts on bad input,
 * with and withPointee on values and pointees, send keeping the same object, and makeData copying
 * bytes. The death tests share the ConcurrencyDeathTest fixture.
 */
#include "Foundation/Concurrency/Send.hpp"
#include "Foundation/Extensions/Data.hpp"
#include "Foundation/Extensions/OptionSet.hpp"
#include "Foundation/Extensions/Operators.hpp"
#include "Foundation/With.hpp"

#include "tests/Foundation/ConcurrencyTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace CVFoundationTests {
namespace {

using namespace CVFoundation;

enum class Access : std::uint32_t { none = 0, read = 1, write = 2, execute = 4 };

// A stand-alone option set whose bits sit in a 16-bit rawValue, used to check the helpers on
// struct-based sets.
struct Flags {
    std::uint16_t rawValue;
};

struct BitsCase {
    std::uint32_t value;
    std::uint32_t bits;
    bool contained;
};

// Lets gtest print a failing case as readable text instead of raw bytes.
void PrintTo(const BitsCase& c, std::ostream* stream)
{
    *stream << "value " << c.value << ", bits " << c.bits << (c.contained ? ": contained" : ": missing");
}

class BitOperators : public ::testing::TestWithParam<BitsCase> {};

// bitsContain is true only when every bit of bits is set in value, so an empty bits is always
// contained. For example, 6 (110) against 3 (011) lacks bit 0 and gives false. Each form must
// agree with the plain integer result.
TEST_P(BitOperators, ContainAndMissingAreOppositeForEveryFormOfBitSet)
{
    const auto [value, bits, contained] = GetParam();
    EXPECT_EQ(bitsContain(value, bits), contained);
    EXPECT_EQ(bitsMissing(value, bits), !contained);
    EXPECT_EQ(bitsContain(static_cast<Access>(value), static_cast<Access>(bits)), contained);
    EXPECT_EQ(bitsMissing(static_cast<Access>(value), static_cast<Access>(bits)), !contained);
    const Flags valueFlags{static_cast<std::uint16_t>(value)};
    const Flags bitsFlags{static_cast<std::uint16_t>(bits)};
    EXPECT_EQ(bitsContain(valueFlags, bitsFlags), contained);
    EXPECT_EQ(bitsMissing(valueFlags, bitsFlags), !contained);
}

// The generated names, such as "Value6Bits3", must be unique, so no two cases may share a value
// and bits pair.
INSTANTIATE_TEST_SUITE_P(Operators, BitOperators,
                         ::testing::Values(BitsCase{6, 0, true}, BitsCase{0, 0, true}, BitsCase{6, 2, true},
                                           BitsCase{6, 3, false}, BitsCase{6, 6, true}, BitsCase{2, 6, false},
                                           BitsCase{0, 1, false}),
                         [](const auto& info) {
                             // Only digits and letters are used, since gtest test names may not
                             // contain other characters.
                             return "Value" + std::to_string(info.param.value) + "Bits" +
                                    std::to_string(info.param.bits);
                         });

// Sets intersect only when they share a set bit, so the empty set intersects nothing, not even
// itself. 0x8001 and 0x8000 share only the top bit of the 16-bit raw value.
TEST(OptionSet, IntersectingNeedsAMemberInCommon)
{
    EXPECT_FALSE(isIntersecting(Access::read, Access::none)) << "with the empty set";
    EXPECT_FALSE(isIntersecting(Access::none, Access::none));
    EXPECT_TRUE(isIntersecting(static_cast<Access>(3), Access::write));
    EXPECT_FALSE(isIntersecting(static_cast<Access>(3), Access::execute));
    EXPECT_TRUE(isIntersecting(Flags{0x8001}, Flags{0x8000}));
    EXPECT_FALSE(isIntersecting(0x0Fu, 0xF0u));
}

// rangeFrom(start, count) is the half-open Range{start, start + count}: 5 and 3 give 5, 6 and 7,
// and 8 is excluded.
TEST(RangeFrom, CoversCountIntegersFromTheStart)
{
    const auto range = rangeFrom(5, 3);
    EXPECT_EQ(range, (Range{5, 8}));
    EXPECT_EQ(range.count(), 3);
    std::vector<std::int64_t> members;
    for (const auto member : range) {
        members.push_back(member);
    }
    EXPECT_EQ(members, (std::vector<std::int64_t>{5, 6, 7}));
    EXPECT_TRUE(range.contains(7));
    EXPECT_FALSE(range.contains(8));

    EXPECT_TRUE(rangeFrom(5, 0).isEmpty());
    // A count of 0 at the largest int64 start is allowed because the end does not move past the
    // start.
    const auto atTheTop = rangeFrom(std::numeric_limits<std::int64_t>::max(), 0);
    EXPECT_TRUE(atTheTop.isEmpty());
    EXPECT_EQ(rangeFrom(-3, 3), (Range{-3, 0}));
}

using RangeFromDeathTest = ConcurrencyDeathTest;

// The process stops when the count is negative or when start + count would exceed the int64
// maximum, even by one, as with 1 + max.
TEST_F(RangeFromDeathTest, NegativeCountOrOverflowingEndStopsTheProcess)
{
    EXPECT_DEATH(static_cast<void>(rangeFrom(5, -1)), "");
    EXPECT_DEATH(static_cast<void>(rangeFrom(std::numeric_limits<std::int64_t>::max(), 1)), "");
    EXPECT_DEATH(static_cast<void>(rangeFrom(1, std::numeric_limits<std::int64_t>::max())), "");
}

// with takes the value, lets the update change it in place and returns the result. This works for
// move-only types such as unique_ptr.
TEST(With, ReturnsTheValueAsTheUpdateLeftIt)
{
    const auto numbers = with(std::vector<int>{1}, [](std::vector<int>& value) { value.push_back(2); });
    EXPECT_EQ(numbers, (std::vector<int>{1, 2}));

    auto owned = with(std::make_unique<int>(1), [](std::unique_ptr<int>& value) { *value = 5; });
    EXPECT_EQ(*owned, 5);
}

// When the update throws, the exception leaves with() and no value is returned, so the assignment
// and the flag after it never run.
TEST(With, FailingUpdatePassesItsErrorOnAndReturnsNothing)
{
    bool returned = false;
    EXPECT_THROW(
        {
            auto value = with(std::string("a"), [](std::string&) { throw std::logic_error("update failed"); });
            returned = true;
            static_cast<void>(value);
        },
        std::logic_error);
    EXPECT_FALSE(returned);
}

TEST(With, PointeeIsUpdatedInPlace)
{
    int target = 1;
    // withPointee changes the pointed-to object itself, so the caller's variable changes from 1 to
    // 42.
    withPointee(&target, [](int& value) { value += 41; });
    EXPECT_EQ(target, 42);
    EXPECT_THROW(withPointee(&target, [](int&) { throw std::runtime_error("no"); }), std::runtime_error);
}

// send must move the object it receives: the unique_ptr that comes back owns the very same int.
TEST(Send, HandsTheSameValueOnWithoutCopying)
{
    auto owned = std::make_unique<int>(3);
    const int* address = owned.get();
    auto received = send(std::move(owned));
    EXPECT_EQ(received.get(), address);
}

TEST(MakeData, CopiesTheBytesOfARawBuffer)
{
    // A null buffer gives empty data even when its length is nonzero.
    EXPECT_TRUE(makeData(nullptr, 10).empty());
    char text[] = "link";
    EXPECT_TRUE(makeData(text, 0).empty());
    const auto data = makeData(text, 4);
    text[0] = 'X'; // a copy: later changes of the source do not reach it
    ASSERT_EQ(data.size(), 4U);
    EXPECT_EQ(static_cast<char>(data[0]), 'l');
    EXPECT_EQ(static_cast<char>(data[3]), 'k');
}

} // namespace
} // namespace CVFoundationTests
