#pragma once

#include "Foundation/Extensions/TaskValue.hpp"
#include "Platform/Tasks/Task.hpp"

#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

namespace CVFoundation {

/// A type with no values: the failure type of an operation that cannot fail.
struct Never {
    Never() = delete;
};

/// The outcome of an operation: its value, or its error of type `Failure`. The general failure
/// type (any error) is `std::exception_ptr`.
template <class Success, class Failure = std::exception_ptr>
using Result = std::expected<Success, Failure>;

/// Throws `failure` as an exception: an `exception_ptr` is rethrown as the error it holds.
template <class Failure>
[[noreturn]] void throwFailure(Failure failure)
{
    if constexpr (std::is_same_v<Failure, std::exception_ptr>) {
        std::rethrow_exception(std::move(failure));
    } else {
        throw std::move(failure);
    }
}

/// The value of a result, or its failure thrown.
template <class Success, class Failure>
Success valueOrThrow(Result<Success, Failure> result)
{
    if (!result) {
        throwFailure(std::move(result.error()));
    }
    if constexpr (!std::is_void_v<Success>) {
        return std::move(*result);
    }
}

namespace detail {

// Keeps an error of type Failure; rethrows any other.
template <class Failure, class Success>
Result<Success, Failure> narrowFailure(Result<Success> result)
{
    if (result) {
        if constexpr (std::is_void_v<Success>) {
            return {};
        } else {
            return std::move(*result);
        }
    }
    try {
        std::rethrow_exception(result.error());
    } catch (Failure& failure) {
        return std::unexpected(std::move(failure));
    }
}

// The operation's failure is taken as it is: raising it again to catch it costs far more than
// the await.
template <class Operation>
Concurrency::Task<Result<TaskValueOf<Operation>>> catchingAll(Operation operation)
{
    using Success = TaskValueOf<Operation>;
    std::optional<std::invoke_result_t<Operation&>> running;
    std::exception_ptr notStarted;
    try {
        running.emplace(operation());
    } catch (...) {
        notStarted = std::current_exception();
    }
    if (notStarted) {
        co_return std::unexpected(std::move(notStarted));
    }
    auto outcome = co_await std::move(*running).settled();
    if (outcome.failed()) {
        co_return std::unexpected(outcome.takeError());
    }
    if constexpr (std::is_void_v<Success>) {
        co_return Result<Success>{};
    } else {
        co_return outcome.take();
    }
}

template <class Failure, class Operation>
Concurrency::Task<Result<TaskValueOf<Operation>, Failure>> narrowingFailure(Operation operation)
{
    auto caught = co_await catchingAll(std::move(operation));
    co_return narrowFailure<Failure>(std::move(caught));
}

} // namespace detail

/// Runs an asynchronous operation and turns its end into a result: its value, or the error it
/// failed with. With `Failure` = `std::exception_ptr` every error is caught; with a concrete error
/// type only that type is, and any other exception passes on (the operation is not supposed to
/// throw it).
template <class Failure = std::exception_ptr, class Operation>
Concurrency::Task<Result<TaskValueOf<Operation>, Failure>> resultCatching(Operation operation)
{
    if constexpr (std::is_same_v<Failure, std::exception_ptr>) {
        return detail::catchingAll(std::move(operation));
    } else {
        return detail::narrowingFailure<Failure>(std::move(operation));
    }
}

} // namespace CVFoundation
