#pragma once

#include "Foundation/Concurrency/Protected.hpp"
#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Task.hpp"

#include <cstdint>
#include <deque>
#include <optional>

namespace CVFoundation {

/// A lock for tasks, held for reading by any number of tasks or for writing by one, with a single
/// pending upgrade from reading to writing. Waiting tasks are suspended, never blocked, queued
/// first-in first-out, and stay suspended through cancellation. A reader joins a lock held for
/// reading at once, ahead of queued writers and of a pending upgrade.
///
/// The lock knows no owner: any task may unlock, upgrade or downgrade on behalf of a holder, and a
/// holder ends every hold with exactly one `unlock()`, whatever mode it holds by then. A broken
/// pairing stops the process with "Illegal lock state".
class AsyncReadWriteLock {
public:
    /// The stronger mode is the greater.
    enum class Mode : std::uint8_t { reading = 0, writing = 1 };

    AsyncReadWriteLock() = default;
    AsyncReadWriteLock(const AsyncReadWriteLock&) = delete;
    AsyncReadWriteLock& operator=(const AsyncReadWriteLock&) = delete;

    /// Takes the lock in `mode`, suspending until it is granted.
    Concurrency::Task<void> lock(Mode mode);

    /// Takes the lock only if `lock(mode)` would grant it at once.
    bool tryLock(Mode mode);

    /// For a holder in `reading`: turns its hold into `writing`, suspending until it is the only
    /// holder. False at once (keeping the read hold) when another upgrade is already pending.
    Concurrency::Task<bool> upgrade();

    /// As `upgrade()` without waiting: true only if the caller is the only holder.
    bool tryUpgrade();

    /// For the one holder in `writing`: turns its hold into `reading` and admits the readers at
    /// the head of the queue.
    void downgrade();

    /// Gives up one hold.
    void unlock();

private:
    struct Contender {
        Mode mode;
        Concurrency::Continuation<void> continuation;
    };

    struct State {
        std::optional<Mode> mode;          // absent exactly while `count` is 0
        std::int64_t count = 0;            // 1 when writing, 1 or more when reading
        std::optional<Concurrency::Continuation<bool>> upgrade; // one of the holders
        std::deque<Contender> contenders;  // oldest first; non-empty only while held
    };

    // What an upgrade request finds under the lock.
    enum class UpgradeDecision { granted, refused, mustWait };

    static bool grantAtOnce(State& state, Mode mode);
    static UpgradeDecision decideUpgrade(State& state);
    static void incrementCount(State& state);
    static void admitContenders(State& state);

    Protected<State> state{State{}};
};

} // namespace CVFoundation
