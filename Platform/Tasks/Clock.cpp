#include "Platform/Tasks/Clock.hpp"

#include "Platform/Tasks/Cancellation.hpp"
#include "Platform/Tasks/Continuation.hpp"

#include <asio/basic_waitable_timer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <pthread.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <time.h>

namespace Concurrency {

namespace detail {

namespace {

std::chrono::nanoseconds read(clockid_t id) noexcept {
    timespec now{};
    clock_gettime(id, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Timers wait on a thread of their own; a timer that fires only schedules its task on the pool.
// Never destroyed: at exit, sleeping tasks may still refer to it.
asio::io_context& timerContext() {
    static auto* const context = [] {
        auto* made = new asio::io_context(1);
        std::thread([made, keep = asio::make_work_guard(*made)] {
            ::pthread_setname_np(::pthread_self(), "cv-timers");
            made->run();
        }).detach();
        return made;
    }();
    return *context;
}

// Chrono clocks over the two kernel clocks, so that Asio's timers wait on exactly these.
template <clockid_t Id>
struct KernelClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<KernelClock, duration>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept { return time_point(read(Id)); }
};

// One parked sleep. Exactly one of the timer and the cancellation handler resumes the task: the
// first to claim it.
template <class KernelTimerClock>
class TimerSleeper {
public:
    TimerSleeper() : timer_(timerContext()) {}

    // The continuation is resumed with whether the sleep was cancelled.
    void start(std::chrono::nanoseconds deadline, Continuation<bool> continuation,
               const std::shared_ptr<TimerSleeper>& self) {
        continuation_.emplace(std::move(continuation));
        std::lock_guard lock(mutex_);
        timer_.expires_at(typename KernelTimerClock::time_point(deadline));
        timer_.async_wait([self](const std::error_code& error) {
            if (!error) self->end(false);
        });
    }

    void cancel() {
        end(true);
        // Frees the timer's pending wait now instead of at the deadline.
        std::lock_guard lock(mutex_);
        timer_.cancel();
    }

    TaskContext::HandlerID registration = 0;

private:
    void end(bool cancelled) {
        if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
        continuation_->resume(cancelled);
    }

    std::mutex mutex_; // Asio timers are not safe for concurrent calls
    asio::basic_waitable_timer<KernelTimerClock> timer_;
    std::atomic<bool> claimed_{false};
    std::optional<Continuation<bool>> continuation_;
};

template <class KernelTimerClock>
Task<void> sleepOn(std::chrono::nanoseconds deadline) {
    auto& context = requireCurrentTask("sleep");
    if (context.isCancelled()) throw CancellationError();
    auto sleeper = std::make_shared<TimerSleeper<KernelTimerClock>>();
    auto wait = withContinuation<bool>([sleeper, deadline](Continuation<bool> continuation) {
        sleeper->start(deadline, std::move(continuation), sleeper);
        sleeper->registration =
            requireCurrentTask("sleep").addCancellationHandler([sleeper] { sleeper->cancel(); });
    });
    // No exception crosses the wait, so the handler is always removed here.
    auto cancelled = co_await wait;
    context.removeCancellationHandler(sleeper->registration);
    if (cancelled) throw CancellationError();
}

} // namespace

std::chrono::nanoseconds readClock(TimerClock clock) noexcept {
    return read(clock == TimerClock::Boottime ? CLOCK_BOOTTIME : CLOCK_MONOTONIC);
}

Task<void> sleepUntil(TimerClock clock, std::chrono::nanoseconds deadline) {
    if (clock == TimerClock::Boottime) return sleepOn<KernelClock<CLOCK_BOOTTIME>>(deadline);
    return sleepOn<KernelClock<CLOCK_MONOTONIC>>(deadline);
}

} // namespace detail

Task<void> ContinuousClock::sleep(Instant deadline, std::optional<Duration>) const {
    return detail::sleepUntil(detail::TimerClock::Boottime, deadline.sinceOrigin);
}

Task<void> ContinuousClock::sleep(Duration duration) const { return sleep(now() + duration); }

Task<void> UptimeClock::sleep(Instant deadline, std::optional<Duration>) const {
    return detail::sleepUntil(detail::TimerClock::Monotonic, deadline.sinceOrigin);
}

DispatchTime DispatchTime::now() noexcept {
    return {static_cast<std::uint64_t>(detail::readClock(detail::TimerClock::Monotonic).count())};
}

DispatchTime operator+(DispatchTime t, std::chrono::nanoseconds d) noexcept {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    if (d.count() >= 0) {
        auto step = static_cast<std::uint64_t>(d.count());
        return {t.uptimeNanoseconds > max - step ? max : t.uptimeNanoseconds + step};
    }
    // Negate in unsigned arithmetic: the smallest count has no positive counterpart.
    auto step = std::uint64_t(0) - static_cast<std::uint64_t>(d.count());
    return {t.uptimeNanoseconds < step ? 0 : t.uptimeNanoseconds - step};
}

} // namespace Concurrency
