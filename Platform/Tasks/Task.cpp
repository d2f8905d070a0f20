/*
 * Defines the cancellation message and the fatal-error path, which prints to stderr, flushes and
 * aborts.
 */
#include "Platform/Tasks/Task.hpp"

#include <cstdio>

namespace Concurrency {

const char* CancellationError::what() const noexcept { return "cancelled"; }

namespace detail {

void fatal(const char* message) noexcept {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

} // namespace detail
} // namespace Concurrency
