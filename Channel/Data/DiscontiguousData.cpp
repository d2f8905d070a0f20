/*
 * Holds a byte sequence as a list of shared, immutable regions. Each region is either a ByteBuffer
 * that owns memory and runs its deallocator on destruction, or a RegionSlice that views a range of
 * one such buffer. The factories write, adopt or copy bytes into new buffers. `slice` builds a
 * view without copying, from slices of the two end regions and the whole middle ones, while
 * `flattened` copies everything into one vector. Empty regions are never stored, counts are int64,
 * and any overflow or out-of-range bound is fatal.
 */
#include "Channel/Data/DiscontiguousData.hpp"

#include "Foundation/Extensions/FatalError.hpp"

#include <algorithm>
#include <new>

namespace CVChannel {

using CVFoundation::fatalError;

namespace {

// The compiler builtin reports signed overflow instead of wrapping, and an overflow here ends the
// process.
std::int64_t checkedSum(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        fatalError("DiscontiguousData: byte count overflows");
    }
    return sum;
}

// Pairs with the `new[]` in `append(count, ...)`; the size argument is not needed.
void releaseWithDelete(std::byte* start, std::size_t) { delete[] start; }

} // namespace

DiscontiguousData::ByteBuffer::ByteBuffer(std::span<std::byte> buffer, Deallocator deallocator)
    : buffer(buffer)
    , deallocator(std::move(deallocator))
{
}

DiscontiguousData::ByteBuffer::~ByteBuffer()
{
    // Regions are shared through pointers to const, so the deallocator runs once, when the last
    // reference goes.
    if (deallocator) {
        deallocator(buffer.data(), buffer.size());
    }
}

DiscontiguousData::RegionSlice::RegionSlice(RegionReference region, std::int64_t lowerBound, std::int64_t upperBound)
    : underlying(std::move(region))
    , lower(lowerBound)
    , upper(upperBound)
{
    // A slice always points straight at a buffer; `makeSlice` re-bases a slice of a slice onto
    // that buffer.
    if (dynamic_cast<const RegionSlice*>(underlying.get()) != nullptr) {
        fatalError("DiscontiguousData: a slice must not refer to a slice");
    }
    // The bounds are half-open and the range must not be empty. On a 10-byte region, (0, 10) is
    // accepted and (3, 3) is fatal.
    if (lower < 0 || upper > underlying->count() || upper - lower < 1) {
        fatalError("DiscontiguousData: region slice outside its region");
    }
}

std::span<const std::byte> DiscontiguousData::RegionSlice::bytes() const
{
    return underlying->bytes().subspan(static_cast<std::size_t>(lower), static_cast<std::size_t>(upper - lower));
}

DiscontiguousData::RegionReference DiscontiguousData::makeBuffer(std::span<std::byte> buffer, Deallocator deallocator)
{
    if (buffer.data() == nullptr) {
        fatalError("DiscontiguousData: a buffer without an address");
    }
    return std::make_shared<const ByteBuffer>(buffer, std::move(deallocator));
}

DiscontiguousData::RegionReference DiscontiguousData::makeSlice(const RegionReference& region, std::int64_t lower, std::int64_t upper)
{
    // Re-bases onto the underlying buffer. For example, slicing (10, 20) of a slice that covers
    // (100, 200) of its buffer gives (110, 120) of that buffer. An empty range is still rejected
    // by the RegionSlice constructor.
    if (const auto* slice = dynamic_cast<const RegionSlice*>(region.get())) {
        if (lower < 0 || upper > slice->upperBound() - slice->lowerBound()) {
            fatalError("DiscontiguousData: region slice outside its region");
        }
        return std::make_shared<const RegionSlice>(
            slice->region(), checkedSum(slice->lowerBound(), lower), checkedSum(slice->lowerBound(), upper));
    }
    return std::make_shared<const RegionSlice>(region, lower, upper);
}

DiscontiguousData::DiscontiguousData(std::vector<RegionReference> regions)
{
    // `append` drops null and empty regions, so this may reserve more than ends up stored.
    regionList.reserve(regions.size());
    append(regions);
}

DiscontiguousData::DiscontiguousData(std::initializer_list<RegionReference> regions)
    : DiscontiguousData(std::vector<RegionReference>(regions))
{
}

DiscontiguousData DiscontiguousData::writing(std::int64_t count, bool zero, const Initializer& initializer)
{
    DiscontiguousData data;
    data.append(count, zero, initializer);
    return data;
}

DiscontiguousData DiscontiguousData::adopting(std::span<std::byte> buffer, Deallocator deallocator)
{
    DiscontiguousData data;
    data.append(buffer, std::move(deallocator));
    return data;
}

DiscontiguousData DiscontiguousData::copying(std::span<const std::byte> bytes)
{
    // Not zeroed, since the copy overwrites every byte.
    return writing(static_cast<std::int64_t>(bytes.size()), false, [bytes](std::span<std::byte> target) {
        std::copy(bytes.begin(), bytes.end(), target.begin());
    });
}

std::int64_t DiscontiguousData::count() const
{
    std::int64_t total = 0;
    for (const auto& region : regionList) {
        // The total is summed again on each call, so it costs one pass over the regions.
        total = checkedSum(total, region->count());
    }
    return total;
}

DiscontiguousData DiscontiguousData::slice(std::int64_t lower, std::int64_t upper) const
{
    const std::int64_t total = count();
    if (lower < 0 || lower > upper || upper > total) {
        fatalError("DiscontiguousData: slice outside the data");
    }
    DiscontiguousData result;
    if (lower == upper) {
        // Returns no regions rather than an empty slice, which the RegionSlice constructor would
        // reject.
        return result;
    }
    std::size_t first = 0;
    std::int64_t start = lower;
    // Take regions of 10, 20 and 30 bytes and the slice (15, 40). `start` skips the first region
    // and becomes 5 in the second, and `end` = 5 + 25 = 30 > 20 becomes 10 in the third. The
    // result is slice (5, 20) of the second region plus slice (0, 10) of the third. `>=` moves a
    // lower bound at a boundary into the next region, while `>` keeps an upper bound at a boundary
    // in its own region.
    while (start >= regionList[first]->count()) {
        start -= regionList[first]->count();
        ++first;
    }
    std::size_t last = first;
    std::int64_t end = start + (upper - lower);
    while (end > regionList[last]->count()) {
        end -= regionList[last]->count();
        ++last;
    }
    if (first == last) {
        result.append(makeSlice(regionList[first], start, end));
    } else {
        result.regionList.reserve(last - first + 1);
        result.append(makeSlice(regionList[first], start, regionList[first]->count()));
        for (std::size_t middle = first + 1; middle < last; ++middle) {
            result.append(regionList[middle]);
        }
        result.append(makeSlice(regionList[last], 0, end));
    }
    if (result.count() != upper - lower) {
        fatalError("DiscontiguousData: slice does not add up");
    }
    return result;
}

void DiscontiguousData::append(const RegionReference& region)
{
    // Every stored region has at least one byte; the walks in `slice` rely on this to advance.
    if (region && region->count() >= 1) {
        regionList.push_back(region);
    }
}

void DiscontiguousData::append(const std::vector<RegionReference>& regions)
{
    for (const auto& region : regions) {
        append(region);
    }
}

void DiscontiguousData::append(std::int64_t count, bool zero, const Initializer& initializer)
{
    if (count < 0) {
        fatalError("DiscontiguousData: negative byte count");
    }
    if (count == 0) {
        return;
    }
    // Owned by `buffer` until adopted, so an initializer that throws leaks nothing.
    std::unique_ptr<std::byte[]> buffer(zero ? new std::byte[static_cast<std::size_t>(count)]()
                                             : new std::byte[static_cast<std::size_t>(count)]);
    const std::span<std::byte> bytes(buffer.get(), static_cast<std::size_t>(count));
    if (initializer) {
        initializer(bytes);
    }
    RegionReference region = makeBuffer(bytes, releaseWithDelete);
    // Released only after `makeBuffer` succeeds; until then, a throw still frees the bytes through
    // `buffer`.
    buffer.release();
    append(region);
}

void DiscontiguousData::append(std::span<std::byte> buffer, Deallocator deallocator)
{
    if (buffer.data() == nullptr) {
        fatalError("DiscontiguousData: a buffer without an address");
    }
    if (buffer.empty()) {
        // An empty buffer is not stored, but its deallocator still runs (with size 0), so the
        // adopted memory is still given up.
        if (deallocator) {
            deallocator(buffer.data(), 0);
        }
        return;
    }
    append(makeBuffer(buffer, std::move(deallocator)));
}

std::vector<std::byte> DiscontiguousData::flattened() const
{
    std::vector<std::byte> flat;
    flat.reserve(static_cast<std::size_t>(count()));
    for (const auto& region : regionList) {
        const auto bytes = region->bytes();
        flat.insert(flat.end(), bytes.begin(), bytes.end());
    }
    if (static_cast<std::int64_t>(flat.size()) != count()) {
        fatalError("DiscontiguousData: copy does not add up");
    }
    return flat;
}

// Returns the range as one span if a single region holds all of it, otherwise nullopt. With
// regions of 10 and 20 bytes, (12, 18) gives bytes 2 to 8 of the second region, and (8, 12) gives
// nullopt.
std::optional<std::span<const std::byte>> DiscontiguousData::bytesWithinOneRegion(std::int64_t lower, std::int64_t upper) const
{
    if (lower < 0 || lower > upper || upper > count()) {
        fatalError("DiscontiguousData: slice outside the data");
    }
    if (lower == upper) {
        return std::span<const std::byte>();
    }
    std::int64_t start = 0;
    for (const auto& region : regionList) {
        const auto bytes = region->bytes();
        const std::int64_t end = start + static_cast<std::int64_t>(bytes.size());
        if (lower < end) {
            if (upper > end) {
                return std::nullopt;
            }
            return bytes.subspan(static_cast<std::size_t>(lower - start), static_cast<std::size_t>(upper - lower));
        }
        start = end;
    }
    return std::nullopt;
}

std::int64_t DiscontiguousData::checkedEnd(std::int64_t offset, std::size_t size)
{
    // The size is converted to int64 and the sum is checked, so an end past the int64 range is
    // fatal.
    return checkedSum(offset, static_cast<std::int64_t>(size));
}

} // namespace CVChannel
