#pragma once

#include "Foundation/Extensions/DeferredTask.hpp"
#include "Platform/Tasks/Actor.hpp"
#include "Platform/Tasks/Cancellation.hpp"
#include "Platform/Tasks/Clock.hpp"
#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

namespace CVBroker {

/// Why a waiting party of a rendezvous did not meet its counterpart.
class BrokerError : public std::exception {
public:
    enum class Case {
        overridden, // a later party of the same role took its place
        timeout,    // its deadline passed first
    };

    explicit BrokerError(Case kind)
        : kind_(kind)
    {
    }

    Case kind() const { return kind_; }
    const char* what() const noexcept override;

    friend bool operator==(const BrokerError& a, const BrokerError& b) { return a.kind_ == b.kind_; }

private:
    Case kind_;
};

/// Pairs an advertiser, which offers a value under a key, with a discoverer, which wants the value
/// of that key. Whoever comes first waits until the other arrives, until a later party of its own
/// role takes its place (it fails with `overridden`) or until its deadline on `C` passes (it fails
/// with `timeout`). At most one party waits per key; keys are independent.
///
/// An actor: every operation, and every deadline timer, runs on the broker's own serial executor.
template <class Key, class Value, Concurrency::Clock C = Concurrency::ContinuousClock>
class Broker {
public:
    using Error = BrokerError;
    using Instant = typename C::Instant;

    explicit Broker(C clock = C())
        : core_(std::make_shared<Core>(std::move(clock)))
    {
    }

    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    /// The clock deadlines are measured on.
    const C& clock() const { return core_->clock; }

    /// Offers `value` under `key`; returns once a discoverer has taken it.
    Concurrency::Task<void> advertise(Key key, Value value, std::optional<Instant> deadline)
    {
        return core_->executor.run(advertiseIsolated(core_, std::move(key), std::move(value), deadline));
    }

    /// Asks for the value under `key`; returns the value an advertiser hands over.
    Concurrency::Task<Value> discover(Key key, std::optional<Instant> deadline)
    {
        return core_->executor.run(discoverIsolated(core_, std::move(key), deadline));
    }

private:
    struct Advertising {
        Value value;
        Concurrency::Continuation<void> continuation;
    };
    struct Discovering {
        Concurrency::Continuation<Value> continuation;
    };
    using State = std::variant<Advertising, Discovering>;

    struct Entry {
        State state;
        std::optional<Concurrency::TaskHandle<void>> timer;
    };

    // Everything below is touched only on `executor`, so it needs no lock. Operations in flight
    // keep it alive; timers only refer to it weakly.
    struct Core {
        explicit Core(C clock)
            : clock(std::move(clock))
        {
        }
        Concurrency::ActorExecutor executor;
        C clock;
        std::unordered_map<Key, Entry> states;
    };

    // Resumes the waiting party, whichever its role, with the error.
    static void fail(const State& state, Error::Case reason)
    {
        std::visit([reason](const auto& waiting) { waiting.continuation.resumeThrowing(Error(reason)); }, state);
    }

    static Concurrency::Task<void> advertiseIsolated(std::shared_ptr<Core> core, Key key, Value value,
                                                     std::optional<Instant> deadline)
    {
        if (auto found = core->states.find(key); found != core->states.end()) {
            if (auto* discovering = std::get_if<Discovering>(&found->second.state)) {
                discovering->continuation.resume(value);
                deregister(*core, key);
                co_return;
            }
            fail(found->second.state, Error::Case::overridden);
        }
        deregister(*core, key);
        auto waiting = Concurrency::withContinuation<void>(
            [core, key, value, deadline](Concurrency::Continuation<void> continuation) {
                registerEntry(core, key, Advertising{value, std::move(continuation)}, deadline);
            });
        co_await waiting;
    }

    static Concurrency::Task<Value> discoverIsolated(std::shared_ptr<Core> core, Key key,
                                                     std::optional<Instant> deadline)
    {
        if (auto found = core->states.find(key); found != core->states.end()) {
            if (auto* advertising = std::get_if<Advertising>(&found->second.state)) {
                Value value = advertising->value;
                advertising->continuation.resume();
                deregister(*core, key);
                co_return value;
            }
            fail(found->second.state, Error::Case::overridden);
        }
        deregister(*core, key);
        auto waiting = Concurrency::withContinuation<Value>(
            [core, key, deadline](Concurrency::Continuation<Value> continuation) {
                registerEntry(core, key, Discovering{std::move(continuation)}, deadline);
            });
        auto value = co_await waiting;
        co_return value;
    }

    // Stores the entry with its deadline timer (none without a deadline: it then waits until it is
    // matched or overridden).
    static void registerEntry(const std::shared_ptr<Core>& core, const Key& key, State state,
                              std::optional<Instant> deadline)
    {
        std::optional<Concurrency::TaskHandle<void>> timer;
        if (deadline) {
            std::weak_ptr<Core> weak = core;
            timer.emplace(CVFoundation::deferred(*deadline, std::nullopt, core->clock,
                                                 [weak, key] { return timerFired(weak, key); }));
        }
        core->states.insert_or_assign(key, Entry{std::move(state), std::move(timer)});
    }

    // Removes the entry, if any, and cancels its timer; its party is left as it is.
    static void deregister(Core& core, const Key& key)
    {
        auto found = core.states.find(key);
        if (found == core.states.end()) {
            return;
        }
        if (found->second.timer) {
            found->second.timer->cancel();
        }
        core.states.erase(found);
    }

    static Concurrency::Task<void> timerFired(std::weak_ptr<Core> weak, Key key)
    {
        auto core = weak.lock();
        if (!core) {
            co_return;
        }
        auto expire = core->executor.run(expireIsolated(core, std::move(key)));
        co_await expire;
    }

    static Concurrency::Task<void> expireIsolated(std::shared_ptr<Core> core, Key key)
    {
        // A timer whose entry was matched or replaced was cancelled on this executor; its sleep may
        // still have ended just before, so the check is made here, where the entries change.
        if (Concurrency::isCurrentTaskCancelled()) {
            co_return;
        }
        if (auto found = core->states.find(key); found != core->states.end()) {
            fail(found->second.state, Error::Case::timeout);
            core->states.erase(found);
        }
        co_return;
    }

    std::shared_ptr<Core> core_;
};

} // namespace CVBroker
