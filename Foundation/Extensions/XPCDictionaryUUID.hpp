#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace CVFoundation {

/// A 128-bit universally unique identifier: the key of a volume across the system (XPC "Volume"
/// and "Identifier" values, the first 16 bytes of a device, disk-image names).
class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    /// The nil UUID (all zero).
    constexpr UUID() = default;
    constexpr explicit UUID(const Bytes& bytes)
        : bytes_(bytes)
    {
    }

    /// A fresh random (version 4) UUID.
    static UUID random();

    /// The UUID written as 8-4-4-4-12 hexadecimal digits (either case); nothing for any other text.
    static std::optional<UUID> parse(std::string_view text);

    const Bytes& bytes() const { return bytes_; }

    /// The canonical 36-character form, upper case.
    std::string uuidString() const;

    friend constexpr auto operator<=>(const UUID&, const UUID&) = default;

private:
    Bytes bytes_{};
};

/// What "%@" prints for a UUID.
std::string description(const UUID& uuid);

} // namespace CVFoundation

template <>
struct std::hash<CVFoundation::UUID> {
    std::size_t operator()(const CVFoundation::UUID& uuid) const noexcept;
};
