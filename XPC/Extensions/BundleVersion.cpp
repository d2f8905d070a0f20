/*
 * Parses version text into a signed 64-bit number and applies the parser to the main bundle's
 * CFBundleVersion.
 */
#include "XPC/Extensions/BundleVersion.hpp"

#include "Platform/Plist/Bundle.hpp"

#include <charconv>
#include <system_error>

namespace CVXPC {

std::optional<std::int64_t> parseBundleVersion(std::string_view text)
{
    // from_chars takes a "-" but no "+", and neither may stand alone.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // "+7" gives 7. "+-7" gives nothing here, and "+" gives nothing because from_chars rejects
        // empty text.
        if (text.starts_with('-')) {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [position, error] = std::from_chars(text.data(), end, value, 10);
    // Trailing text such as "12a" leaves position short of end, and an out-of-range value reports
    // an error.
    if (error != std::errc() || position != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> mainBundleVersion()
{
    const auto version = Foundation::Bundle::main().bundleVersion();
    if (!version) {
        return std::nullopt;
    }
    return parseBundleVersion(*version);
}

} // namespace CVXPC
