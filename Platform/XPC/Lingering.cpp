// The wait at exit for cancelled connections still lingering.

#include "Platform/XPC/Internal/Lingering.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace CVPlatformXPC::Lingering {

namespace {

struct State {
    std::mutex mutex;
    std::condition_variable allEnded;
    int count = 0; // guarded by mutex
    std::chrono::milliseconds limit = exitWaitLimit; // guarded by mutex
    std::function<void()> onWait;                    // guarded by mutex
};

// Never destroyed: connections end on the reactor's threads while the process exits.
State& state() {
    static State& shared = *new State();
    return shared;
}

// Runs from exit(), never from a signal handler: only a normal end waits, and only as long as the
// limit allows, so a peer that never answers cannot hold the process.
void waitAtExit() {
    State& shared = state();
    std::unique_lock lock(shared.mutex);
    if (shared.count == 0) {
        return;
    }
    if (auto onWait = shared.onWait) {
        lock.unlock();
        onWait();
        lock.lock();
    }
    if (!shared.allEnded.wait_for(lock, shared.limit, [&] { return shared.count == 0; })) {
        std::fprintf(stderr,
                     "xpc: exiting while %d cancelled connection(s) still wait for their peer; what it has not "
                     "taken yet is lost\n",
                     shared.count);
    }
}

} // namespace

void began() {
    // Registered on first use, so it runs before the exit destroys what existed by then.
    static const bool installed = std::atexit(waitAtExit) == 0;
    (void)installed;
    std::lock_guard lock(state().mutex);
    ++state().count;
}

void ended() {
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    if (--shared.count == 0) {
        shared.allEnded.notify_all();
    }
}

void setExitWaitForTesting(std::chrono::milliseconds limit, std::function<void()> onWait) {
    std::lock_guard lock(state().mutex);
    state().limit = limit;
    state().onWait = std::move(onWait);
}

} // namespace CVPlatformXPC::Lingering
