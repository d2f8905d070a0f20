#pragma once

#include "Foundation/Extensions/FatalError.hpp"
#include "Foundation/Extensions/OptionSet.hpp"

#include <cstdint>
#include <ranges>

namespace CVFoundation {

/// Whether every bit set in `bits` is also set in `value`.
template <BitSet T>
constexpr bool bitsContain(const T& value, const T& bits) noexcept
{
    return (rawBits(value) & rawBits(bits)) == rawBits(bits);
}

/// Whether at least one bit set in `bits` is clear in `value`.
template <BitSet T>
constexpr bool bitsMissing(const T& value, const T& bits) noexcept
{
    return !bitsContain(value, bits);
}

/// A half-open range of signed 64-bit integers: from `lowerBound` up to, not including,
/// `upperBound`.
struct Range {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;

    constexpr std::int64_t count() const noexcept { return upperBound - lowerBound; }
    constexpr bool isEmpty() const noexcept { return upperBound == lowerBound; }
    constexpr bool contains(std::int64_t index) const noexcept
    {
        return lowerBound <= index && index < upperBound;
    }
    constexpr auto indices() const noexcept { return std::views::iota(lowerBound, upperBound); }
    constexpr auto begin() const noexcept { return indices().begin(); }
    constexpr auto end() const noexcept { return indices().end(); }

    friend constexpr bool operator==(const Range&, const Range&) = default;
};

/// The range of `count` integers from `start`. A negative count or an end past the largest
/// 64-bit integer stops the process: both are broken invariants of the caller.
constexpr Range rangeFrom(std::int64_t start, std::int64_t count) noexcept
{
    std::int64_t end = 0;
    if (count < 0 || __builtin_add_overflow(start, count, &end)) {
        fatalError();
    }
    return Range{start, end};
}

} // namespace CVFoundation
