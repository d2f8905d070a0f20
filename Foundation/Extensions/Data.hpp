#pragma once

#include <cstddef>
#include <vector>

namespace CVFoundation {

/// An owned byte buffer.
using Data = std::vector<std::byte>;

/// A copy of the raw buffer's bytes; empty when the start is null or the length is 0.
Data makeData(const void* start, std::size_t length);

} // namespace CVFoundation
