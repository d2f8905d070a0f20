#include "Platform/Tasks/POSIXFailure.hpp"

#include <array>
#include <system_error>

namespace Concurrency {

namespace {

// This platform's errno values run from 1 to 133.
constexpr int largestCode = 133;

// Made at first use and never changed: raising a shared exception from several threads at once is
// safe, since each raise wraps it anew and only its (atomic) count is shared.
const std::array<std::exception_ptr, largestCode + 1>& sharedFailures()
{
    static const auto failures = [] {
        std::array<std::exception_ptr, largestCode + 1> made;
        for (int code = 1; code <= largestCode; ++code) {
            made[static_cast<std::size_t>(code)] = std::make_exception_ptr(std::system_error(code, std::generic_category()));
        }
        return made;
    }();
    return failures;
}

} // namespace

std::exception_ptr posixFailure(int code)
{
    if (code < 1 || code > largestCode) {
        return std::make_exception_ptr(std::system_error(code, std::generic_category()));
    }
    return sharedFailures()[static_cast<std::size_t>(code)];
}

std::optional<int> posixFailureCode(const std::exception_ptr& failure)
{
    if (!failure) {
        return std::nullopt;
    }
    const auto& failures = sharedFailures();
    for (int code = 1; code <= largestCode; ++code) {
        if (failures[static_cast<std::size_t>(code)] == failure) {
            return code;
        }
    }
    return std::nullopt;
}

} // namespace Concurrency
