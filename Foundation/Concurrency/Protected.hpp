#pragma once

#include "Foundation/Concurrency/UnfairLock.hpp"
#include "Foundation/Extensions/FatalError.hpp"

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

namespace CVFoundation {

/// A value guarded by an unfair lock. Callers never touch the lock: they hand in a short
/// synchronous operation that receives the value in place. The lock is not recursive: the
/// operation must not use the same instance again.
///
/// The type can be neither copied nor moved, so the lock word keeps its address for the whole
/// life of the instance without an allocation of its own.
template <class Value>
class Protected {
public:
    Protected() requires std::default_initializable<Value>
        : value(std::in_place)
    {
    }

    explicit Protected(Value initial)
        : value(std::move(initial))
    {
    }

    Protected(const Protected&) = delete;
    Protected& operator=(const Protected&) = delete;

    /// Runs `operation(Value&)` under the lock and returns what it returns; an exception of the
    /// operation passes out after the lock has been released.
    template <class Operation>
    std::invoke_result_t<Operation&, Value&> withLock(Operation&& operation)
    {
        Guard guard(lock);
        return operation(stored());
    }

    template <class Operation>
    std::invoke_result_t<Operation&, const Value&> withLock(Operation&& operation) const
    {
        Guard guard(lock);
        return operation(stored());
    }

    /// Moves the value out; every later use of the instance stops the process.
    Value unwrap()
    {
        Guard guard(lock);
        Value taken = std::move(stored());
        value.reset();
        return taken;
    }

private:
    struct Guard {
        explicit Guard(UnfairLock& held) noexcept
            : held(held)
        {
            held.lock();
        }
        ~Guard() { held.unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        UnfairLock& held;
    };

    Value& stored()
    {
        requirePresent();
        return *value;
    }

    const Value& stored() const
    {
        requirePresent();
        return *value;
    }

    void requirePresent() const
    {
        if (!value) {
            fatalError("Protected value has been unwrapped");
        }
    }

    mutable UnfairLock lock;
    std::optional<Value> value;
};

} // namespace CVFoundation
