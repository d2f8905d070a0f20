#pragma once

// Waiting for another thread by spinning, for holds too short to be worth sleeping through (a
// sleep and its wake-up are two thread switches).

namespace Concurrency {

// Tells the processor this thread is spinning, so it gives the other side of its core way.
inline void spinPause() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Tries `attempt` up to `attempts` times, pausing between tries: whether one succeeded.
template <typename Attempt>
bool spinUntil(int attempts, Attempt&& attempt)
{
    for (int tried = 0; tried < attempts; ++tried) {
        if (attempt()) {
            return true;
        }
        spinPause();
    }
    return false;
}

} // namespace Concurrency
