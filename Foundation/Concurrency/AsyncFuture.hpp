#pragma once

#include "Foundation/Concurrency/Protected.hpp"
#include "Foundation/Concurrency/Send.hpp"
#include "Foundation/Extensions/DeferredTask.hpp"
#include "Foundation/Extensions/FatalError.hpp"
#include "Foundation/Extensions/Result.hpp"
#include "Platform/Tasks/Cancellation.hpp"
#include "Platform/Tasks/Clock.hpp"
#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace CVFoundation {

/// A result produced once, by its `Promise`, and awaited by one task. Resolving twice, or waiting
/// twice, stops the process. `Failure` is the error type of a failed resolution
/// (`std::exception_ptr`: any error; `Never`: cannot fail).
template <class Value, class Failure = std::exception_ptr>
class AsyncFuture : public std::enable_shared_from_this<AsyncFuture<Value, Failure>> {
    struct MadeByMakeFuture {};

public:
    using ResultType = Result<Value, Failure>;
    /// Called, under the future's lock, when a deadline wait times out or its task is cancelled:
    /// it gives the wait's value or throws its error. It must be short and must not use the future.
    using OnTimeout = std::move_only_function<Value()>;

    /// The resolving half; copied freely and usable from any thread, also outside any task.
    struct Promise {
        std::shared_ptr<AsyncFuture> future;

        /// Delivers the result; a failure is `std::unexpected(error)`.
        void resolve(ResultType result) const { future->deliver(std::move(result)); }

        /// Delivers a failure. Built in place: moving a failed result makes GCC 12 warn of the
        /// value it does not hold.
        void resolve(std::unexpected<Failure> failure) const
        {
            future->deliver(ResultType(std::unexpect, std::move(failure).error()));
        }

        /// Delivers a value.
        template <class V>
            requires(!std::is_void_v<Value> && std::is_constructible_v<Value, V &&> &&
                     !std::is_same_v<std::remove_cvref_t<V>, ResultType>)
        void resolve(V&& value) const
        {
            future->deliver(ResultType(std::in_place, std::forward<V>(value)));
        }

        void resolve() const
            requires std::is_void_v<Value>
        {
            future->deliver(ResultType());
        }
    };

    /// A new future, in which nothing has been delivered and nobody waits, and its promise.
    static std::pair<std::shared_ptr<AsyncFuture>, Promise> makeFuture()
    {
        auto future = std::make_shared<AsyncFuture>(MadeByMakeFuture{});
        Promise promise{future};
        return {std::move(future), std::move(promise)};
    }

    explicit AsyncFuture(MadeByMakeFuture) {}
    AsyncFuture(const AsyncFuture&) = delete;
    AsyncFuture& operator=(const AsyncFuture&) = delete;

    /// Waits for the resolution and gives its value, or throws its `Failure`. Ignores cancellation.
    Concurrency::Task<Value> value()
    {
        auto ready = state.withLock([](State& state) { return takeIfResolved(state); });
        if (ready) {
            if constexpr (std::is_same_v<Failure, std::exception_ptr>) {
                // Passed on as it is: raising it here only for the awaiter to catch costs more
                // than the whole wait.
                if (!ready->has_value()) {
                    co_await Concurrency::fail(std::move(*ready).error());
                }
            }
            co_return valueOrThrow(std::move(*ready));
        }
        // The waiter keeps the future alive while it is parked in it.
        auto self = this->shared_from_this();
        auto parkWaiter = [self](Concurrency::Continuation<Value> continuation) { self->park(std::move(continuation)); };
        auto waiting = Concurrency::withContinuation<Value>(std::move(parkWaiter));
        auto delivered = co_await std::move(waiting).settled();
        if (delivered.failed()) {
            co_await Concurrency::fail(delivered.takeError());
        }
        co_return delivered.take();
    }

    /// Waits for the resolution at most until the uptime deadline, or until the waiting task is
    /// cancelled: then it gives `onTimeout()`'s value or error, or, without `onTimeout`, throws
    /// the cancellation error. A task cancelled already when it starts the wait does not wait.
    Concurrency::Task<Value> get(Concurrency::DispatchTime deadline, OnTimeout onTimeout = {})
    {
        return deadlineWait(std::move(onTimeout), [deadline](std::shared_ptr<AsyncFuture> future, std::uint64_t number) {
            return deferred(deadline, [future, number] { return timeOutLater(future, number); });
        });
    }

    /// The same with the deadline an instant of `clock`.
    template <Concurrency::Clock C>
    Concurrency::Task<Value> get(typename C::Instant deadline, std::optional<typename C::Duration> tolerance,
                                 C clock, OnTimeout onTimeout = {})
    {
        return deadlineWait(std::move(onTimeout),
                            [deadline, tolerance, clock](std::shared_ptr<AsyncFuture> future, std::uint64_t number) {
                                return deferred(deadline, tolerance, clock,
                                                [future, number] { return timeOutLater(future, number); });
                            });
    }

    /// For a future of nothing: `value()`.
    Concurrency::Task<void> wait()
        requires std::is_void_v<Value>
    {
        return value();
    }

    /// For a future of nothing: the matching `get`.
    Concurrency::Task<void> wait(Concurrency::DispatchTime deadline, OnTimeout onTimeout = {})
        requires std::is_void_v<Value>
    {
        return get(deadline, std::move(onTimeout));
    }

    template <Concurrency::Clock C>
        requires std::is_void_v<Value>
    Concurrency::Task<void> wait(typename C::Instant deadline, std::optional<typename C::Duration> tolerance,
                                 C clock, OnTimeout onTimeout = {})
    {
        return get(deadline, tolerance, std::move(clock), std::move(onTimeout));
    }

private:
    struct Neutral {};
    struct Waiting {
        Concurrency::Continuation<Value> continuation;
        OnTimeout onTimeout;
        std::uint64_t number; // 0 for `value()`, which no timeout may end
    };
    struct Resolved {
        ResultType result;
    };
    struct Finished {};

    struct State {
        std::variant<Neutral, Waiting, Resolved, Finished> phase;
        // Each deadline wait has its own number, so that a timer or a cancellation of an earlier
        // wait can never end a later one.
        std::uint64_t lastWait = 0;
        // A deadline wait whose task was cancelled before it parked: it ends as soon as it parks.
        std::uint64_t cancelledWait = 0;
    };

    // Resolved: hands the result out and finishes. Neutral: nothing. Anything else: a second waiter.
    static std::optional<ResultType> takeIfResolved(State& state)
    {
        if (auto* resolved = std::get_if<Resolved>(&state.phase)) {
            ResultType result = std::move(resolved->result);
            state.phase = Finished{};
            return result;
        }
        if (!std::holds_alternative<Neutral>(state.phase)) {
            fatalError();
        }
        return std::nullopt;
    }

    static void resume(const Concurrency::Continuation<Value>& continuation, ResultType result)
    {
        if (!result) {
            if constexpr (std::is_same_v<Failure, std::exception_ptr>) {
                continuation.resume(std::move(result.error()));
            } else {
                continuation.resume(std::make_exception_ptr(std::move(result.error())));
            }
        } else if constexpr (std::is_void_v<Value>) {
            continuation.resume();
        } else {
            continuation.resume(std::move(*result));
        }
    }

    // The outcome of a wait that timed out or whose task was cancelled.
    static void resumeTimedOut(const Concurrency::Continuation<Value>& continuation, OnTimeout& onTimeout)
    {
        if (!onTimeout) {
            continuation.resumeThrowing(Concurrency::CancellationError());
            return;
        }
        try {
            if constexpr (std::is_void_v<Value>) {
                onTimeout();
                continuation.resume();
            } else {
                continuation.resume(onTimeout());
            }
        } catch (...) {
            continuation.resume(std::current_exception());
        }
    }

    void deliver(ResultType result)
    {
        state.withLock([&](State& state) {
            if (auto* waiting = std::get_if<Waiting>(&state.phase)) {
                auto continuation = std::move(waiting->continuation);
                state.phase = Finished{};
                resume(continuation, std::move(result));
            } else if (std::holds_alternative<Neutral>(state.phase)) {
                state.phase = Resolved{send(std::move(result))};
            } else {
                fatalError();
            }
        });
    }

    // Parks the waiter of `value()`, or hands it a result that arrived since the first look.
    void park(Concurrency::Continuation<Value> continuation)
    {
        state.withLock([&](State& state) {
            if (auto ready = takeIfResolved(state)) {
                resume(continuation, std::move(*ready));
            } else {
                state.phase = Waiting{std::move(continuation), {}, 0};
            }
        });
    }

    // Ends deadline wait `number` with its timeout outcome if it is parked; if it has not
    // parked yet, it will end as soon as it does.
    void timeOut(std::uint64_t number)
    {
        state.withLock([&](State& state) {
            auto* waiting = std::get_if<Waiting>(&state.phase);
            if (waiting && waiting->number == number) {
                auto continuation = std::move(waiting->continuation);
                auto onTimeout = std::move(waiting->onTimeout);
                state.phase = Neutral{};
                resumeTimedOut(continuation, onTimeout);
            } else if (std::holds_alternative<Neutral>(state.phase) && state.lastWait == number) {
                state.cancelledWait = number;
            }
        });
    }

    static Concurrency::Task<void> timeOutLater(std::shared_ptr<AsyncFuture> future, std::uint64_t number)
    {
        future->timeOut(number);
        co_return;
    }

    // The common part of the deadline waits; `startTimer(future, number)` starts the deferred task
    // that times wait `number` out.
    template <class StartTimer>
    Concurrency::Task<Value> deadlineWait(OnTimeout onTimeout, StartTimer startTimer)
    {
        std::uint64_t number = 0;
        auto ready = state.withLock([&number](State& state) {
            auto result = takeIfResolved(state);
            if (!result) {
                number = ++state.lastWait;
            }
            return result;
        });
        if (ready) {
            co_return valueOrThrow(std::move(*ready));
        }
        auto self = this->shared_from_this();
        std::optional<Concurrency::TaskHandle<void>> timer;
        auto parkWithTimer = [&](Concurrency::Continuation<Value> continuation) {
            state.withLock([&](State& state) {
                if (auto ready = takeIfResolved(state)) {
                    resume(continuation, std::move(*ready));
                } else if (state.cancelledWait == number) {
                    resumeTimedOut(continuation, onTimeout);
                } else {
                    timer.emplace(startTimer(self, number));
                    state.phase = Waiting{std::move(continuation), std::move(onTimeout), number};
                }
            });
        };
        auto waitUntilEnded = [&] {
            return Concurrency::withTaskCancellationHandler(
                Concurrency::withContinuation<Value>(parkWithTimer), [self, number] { self->timeOut(number); });
        };
        auto waited = co_await resultCatching(std::move(waitUntilEnded));
        if (timer) {
            timer->cancel();
        }
        co_return valueOrThrow(std::move(waited));
    }

    Protected<State> state;
};

} // namespace CVFoundation
