#pragma once

#include "Platform/Tasks/Clock.hpp"
#include "Platform/Tasks/Task.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace Concurrency {

// A test clock whose time moves only by advance(). Copies share one time line, so a test keeps a
// copy while the code under test holds another. Time starts at zero.
class ManualClock {
public:
    using Duration = std::chrono::nanoseconds;
    using Instant = detail::ClockInstant<struct ManualTag>;

    ManualClock();

    Instant now() const;

    // Ends when advance() reaches the deadline (at once if it has been reached); throws
    // CancellationError at once when the task is, or gets, cancelled.
    Task<void> sleep(Instant deadline, std::optional<Duration> tolerance = {}) const;

    // Moves the time forward (never back) and schedules every sleeper whose deadline is reached.
    void advance(Duration duration) const;
    void advance(Instant to) const;

    // Number of tasks parked in sleep() right now.
    std::size_t sleeperCount() const;
    // Blocks the calling thread until at least `count` tasks are parked in sleep().
    void waitForSleepers(std::size_t count) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

static_assert(Clock<ManualClock>);

} // namespace Concurrency
