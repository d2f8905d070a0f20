#include "Foundation/Concurrency/UnfairLock.hpp"

#include "Platform/Tasks/Spin.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace CVFoundation {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "the kernel waits on the lock word itself");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

namespace {

std::uint32_t* address(std::atomic<std::uint32_t>& word)
{
    return reinterpret_cast<std::uint32_t*>(&word);
}

} // namespace

void UnfairLock::lockContended() noexcept
{
    // Critical sections guarded by this lock are a few instructions long: a short spin usually
    // sees the holder leave without a system call.
    const bool taken = Concurrency::spinUntil(64, [this] {
        std::uint32_t expected = unlocked;
        return word.load(std::memory_order_relaxed) == unlocked &&
               word.compare_exchange_weak(expected, locked, std::memory_order_acquire, std::memory_order_relaxed);
    });
    if (taken) {
        return;
    }
    // From here on the word says "waiters may exist", so the holder's unlock wakes one of us.
    // A thread that takes the lock this way keeps that mark; at worst it costs one spare wake-up.
    while (word.exchange(lockedWithWaiters, std::memory_order_acquire) != unlocked) {
        syscall(SYS_futex, address(word), FUTEX_WAIT_PRIVATE, lockedWithWaiters, nullptr, nullptr, 0);
    }
}

void UnfairLock::wakeOne() noexcept
{
    syscall(SYS_futex, address(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace CVFoundation
