#pragma once

#include <cstddef>
#include <string>

namespace FSKit {

// Lets the kernel read ahead `bytes` on the mount at `mountPoint` (a canonical path), in requests
// as large as it allows. Found through the mount table, never through the mount itself, whose
// requests nobody may be serving yet. False where it cannot (not our mount, or not allowed: the
// setting is root's), and the kernel's default stays.
bool widenReadahead(const std::string& mountPoint, std::size_t bytes);

} // namespace FSKit
