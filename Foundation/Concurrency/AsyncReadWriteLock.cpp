#include "Foundation/Concurrency/AsyncReadWriteLock.hpp"

#include "Foundation/Extensions/FatalError.hpp"
#include "Platform/Tasks/WorkerPool.hpp"

#include <limits>

namespace CVFoundation {

namespace {

[[noreturn]] void illegalLockState()
{
    fatalError("Illegal lock state");
}

} // namespace

void AsyncReadWriteLock::incrementCount(State& state)
{
    if (state.count == std::numeric_limits<std::int64_t>::max()) {
        fatalError();
    }
    ++state.count;
}

bool AsyncReadWriteLock::grantAtOnce(State& state, Mode mode)
{
    if (!state.mode) {
        state.mode = mode;
        state.count = 1;
        return true;
    }
    // Readers join a read hold even past queued writers and a pending upgrade.
    if (*state.mode == Mode::reading && mode == Mode::reading) {
        incrementCount(state);
        return true;
    }
    return false;
}

Concurrency::Task<void> AsyncReadWriteLock::lock(Mode mode)
{
    if (tryLock(mode)) {
        co_return;
    }
    auto grantOrQueue = [this, mode](Concurrency::Continuation<void> continuation) {
        state.withLock([&](State& state) {
            // The lock may have changed hands since the first attempt.
            if (grantAtOnce(state, mode)) {
                continuation.resume();
            } else {
                state.contenders.push_back(Contender{mode, std::move(continuation)});
            }
        });
    };
    co_await Concurrency::withContinuation<void>(std::move(grantOrQueue));
}

bool AsyncReadWriteLock::tryLock(Mode mode)
{
    return state.withLock([mode](State& state) { return grantAtOnce(state, mode); });
}

AsyncReadWriteLock::UpgradeDecision AsyncReadWriteLock::decideUpgrade(State& state)
{
    if (state.mode != Mode::reading) {
        illegalLockState();
    }
    if (state.count == 1) {
        state.mode = Mode::writing;
        return UpgradeDecision::granted;
    }
    return state.upgrade ? UpgradeDecision::refused : UpgradeDecision::mustWait;
}

Concurrency::Task<bool> AsyncReadWriteLock::upgrade()
{
    const auto first = state.withLock([](State& state) { return decideUpgrade(state); });
    if (first != UpgradeDecision::mustWait) {
        co_return first == UpgradeDecision::granted;
    }
    auto decideOrWait = [this](Concurrency::Continuation<bool> continuation) {
        state.withLock([&](State& state) {
            // Other holders may have left, or another upgrader come, since the first look.
            switch (decideUpgrade(state)) {
            case UpgradeDecision::granted:
                continuation.resume(true);
                break;
            case UpgradeDecision::refused:
                continuation.resume(false);
                break;
            case UpgradeDecision::mustWait:
                state.upgrade.emplace(std::move(continuation));
                break;
            }
        });
    };
    auto granted = co_await Concurrency::withContinuation<bool>(std::move(decideOrWait));
    co_return granted;
}

bool AsyncReadWriteLock::tryUpgrade()
{
    return state.withLock([](State& state) {
        if (state.mode != Mode::reading) {
            illegalLockState();
        }
        if (state.count != 1) {
            return false;
        }
        state.mode = Mode::writing;
        return true;
    });
}

void AsyncReadWriteLock::downgrade()
{
    state.withLock([](State& state) {
        if (state.mode != Mode::writing || state.count != 1) {
            illegalLockState();
        }
        state.mode = Mode::reading;
        while (!state.contenders.empty() && state.contenders.front().mode == Mode::reading) {
            incrementCount(state);
            state.contenders.front().continuation.resume();
            state.contenders.pop_front();
        }
    });
}

void AsyncReadWriteLock::unlock()
{
    // A task the lock goes to runs, on a pool thread, on this one once the releasing job is done:
    // the releaser is about to end, and waking another thread would cost more than the wait.
    const Concurrency::detail::ResumeHereScope handOver;
    state.withLock([](State& state) {
        if (!state.mode || state.count < 1) {
            illegalLockState();
        }
        if (state.count > 1) {
            --state.count;
            if (state.count == 1 && state.upgrade) {
                // The one holder left is the upgrader.
                state.mode = Mode::writing;
                auto upgrader = std::move(*state.upgrade);
                state.upgrade.reset();
                upgrader.resume(true);
            }
            return;
        }
        state.mode.reset();
        state.count = 0;
        admitContenders(state);
    });
}

void AsyncReadWriteLock::admitContenders(State& state)
{
    // A freed lock goes to one writer, or to the run of readers at the head of the queue.
    while (!state.contenders.empty()) {
        auto& head = state.contenders.front();
        if (!state.mode) {
            state.mode = head.mode;
            state.count = 1;
        } else if (*state.mode == Mode::reading && head.mode == Mode::reading) {
            incrementCount(state);
        } else {
            break;
        }
        head.continuation.resume();
        state.contenders.pop_front();
    }
}

} // namespace CVFoundation
