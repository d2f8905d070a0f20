#pragma once

#include <string_view>

namespace CVFoundation {

/// Stops the process for a broken invariant of the calling code: writes the message (if any) and a
/// newline to standard error, then aborts. Never returns.
[[noreturn]] void fatalError(std::string_view message = {}) noexcept;

} // namespace CVFoundation
