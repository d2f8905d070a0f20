#pragma once

#include "Foundation/Concurrency/Protected.hpp"
#include "Foundation/Extensions/FatalError.hpp"
#include "Foundation/Extensions/TaskValue.hpp"
#include "Platform/Tasks/Actor.hpp"
#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Task.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <type_traits>
#include <utility>

namespace CVFoundation {

/// A counting semaphore for tasks. A task that finds no permit is suspended, not blocked, and
/// permits go to suspended tasks strictly in the order in which they called `wait()`. Waiting
/// ignores cancellation.
class AsyncSemaphore {
public:
    /// A negative number of permits stops the process.
    explicit AsyncSemaphore(std::int64_t value);
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    /// Takes a permit, suspending the calling task until one is handed to it.
    Concurrency::Task<void> wait();

    /// Gives a permit back: to the oldest waiting task if there is one, else to the count.
    /// It only schedules the task it resumes, so it may be called from any thread.
    void signal();

private:
    struct State {
        std::int64_t value;
        // Oldest first; non-empty only while `value` is 0.
        std::deque<Concurrency::Continuation<void>> continuations;
    };

    bool tryTake();

    Protected<State> state;
};

/// A value guarded by an `AsyncSemaphore` with one permit, for state whose operations themselves
/// suspend: operations on one instance run one at a time, in arrival order, and keep the permit
/// across their suspensions.
template <class Value>
class AsyncProtected {
    template <class Operation>
    using OperationValue = TaskValueOf<Operation, Value>;

public:
    explicit AsyncProtected(Value initial)
        : value(std::move(initial))
    {
    }
    AsyncProtected(const AsyncProtected&) = delete;
    AsyncProtected& operator=(const AsyncProtected&) = delete;

    /// Waits for the permit, then awaits `operation(Value&)` (which returns a Task) and gives the
    /// permit back, after a return and after a failure alike. The operation runs on the shared task
    /// pool, also when the caller is on an actor; the caller continues where it was.
    template <class Operation>
    auto withLock(Operation operation) -> Concurrency::Task<OperationValue<Operation>>
    {
        co_await semaphore.wait();
        Permit permit{semaphore};
        auto& guarded = present();
        auto onPool = Concurrency::runOnSharedPool(operation(guarded));
        if constexpr (std::is_void_v<OperationValue<Operation>>) {
            co_await onPool;
        } else {
            auto result = co_await onPool;
            co_return result;
        }
    }

    /// As `withLock(operation)`, but once it has the permit the operation runs on `isolation`.
    template <class Operation>
    auto withLock(Concurrency::ActorExecutor& isolation, Operation operation)
        -> Concurrency::Task<OperationValue<Operation>>
    {
        co_await semaphore.wait();
        Permit permit{semaphore};
        auto& guarded = present();
        if constexpr (std::is_void_v<OperationValue<Operation>>) {
            co_await isolation.run(operation(guarded));
        } else {
            auto result = co_await isolation.run(operation(guarded));
            co_return result;
        }
    }

    /// Waits for the permit and moves the value out; every later use stops the process.
    Concurrency::Task<Value> unwrap()
    {
        co_await semaphore.wait();
        Permit permit{semaphore};
        Value taken = std::move(present());
        value.reset();
        co_return taken;
    }

private:
    // Gives the permit back however the holder's scope is left.
    struct Permit {
        AsyncSemaphore& semaphore;
        ~Permit() { semaphore.signal(); }
    };

    Value& present()
    {
        if (!value) {
            fatalError("Protected value has been unwrapped");
        }
        return *value;
    }

    AsyncSemaphore semaphore{1};
    // Only the task that holds the permit reads or writes it.
    std::optional<Value> value;
};

} // namespace CVFoundation
