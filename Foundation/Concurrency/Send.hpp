#pragma once

#include <type_traits>
#include <utility>

namespace CVFoundation {

/// Hands a value from one task to another without copying it: it takes only values that are moved
/// in (a copy by mistake does not compile) and returns the same value.
template <class T>
    requires(!std::is_lvalue_reference_v<T>)
[[nodiscard]] constexpr T send(T&& value) noexcept(std::is_nothrow_move_constructible_v<T>)
{
    return std::move(value);
}

} // namespace CVFoundation
