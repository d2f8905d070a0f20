#pragma once

#include <atomic>
#include <cstdint>

namespace CVFoundation {

/// A non-recursive lock in one 32-bit word, with no fairness between waiting threads.
/// Uncontended lock and unlock are one atomic operation each; contended waiters park in the kernel.
class UnfairLock {
public:
    UnfairLock() = default;
    UnfairLock(const UnfairLock&) = delete;
    UnfairLock& operator=(const UnfairLock&) = delete;

    void lock() noexcept
    {
        std::uint32_t expected = unlocked;
        if (!word.compare_exchange_strong(expected, locked, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            lockContended();
        }
    }

    void unlock() noexcept
    {
        // Only a word that recorded waiters needs a wake-up call.
        if (word.exchange(unlocked, std::memory_order_release) == lockedWithWaiters) {
            wakeOne();
        }
    }

private:
    static constexpr std::uint32_t unlocked = 0;
    static constexpr std::uint32_t locked = 1;
    static constexpr std::uint32_t lockedWithWaiters = 2;

    void lockContended() noexcept;
    void wakeOne() noexcept;

    std::atomic<std::uint32_t> word{unlocked};
};

} // namespace CVFoundation
