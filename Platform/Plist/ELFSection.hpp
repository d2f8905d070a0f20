#pragma once

#include "Platform/Plist/BundleError.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace Foundation {

// The largest section (and section name table) `readELFSection` reads; embedded lists are a few
// kilobytes.
inline constexpr std::size_t maximumELFSectionSize = std::size_t{1} << 20;

// The file contents of the section named `name` in the 64-bit ELF file at `file` (native byte order).
// Every offset, size and index read from the file is checked against the file before use.
std::expected<std::string, BundleError> readELFSection(const std::filesystem::path& file, std::string_view name);

} // namespace Foundation
