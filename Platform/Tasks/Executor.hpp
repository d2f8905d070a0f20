#pragma once

#include <functional>
#include <memory>

namespace Concurrency {

// A unit of work posted to an executor.
using Job = std::move_only_function<void()>;

// Where a task's code runs: the shared pool or an actor's serial executor.
class Executor {
public:
    virtual ~Executor() = default;
    // Queues the job; never runs it inside the call.
    virtual void post(Job job) = 0;
    // Whether the calling thread is running a job of this executor right now.
    virtual bool isCurrent() const = 0;
};

// The process-wide task pool (one thread per hardware thread, at least two, and one more whenever
// all of them block where the pool is told so, up to four times as many in all). It lives until
// the process ends: suspended tasks may still refer to it while static objects are destroyed.
const std::shared_ptr<Executor>& sharedPool();

// A serial executor on the shared pool: its jobs run one at a time, in posting order.
std::shared_ptr<Executor> makeSerialExecutor();

// Blocks the calling (non-pool) thread until no job posted through this runtime is queued or
// running. Tests use it to show that something has *not* happened after everything runnable ran.
// Timers that have not fired yet are not jobs.
void waitForIdle();

} // namespace Concurrency
