#pragma once

#include <cstdint>

namespace FSKit {

// The platform's option sets: flags held as the bits of one integer. `Self` names the concrete set
// so that combining two sets gives that set again, never a bare integer.
template <class Self, class Raw = std::uint64_t>
struct FSOptionSet {
    Raw rawValue{};

    constexpr FSOptionSet() = default;
    constexpr explicit FSOptionSet(Raw raw) : rawValue(raw) {}

    constexpr bool contains(Self other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool isEmpty() const { return rawValue == 0; }

    friend constexpr Self operator|(Self a, Self b) { return Self(a.rawValue | b.rawValue); }
    friend constexpr Self operator&(Self a, Self b) { return Self(a.rawValue & b.rawValue); }
    friend constexpr Self operator~(Self a) { return Self(~a.rawValue); }
    constexpr Self& operator|=(Self other) { rawValue |= other.rawValue; return static_cast<Self&>(*this); }
    friend constexpr bool operator==(Self a, Self b) { return a.rawValue == b.rawValue; }
};

} // namespace FSKit
