#pragma once

#include <cstdint>
#include <filesystem>

namespace hdiutil {

// Makes a new zero-filled image file of exactly `size` bytes. An existing file is never touched
// (std::system_error with EEXIST); a file that cannot be sized is removed again.
void createImage(const std::filesystem::path& imagePath, std::uint64_t size);

} // namespace hdiutil
