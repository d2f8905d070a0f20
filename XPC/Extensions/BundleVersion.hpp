#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace CVXPC {

/// The number a bundle version string holds: an optional "+" or "-" followed by one or more decimal
/// digits and nothing else, within the signed 64-bit range; nothing for any other text.
std::optional<std::int64_t> parseBundleVersion(std::string_view text);

/// "CFBundleVersion" of the running program's embedded bundle information, as a number; nothing when
/// it is missing or not such a number.
std::optional<std::int64_t> mainBundleVersion();

} // namespace CVXPC
