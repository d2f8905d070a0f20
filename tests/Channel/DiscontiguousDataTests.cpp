/*
 * Tests `DiscontiguousData`, an ordered list of shared byte regions, and `BufferPool`, which lends
 * buffers that can be adopted as regions. `CountedBuffer` gives a region over its own vector and
 * counts release callbacks, so tests can see when the last reference to a region goes. `shapes`
 * maps each region of a result back to its source index and bounds. This lets the slicing table
 * check which regions are shared whole and which are cut. Other tests cover when byte access
 * copies, out-of-range access aborting, and which buffer sizes the pool keeps.
 */
#include "Channel/Data/BufferPool.hpp"
#include "Channel/Data/DiscontiguousData.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using CVChannel::BufferPool;
using CVChannel::DiscontiguousData;

namespace {

// A buffer region whose bytes are 0, 1, 2, ... offset by `first`, counting its releases.
struct CountedBuffer {
    std::vector<std::byte> bytes;
    // Counts calls of the release callback that `region()` installs.
    int releases = 0;

    explicit CountedBuffer(std::size_t count, int first = 0) : bytes(count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            bytes[i] = static_cast<std::byte>(first + static_cast<int>(i));
        }
    }

    DiscontiguousData::RegionReference region()
    {
        // The callback captures `this`, so the `CountedBuffer` must outlive every region made from
        // it; the region uses the vector's storage in place, as the single-region pointer check
        // below shows.
        return DiscontiguousData::makeBuffer(bytes, [this](std::byte*, std::size_t) { ++releases; });
    }
};

std::vector<int> values(const DiscontiguousData& data)
{
    std::vector<int> result;
    for (const std::byte byte : data.flattened()) {
        result.push_back(std::to_integer<int>(byte));
    }
    return result;
}

std::vector<int> range(int from, int to)
{
    // Half-open: `range(2, 5)` is {2, 3, 4}.
    std::vector<int> result(static_cast<std::size_t>(to - from));
    std::iota(result.begin(), result.end(), from);
    return result;
}

// What a region of a slice is: which source region (by index) and which bytes of it.
struct RegionShape {
    std::size_t source;
    bool isSlice;
    std::int64_t lower;
    std::int64_t upper;

    bool operator==(const RegionShape&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RegionShape& shape)
{
    return out << "{region " << shape.source << (shape.isSlice ? " slice [" : " whole [") << shape.lower << ", "
               << shape.upper << ")}";
}

std::vector<RegionShape> shapes(const DiscontiguousData& data, const std::vector<DiscontiguousData::RegionReference>& sources)
{
    std::vector<RegionShape> result;
    for (const auto& region : data.regions()) {
        // A `RegionSlice` is described by the region it cuts and its bounds; any other region
        // counts as whole, from 0 to its count.
        const auto* slice = dynamic_cast<const DiscontiguousData::RegionSlice*>(region.get());
        const auto& underlying = slice ? slice->region() : region;
        // The source is found by reference equality; a region found nowhere gets `sources.size()`
        // as its index.
        const auto source = static_cast<std::size_t>(std::find(sources.begin(), sources.end(), underlying) - sources.begin());
        result.push_back(slice ? RegionShape{source, true, slice->lowerBound(), slice->upperBound()}
                               : RegionShape{source, false, 0, region->count()});
    }
    return result;
}

} // namespace

TEST(DiscontiguousData, KeepsOnlyNonEmptyRegionsInOrder)
{
    CountedBuffer five(5, 0), three(3, 5);
    std::byte storage[1];
    // The one-byte array gives a zero-length span a real pointer; the empty region must be dropped
    // by the constructor.
    const auto emptyRegion = DiscontiguousData::makeBuffer(std::span<std::byte>(storage, 0), {});
    const DiscontiguousData data{five.region(), emptyRegion, three.region()};
    EXPECT_EQ(data.regions().size(), 2u);
    EXPECT_EQ(data.count(), 8);
    EXPECT_EQ(values(data), range(0, 8));
    EXPECT_TRUE(DiscontiguousData().isEmpty());
    EXPECT_EQ(DiscontiguousData().count(), 0);
}

struct SliceCase {
    std::string name;
    std::vector<std::size_t> regionSizes;
    std::int64_t lower;
    std::int64_t upper;
    std::vector<RegionShape> expected;
};

void PrintTo(const SliceCase& c, std::ostream* stream) { *stream << c.name; }

class DiscontiguousDataSlicing : public testing::TestWithParam<SliceCase> {};

TEST_P(DiscontiguousDataSlicing, CutsOnlyTheEndRegionsAndSharesTheRest)
{
    const SliceCase& slice = GetParam();
    std::vector<CountedBuffer> buffers;
    // Reserving is required: each `region()` callback holds a pointer to its `CountedBuffer`, so a
    // reallocation in `emplace_back` would move earlier buffers and leave their callbacks pointing
    // at freed objects.
    buffers.reserve(slice.regionSizes.size());
    std::vector<DiscontiguousData::RegionReference> sources;
    int first = 0;
    for (const std::size_t size : slice.regionSizes) {
        buffers.emplace_back(size, first);
        // Carrying `first` forward numbers the bytes 0..total-1 across all buffers, so any slice
        // must read exactly `range(lower, upper)`.
        first += static_cast<int>(size);
        sources.push_back(buffers.back().region());
    }
    const DiscontiguousData data(sources);
    const DiscontiguousData result = data.slice(slice.lower, slice.upper);
    EXPECT_EQ(shapes(result, sources), slice.expected);
    EXPECT_EQ(result.count(), slice.upper - slice.lower);
    EXPECT_EQ(values(result), range(static_cast<int>(slice.lower), static_cast<int>(slice.upper)));
}

// End regions of a slice are always `RegionSlice`s even when whole, and interior regions are
// shared as they are. For "AcrossTheBoundary", bytes 10..20 of {16, 100} become region 0 [10, 16)
// plus region 1 [0, 4), which is 6 + 4 = 10 bytes. A slice ending exactly at a boundary adds no
// empty piece of the next region.
INSTANTIATE_TEST_SUITE_P(Table, DiscontiguousDataSlicing,
    testing::Values(
        SliceCase{"HeaderAndBodyFromSixteenToTheEnd", {16, 100}, 16, 116, {{1, true, 0, 100}}},
        SliceCase{"AcrossTheBoundary", {16, 100}, 10, 20, {{0, true, 10, 16}, {1, true, 0, 4}}},
        SliceCase{"EmptyAtTheBoundary", {16, 100}, 16, 16, {}},
        SliceCase{"MiddleRegionShared", {4, 4, 4}, 2, 10, {{0, true, 2, 4}, {1, false, 0, 4}, {2, true, 0, 2}}},
        SliceCase{"EndingAtABoundaryStaysInItsRegion", {4, 4, 4}, 1, 4, {{0, true, 1, 4}}},
        SliceCase{"StartingAtABoundary", {4, 4, 4}, 4, 6, {{1, true, 0, 2}}},
        SliceCase{"WholeRegionIsStillASlice", {4, 4, 4}, 4, 8, {{1, true, 0, 4}}},
        SliceCase{"Everything", {4, 4, 4}, 0, 12, {{0, true, 0, 4}, {1, false, 0, 4}, {2, true, 0, 4}}}),
    [](const testing::TestParamInfo<SliceCase>& info) { return info.param.name; });

TEST(DiscontiguousData, SlicesOfSlicesAddressTheUnderlyingBuffer)
{
    CountedBuffer buffer(100);
    const auto source = buffer.region();
    const DiscontiguousData data{source};
    // Bounds compose onto the buffer: 10 + 5 = 15 and 10 + 7 = 17.
    const DiscontiguousData inner = data.slice(10, 20).slice(5, 7);
    ASSERT_EQ(inner.regions().size(), 1u);
    const auto* slice = dynamic_cast<const DiscontiguousData::RegionSlice*>(inner.regions().front().get());
    ASSERT_NE(slice, nullptr);
    EXPECT_EQ(slice->region(), source) << "a slice must never refer to another slice";
    EXPECT_EQ(slice->lowerBound(), 15);
    EXPECT_EQ(slice->upperBound(), 17);
    EXPECT_EQ(values(inner), (std::vector<int>{15, 16}));
    // From an offset to the end.
    EXPECT_EQ(values(data.slice(97)), (std::vector<int>{97, 98, 99}));
}

TEST(DiscontiguousData, WithUnsafeBytesCopiesOnlyAcrossRegions)
{
    CountedBuffer a(4, 0), b(4, 4), c(4, 8);
    const DiscontiguousData one{a.region()};
    // One region is passed in place; several regions are joined into a copy; empty data gives an
    // empty span; an exception from the body passes through.
    one.withUnsafeBytes([&](std::span<const std::byte> bytes) {
        EXPECT_EQ(bytes.data(), a.bytes.data()) << "one region passes its own storage";
        EXPECT_EQ(bytes.size(), 4u);
    });
    const DiscontiguousData three{a.region(), b.region(), c.region()};
    three.withUnsafeBytes([&](std::span<const std::byte> bytes) {
        EXPECT_NE(bytes.data(), a.bytes.data());
        ASSERT_EQ(bytes.size(), 12u);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            EXPECT_EQ(std::to_integer<std::size_t>(bytes[i]), i);
        }
    });
    DiscontiguousData().withUnsafeBytes([](std::span<const std::byte> bytes) { EXPECT_TRUE(bytes.empty()); });
    EXPECT_THROW(one.withUnsafeBytes([](std::span<const std::byte>) -> int { throw std::runtime_error("body"); }),
        std::runtime_error);
}

// A range within one region is that region's own storage, one across regions a copy; both read
// the same bytes as the whole data does.
TEST(DiscontiguousData, WithUnsafeBytesOfARangeCopiesOnlyAcrossRegions)
{
    CountedBuffer a(4, 0), b(4, 4), c(4, 8);
    const DiscontiguousData data{a.region(), b.region(), c.region()};
    struct Case {
        std::int64_t lower, upper;
        const std::byte* ownStorage; // the region's own bytes, or null for a copy
    };
    // Byte 5 is index 1 of `b`, so a range inside one region starts at an offset into that
    // region's storage; a null pointer skips the identity check, which the empty range 6..6 also
    // needs.
    for (const Case& range : {Case{0, 4, a.bytes.data()}, Case{5, 7, b.bytes.data() + 1}, Case{8, 12, c.bytes.data()},
                              Case{3, 5, nullptr}, Case{2, 11, nullptr}, Case{0, 12, nullptr}, Case{6, 6, nullptr}}) {
        SCOPED_TRACE("range " + std::to_string(range.lower) + ".." + std::to_string(range.upper));
        data.withUnsafeBytes(range.lower, range.upper, [&](std::span<const std::byte> bytes) {
            ASSERT_EQ(bytes.size(), static_cast<std::size_t>(range.upper - range.lower));
            if (range.ownStorage) {
                EXPECT_EQ(bytes.data(), range.ownStorage);
            }
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                EXPECT_EQ(std::to_integer<std::int64_t>(bytes[i]), range.lower + static_cast<std::int64_t>(i));
            }
        });
    }
}

TEST(DiscontiguousData, WithUnsafeValueReadsUnalignedRecordsAcrossRegions)
{
    CountedBuffer a(3, 0x10), b(5, 0x13);
    const DiscontiguousData data{a.region(), b.region()};
    // From offset 1 this reads 0x11 and 0x12 from `a`, then 0x13 and 0x14 from `b`, which the
    // expectation takes low byte first; the value starts at an odd address and crosses a region
    // boundary.
    const auto value = data.withUnsafeValue<std::uint32_t>(1, [](std::uint32_t read) { return read; });
    EXPECT_EQ(value, 0x14131211u);
}

TEST(DiscontiguousDataDeathTest, OutOfRangeAccessStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CountedBuffer a(4);
    const DiscontiguousData data{a.region()};
    // Upper 5 is past count 4; the next lines check lower above upper, an 8-byte value in 4 bytes,
    // and a negative lower bound.
    EXPECT_DEATH(data.slice(2, 5), "slice outside the data");
    EXPECT_DEATH(data.slice(3, 2), "slice outside the data");
    EXPECT_DEATH(data.withUnsafeValue<std::uint64_t>(0, [](std::uint64_t) { return 0; }), "slice outside the data");
    EXPECT_DEATH(data.withUnsafeBytes(3, 5, [](std::span<const std::byte>) {}), "slice outside the data");
    EXPECT_DEATH(data.withUnsafeBytes(-1, 2, [](std::span<const std::byte>) {}), "slice outside the data");
    // An empty region slice aborts, while an empty `slice` of the data, as in
    // "EmptyAtTheBoundary", just yields no regions.
    EXPECT_DEATH(DiscontiguousData::makeSlice(a.region(), 2, 2), "region slice outside its region");
    EXPECT_DEATH(DiscontiguousData::writing(-1, true, {}), "negative byte count");
}

TEST(DiscontiguousData, RegionsAreReleasedWithTheirLastReference)
{
    CountedBuffer a(8);
    {
        DiscontiguousData data{a.region()};
        DiscontiguousData sliced = data.slice(2, 4);
        // Reassigning drops `data`'s reference, but `sliced` still keeps the buffer alive.
        data = DiscontiguousData();
        EXPECT_EQ(a.releases, 0) << "the slice still refers to the buffer";
    }
    // Exactly one release, once both the data and the slice are gone.
    EXPECT_EQ(a.releases, 1);
}

TEST(DiscontiguousData, AdoptingAndWriting)
{
    // An adopted empty buffer adds nothing and is released at once.
    int releases = 0;
    std::byte storage[1];
    const auto adoptedEmpty = DiscontiguousData::adopting(std::span<std::byte>(storage, 0), [&](std::byte*, std::size_t) { ++releases; });
    EXPECT_TRUE(adoptedEmpty.isEmpty());
    // The empty adopted buffer is released during the call, not later.
    EXPECT_EQ(releases, 1);

    // Written regions: zero-filled on request; a failing initializer appends nothing.
    DiscontiguousData data = DiscontiguousData::writing(4, true, [](std::span<std::byte> bytes) { bytes[1] = std::byte{7}; });
    EXPECT_EQ(values(data), (std::vector<int>{0, 7, 0, 0}));
    EXPECT_THROW(data.append(8, true, [](std::span<std::byte>) { throw std::runtime_error("initializer"); }), std::runtime_error);
    // The throwing initializer left the 4 bytes already there and added none.
    EXPECT_EQ(data.count(), 4);
    data.append<std::uint16_t>(true, [](std::uint16_t& value) { value = 0x0102; });
    // The `uint16_t` 0x0102 is expected as bytes 2 and 1, low byte first.
    EXPECT_EQ(values(data), (std::vector<int>{0, 7, 0, 0, 2, 1}));
    data.append(0, true, [](std::span<std::byte>) { ADD_FAILURE() << "nothing to write"; });
    // A zero-byte append runs no initializer and adds no region, leaving the 4-byte and 2-byte
    // regions.
    EXPECT_EQ(data.regions().size(), 2u);
}

TEST(BufferPool, ReusesLargeBuffersAndNotSmallOnes)
{
    // Judging by these checks, the arguments are the smallest kept size, the largest kept size and
    // how many buffers are kept.
    const auto pool = BufferPool::make(1024, 16384, 2);
    const std::byte* first = nullptr;
    {
        auto lease = pool->lease(4096);
        first = lease.bytes().data();
        EXPECT_EQ(lease.bytes().size(), 4096u);
        const DiscontiguousData data{std::move(lease).adopt()};
        // While the adopted region lives, its buffer is out of the pool.
        EXPECT_EQ(pool->keptBuffers(), 0u) << "lent out while the region lives";
    }
    EXPECT_EQ(pool->keptBuffers(), 1u);
    {
        // A smaller large request takes the kept buffer; its region has the asked-for length.
        auto lease = pool->lease(2000);
        // The kept 4096-byte buffer serves a 2000-byte request, and `bytes()` is cut to 2000.
        EXPECT_EQ(lease.bytes().data(), first);
        EXPECT_EQ(lease.bytes().size(), 2000u);
    }
    EXPECT_EQ(pool->keptBuffers(), 1u) << "a lease that ends without adoption gives its buffer back";
    {
        auto small = pool->lease(100);
        EXPECT_EQ(small.bytes().size(), 100u);
    }
    EXPECT_EQ(pool->keptBuffers(), 1u) << "small buffers are not kept";
    {
        // Three large buffers return together at scope end, but only two are kept.
        auto a = pool->lease(4096), b = pool->lease(8192), c = pool->lease(16384);
    }
    EXPECT_EQ(pool->keptBuffers(), 2u) << "at most two are kept";
}

struct PoolSizeCase {
    const char* name;
    std::size_t count;
    std::size_t keptAfterRelease;
    friend void PrintTo(const PoolSizeCase& testCase, std::ostream* out) { *out << testCase.name; }
};

class BufferPoolSizes : public ::testing::TestWithParam<PoolSizeCase> {};

// Only buffers of the sizes of the normal traffic stay with the pool; a larger one goes back to
// the system as soon as the last region using it goes.
TEST_P(BufferPoolSizes, KeepsOnlyBuffersWithinThePooledSizes)
{
    // Both bounds are inclusive: 1024 and 4096 are kept, 1023 and 4097 are not.
    const auto pool = BufferPool::make(1024, 4096, 8);
    {
        auto lease = pool->lease(GetParam().count);
        EXPECT_EQ(lease.bytes().size(), GetParam().count);
        const DiscontiguousData data{std::move(lease).adopt()};
    }
    EXPECT_EQ(pool->keptBuffers(), GetParam().keptAfterRelease);
}

// Each boundary is tested with a neighbour just outside it; "Huge" is 64 MiB.
INSTANTIATE_TEST_SUITE_P(Table, BufferPoolSizes,
                         ::testing::Values(PoolSizeCase{"BelowPooled", 1023, 0}, PoolSizeCase{"SmallestPooled", 1024, 1},
                                           PoolSizeCase{"LargestPooled", 4096, 1}, PoolSizeCase{"AboveLargest", 4097, 0},
                                           PoolSizeCase{"Huge", std::size_t{64} << 20, 0}),
                         [](const ::testing::TestParamInfo<PoolSizeCase>& info) { return std::string(info.param.name); });
