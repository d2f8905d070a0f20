/*
 * Builds, compares and decodes immutable byte names: each factory copies its input into a new
 * shared vector, equality compares bytes rather than storage, and text is given out only after a
 * strict UTF-8 check.
 */
#include "Platform/FSKit/FSFileName.hpp"

#include <algorithm>
#include <cstdint>

namespace FSKit {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::span<const std::byte> bytes)
{
    // Decodes one character per step; a lead byte of 0x80 to 0xBF (a stray continuation) or 0xF8
    // and above falls to the final else and fails.
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = std::to_integer<std::uint8_t>(bytes[i]);
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (lead < 0x80) { ++i; continue; }
        if ((lead & 0xE0) == 0xC0) { length = 2; point = lead & 0x1F; }
        else if ((lead & 0xF0) == 0xE0) { length = 3; point = lead & 0x0F; }
        else if ((lead & 0xF8) == 0xF0) { length = 4; point = lead & 0x07; }
        else return false;
        // A sequence cut off by the end of the bytes fails; i is below size here, so the
        // subtraction cannot wrap.
        if (bytes.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = std::to_integer<std::uint8_t>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        // Indexed by length, so entries 0 and 1 go unused. ED A0 80 decodes to 0xD800, a
        // surrogate, and C0 80 decodes to 0, below 0x80 and so overlong; both fail.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

} // namespace

FSFileName::FSFileName() : bytes_(std::make_shared<const std::vector<std::byte>>()) {}

FSFileName FSFileName::initWithData(std::span<const std::byte> data)
{
    return FSFileName(std::make_shared<const std::vector<std::byte>>(data.begin(), data.end()));
}

FSFileName FSFileName::initWithString(std::string_view string)
{
    // Stored without a check, so string() may later return nothing for this name.
    const auto* first = reinterpret_cast<const std::byte*>(string.data());
    return FSFileName(std::make_shared<const std::vector<std::byte>>(first, first + string.size()));
}

std::optional<std::string> FSFileName::string() const
{
    if (!isValidUTF8(data())) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes_->data()), bytes_->size());
}

bool operator==(const FSFileName& a, const FSFileName& b)
{
    return std::ranges::equal(a.data(), b.data());
}

} // namespace FSKit
