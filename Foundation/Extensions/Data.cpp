/*
 * Copies a raw memory span into an owned byte vector by constructing it from a byte-pointer range.
 */
#include "Foundation/Extensions/Data.hpp"

namespace CVFoundation {

Data makeData(const void* start, std::size_t length)
{
    // A null start gives an empty buffer whatever the length.
    if (start == nullptr || length == 0) {
        return {};
    }
    const auto* bytes = static_cast<const std::byte*>(start);
    return Data(bytes, bytes + length);
}

} // namespace CVFoundation
