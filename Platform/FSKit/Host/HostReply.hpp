#pragma once

#include "Platform/FSKit/FSReply.hpp"
#include "Platform/FSKit/Host/HostMonitor.hpp"
#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/WorkerPool.hpp"

#include <atomic>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace FSKit {

// Runs on the replying thread with every reply, before the awaiting side sees it (the host counts
// the items a reply hands out there).
template <class T>
using HostReplyHook = std::function<void(const FSResult<T>&)>;

// Takes the reply, or why it cannot come (the violation, reported already).
template <class T>
using HostReplyArrival = std::move_only_function<void(std::expected<FSResult<T>, std::string>)>;

namespace detail {

// The meeting point of one reply callback and the host that waits for it. Each side can come
// first; the callback counts its calls and notices being dropped uncalled.
template <class T>
class ReplyState : public WatchedReply, public std::enable_shared_from_this<ReplyState<T>> {
public:
    ReplyState(std::shared_ptr<HostMonitor> monitor, std::string operation, HostReplyHook<T> hook)
        : monitor_(std::move(monitor)), operation_(std::move(operation)), hook_(std::move(hook)) {}

    void deliver(FSResult<T> result)
    {
        if (called_.exchange(true, std::memory_order_acq_rel)) {
            monitor_->report("reply callback of " + operation_ + " called more than once");
            return;
        }
        if (hook_) hook_(result);
        HostReplyArrival<T> waiter;
        std::optional<HostMonitor::WatchID> watched;
        {
            std::lock_guard lock(mutex_);
            if (phase_ == Phase::expired) return; // reported when the guard ran out
            phase_ = Phase::replied;
            result_.emplace(std::move(result));
            if (waiter_) {
                waiter.swap(waiter_);
                watched = std::exchange(watched_, std::nullopt);
                result = std::move(*result_);
            }
        }
        if (watched) monitor_->unwatch(*watched);
        if (waiter) waiter(std::move(result));
    }

    // The callback was destroyed; a reply it never gave can no longer come.
    void dropped()
    {
        if (called_.exchange(true, std::memory_order_acq_rel)) return;
        HostReplyArrival<T> waiter;
        std::optional<HostMonitor::WatchID> watched;
        {
            std::lock_guard lock(mutex_);
            phase_ = Phase::dropped;
            waiter.swap(waiter_);
            watched = std::exchange(watched_, std::nullopt);
        }
        if (watched) monitor_->unwatch(*watched);
        if (waiter) fail(waiter, "reply callback of " + operation_ + " destroyed without being called");
    }

    void expire() override
    {
        HostReplyArrival<T> waiter;
        {
            std::lock_guard lock(mutex_);
            if (phase_ != Phase::pending || !waiter_) return;
            phase_ = Phase::expired;
            waiter.swap(waiter_);
            watched_.reset();
        }
        // Expired only by the watchdog, which runs only with a guard.
        const auto guard = std::chrono::duration_cast<std::chrono::milliseconds>(*monitor_->hangGuard());
        fail(waiter, "reply callback of " + operation_ + " not called within the hang guard of " +
                          std::to_string(guard.count()) + " ms");
    }

    void await(HostReplyArrival<T> waiter)
    {
        std::unique_lock lock(mutex_);
        if (awaited_) {
            lock.unlock();
            fail(waiter, "reply of " + operation_ + " awaited more than once");
            return;
        }
        awaited_ = true;
        switch (phase_) {
        case Phase::replied: {
            auto result = std::move(*result_);
            lock.unlock();
            waiter(std::move(result));
            return;
        }
        case Phase::dropped:
            lock.unlock();
            fail(waiter, "reply callback of " + operation_ + " destroyed without being called");
            return;
        case Phase::expired:
        case Phase::pending:
            break;
        }
        waiter_ = std::move(waiter);
        // Watched under the lock so that a reply arriving now finds the id to unwatch.
        watched_ = monitor_->watch(this->weak_from_this());
    }

    bool hasArrived() const
    {
        std::lock_guard lock(mutex_);
        return phase_ == Phase::replied;
    }

private:
    enum class Phase { pending, replied, dropped, expired };

    void fail(HostReplyArrival<T>& waiter, const std::string& message)
    {
        monitor_->report(message);
        waiter(std::unexpected(message));
    }

    const std::shared_ptr<HostMonitor> monitor_;
    const std::string operation_;
    const HostReplyHook<T> hook_;
    std::atomic<bool> called_{false};
    mutable std::mutex mutex_;
    Phase phase_ = Phase::pending;
    bool awaited_ = false;
    std::optional<FSResult<T>> result_;
    HostReplyArrival<T> waiter_; // empty until awaited
    std::optional<HostMonitor::WatchID> watched_;
};

// The callable inside the FSReply handed to a volume.
template <class T>
class ReplyCallback {
public:
    explicit ReplyCallback(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
    ReplyCallback(ReplyCallback&&) noexcept = default;
    ReplyCallback& operator=(ReplyCallback&&) = delete;
    ~ReplyCallback()
    {
        if (state_) state_->dropped();
    }

    void operator()(FSResult<T> result) { state_->deliver(std::move(result)); }

private:
    std::shared_ptr<ReplyState<T>> state_;
};

} // namespace detail

// The host's side of one FSKit call: awaits the reply that the volume gives through its callback.
template <class T>
class HostReply {
public:
    explicit HostReply(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

    // The reply, once it comes. Throws MissingReply (after reporting the violation) when it cannot
    // come: the callback was dropped uncalled, or it was not called within the hang guard. Await once.
    // The awaiting task goes on on the thread that replied, once that thread's current job is done:
    // a volume replies as the last thing its operation does, and waking another thread for the
    // rest of the request would cost more than the rest itself.
    Concurrency::Task<FSResult<T>> value() const
    {
        auto state = state_;
        return Concurrency::withContinuation<FSResult<T>>([state](Concurrency::Continuation<FSResult<T>> waiter) {
            state->await([waiter = std::move(waiter)](std::expected<FSResult<T>, std::string> outcome) {
                const Concurrency::detail::ResumeHereScope resumeHere;
                if (outcome) {
                    waiter.resume(std::move(*outcome));
                } else {
                    waiter.resumeThrowing(MissingReply(outcome.error()));
                }
            });
        });
    }

    // The same without a task: `arrival` runs once, on the thread that replies (or on this one
    // when the reply is there already), with the reply or why it cannot come. For a host that
    // answers where the reply arrives instead of handing it to a task first; it must not block.
    // Instead of value(), never as well.
    void onArrival(HostReplyArrival<T> arrival) const { state_->await(std::move(arrival)); }

    // Whether the volume has replied yet.
    bool hasArrived() const { return state_->hasArrived(); }

private:
    std::shared_ptr<detail::ReplyState<T>> state_;
};

// A reply callback for a volume and the host's side of it.
template <class T>
std::pair<HostReply<T>, FSReply<T>> makeHostReply(std::shared_ptr<HostMonitor> monitor, std::string operation,
                                                   HostReplyHook<T> hook = {})
{
    auto state = std::make_shared<detail::ReplyState<T>>(std::move(monitor), std::move(operation), std::move(hook));
    return {HostReply<T>(state), FSReply<T>(detail::ReplyCallback<T>(state))};
}

} // namespace FSKit
