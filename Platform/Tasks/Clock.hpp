#pragma once

#include "Platform/Tasks/Task.hpp"

#include <chrono>
#include <compare>
#include <concepts>
#include <cstdint>
#include <optional>

namespace Concurrency {

// A clock that code generic over time (deferred tasks, deadlines) accepts; tests pass ManualClock.
template <class C>
concept Clock = requires(const C& clock, typename C::Instant instant, typename C::Duration duration,
                         std::optional<typename C::Duration> tolerance) {
    { clock.now() } -> std::same_as<typename C::Instant>;
    { clock.sleep(instant, tolerance) } -> std::same_as<Task<void>>;
    { instant + duration } -> std::same_as<typename C::Instant>;
    { instant - duration } -> std::same_as<typename C::Instant>;
    { instant - instant } -> std::same_as<typename C::Duration>;
    { instant < instant } -> std::convertible_to<bool>;
};

namespace detail {

// An instant of one clock: nanoseconds since that clock's origin.
template <class Tag>
struct ClockInstant {
    std::chrono::nanoseconds sinceOrigin{0};

    friend ClockInstant operator+(ClockInstant i, std::chrono::nanoseconds d) { return {i.sinceOrigin + d}; }
    friend ClockInstant operator-(ClockInstant i, std::chrono::nanoseconds d) { return {i.sinceOrigin - d}; }
    friend std::chrono::nanoseconds operator-(ClockInstant a, ClockInstant b) { return a.sinceOrigin - b.sinceOrigin; }
    friend auto operator<=>(const ClockInstant&, const ClockInstant&) = default;
    ClockInstant& operator+=(std::chrono::nanoseconds d) { sinceOrigin += d; return *this; }
};

enum class TimerClock { Boottime, Monotonic };

std::chrono::nanoseconds readClock(TimerClock clock) noexcept;

// Suspends the current task until `clock` reads `deadline` or later; throws CancellationError at
// once when the task is, or gets, cancelled.
Task<void> sleepUntil(TimerClock clock, std::chrono::nanoseconds deadline);

} // namespace detail

// Counts while the machine is suspended (CLOCK_BOOTTIME).
struct ContinuousClock {
    using Duration = std::chrono::nanoseconds;
    using Instant = detail::ClockInstant<struct ContinuousTag>;

    Instant now() const noexcept { return {detail::readClock(detail::TimerClock::Boottime)}; }

    // Ends at the deadline; the tolerance is accepted and not used.
    Task<void> sleep(Instant deadline, std::optional<Duration> tolerance = {}) const;
    Task<void> sleep(Duration duration) const;
};

// Stops while the machine is suspended (CLOCK_MONOTONIC).
struct UptimeClock {
    using Duration = std::chrono::nanoseconds;
    using Instant = detail::ClockInstant<struct UptimeTag>;

    Instant now() const noexcept { return {detail::readClock(detail::TimerClock::Monotonic)}; }

    Task<void> sleep(Instant deadline, std::optional<Duration> tolerance = {}) const;
};

// A point in uptime, the unit deadlines are given in elsewhere in the system.
struct DispatchTime {
    std::uint64_t uptimeNanoseconds = 0;

    static DispatchTime now() noexcept;

    // Saturates at the ends of the range instead of wrapping.
    friend DispatchTime operator+(DispatchTime t, std::chrono::nanoseconds d) noexcept;
    friend auto operator<=>(const DispatchTime&, const DispatchTime&) = default;

    UptimeClock::Instant instant() const { return {std::chrono::nanoseconds(uptimeNanoseconds)}; }
};

static_assert(Clock<ContinuousClock>);
static_assert(Clock<UptimeClock>);

} // namespace Concurrency
