#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

namespace CVFoundation {

/// A set of flags held as the bits of an integer: an integer type, an enumeration, or a record
/// with an integer `rawValue`.
template <class T>
concept BitSet = std::integral<T> || std::is_enum_v<T> || requires(const T& set) {
    { set.rawValue } -> std::convertible_to<long long>;
    requires std::integral<std::remove_cvref_t<decltype(set.rawValue)>>;
};

/// The bits of a flag set.
template <BitSet T>
constexpr auto rawBits(const T& set) noexcept
{
    if constexpr (std::integral<T>) {
        return set;
    } else if constexpr (std::is_enum_v<T>) {
        return std::to_underlying(set);
    } else {
        return set.rawValue;
    }
}

/// Whether the two sets have at least one member in common.
template <BitSet T>
constexpr bool isIntersecting(const T& set, const T& other) noexcept
{
    return (rawBits(set) & rawBits(other)) != 0;
}

} // namespace CVFoundation
