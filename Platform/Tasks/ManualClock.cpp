/*
 * Implements the test clock: a shared State holds the current instant and a multimap of parked
 * sleepers keyed by deadline, guarded by one mutex. A sleeping task parks a ManualSleeper through
 * withContinuation and registers a cancellation handler; advance() moves the time and resumes
 * those now due, and cancel() removes one and resumes it with true. Each sleeper's atomic claim
 * lets only one resumer through, and every resume happens outside the mutex.
 */
#include "Platform/Tasks/ManualClock.hpp"

#include "Platform/Tasks/Cancellation.hpp"
#include "Platform/Tasks/Continuation.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace Concurrency {

namespace {

// One parked sleep; whoever claims it first (advance or cancellation) resumes it.
struct ManualSleeper {
    // True only for the first caller; the others must not resume, since resuming a continuation
    // twice is fatal.
    bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }

    // Resumed with whether the sleep was cancelled.
    std::optional<Continuation<bool>> continuation;
    std::atomic<bool> claimed{false};
    detail::TaskContext::HandlerID registration = 0;
};

} // namespace

struct ManualClock::State {
    std::mutex mutex;
    std::condition_variable parked;
    Instant now;
    // Keyed by deadline so advance takes the due sleepers as one prefix; equal deadlines stay
    // separate entries.
    std::multimap<Instant, std::shared_ptr<ManualSleeper>> sleepers;

    // Parks the sleeper, or resumes it at once when its deadline has been reached meanwhile.
    void park(Instant deadline, const std::shared_ptr<ManualSleeper>& sleeper) {
        {
            std::lock_guard lock(mutex);
            if (deadline > now) {
                sleepers.emplace(deadline, sleeper);
                parked.notify_all();
                return;
            }
        }
        // This resume comes from inside the withContinuation body, so the task goes on without
        // suspending.
        if (sleeper->claim()) sleeper->continuation->resume(false);
    }

    void cancel(const std::shared_ptr<ManualSleeper>& sleeper) {
        // Losing the claim means advance or park has already resumed this sleeper.
        if (!sleeper->claim()) return;
        {
            std::lock_guard lock(mutex);
            auto found = std::find_if(sleepers.begin(), sleepers.end(),
                                      [&](const auto& entry) { return entry.second == sleeper; });
            // Not found when advance took the entry out but lost the claim to this call; the
            // search is linear because entries are keyed by deadline.
            if (found != sleepers.end()) sleepers.erase(found);
        }
        sleeper->continuation->resume(true);
    }

    // Moves the time to step(now), never back, and resumes the sleepers that are due.
    template <class Step>
    void advance(Step step) {
        std::vector<std::shared_ptr<ManualSleeper>> due;
        {
            std::lock_guard lock(mutex);
            // max keeps time from going back: at now 5s, advance to 3s leaves now at 5s and takes
            // no sleeper.
            now = std::max(now, step(now));
            // upper_bound counts deadlines equal to now as due: a sleeper at 10s resumes when now
            // becomes exactly 10s.
            auto end = sleepers.upper_bound(now);
            for (auto entry = sleepers.begin(); entry != end; ++entry) due.push_back(entry->second);
            sleepers.erase(sleepers.begin(), end);
        }
        for (auto& sleeper : due) {
            if (sleeper->claim()) sleeper->continuation->resume(false);
        }
    }
};

namespace {

Task<void> sleepOnManualClock(std::shared_ptr<ManualClock::State> state, ManualClock::Instant deadline) {
    auto& context = detail::requireCurrentTask("ManualClock::sleep");
    if (context.isCancelled()) throw CancellationError();
    auto sleeper = std::make_shared<ManualSleeper>();
    auto wait = withContinuation<bool>([state, deadline, sleeper](Continuation<bool> continuation) {
        sleeper->continuation.emplace(std::move(continuation));
        state->park(deadline, sleeper);
        // Registered after parking: if park already resumed the sleeper, a later cancellation
        // finds the claim taken and does nothing.
        sleeper->registration = detail::requireCurrentTask("ManualClock::sleep")
                                    .addCancellationHandler([state, sleeper] { state->cancel(sleeper); });
    });
    // No exception crosses the wait, so the handler is always removed here.
    auto cancelled = co_await wait;
    context.removeCancellationHandler(sleeper->registration);
    if (cancelled) throw CancellationError();
}

} // namespace

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}

ManualClock::Instant ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

Task<void> ManualClock::sleep(Instant deadline, std::optional<Duration>) const {
    return sleepOnManualClock(state_, deadline);
}

void ManualClock::advance(Duration duration) const {
    state_->advance([duration](Instant now) { return now + duration; });
}

void ManualClock::advance(Instant to) const {
    state_->advance([to](Instant) { return to; });
}

std::size_t ManualClock::sleeperCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->sleepers.size();
}

void ManualClock::waitForSleepers(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    // Counts entries still parked; sleepers that advance or cancellation took out no longer count.
    state_->parked.wait(lock, [&] { return state_->sleepers.size() >= count; });
}

} // namespace Concurrency
