#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace Dispatch {

class DispatchSourceRead;

// A serial queue: work items run one after another, in submission order, on the queue's own
// thread (so blocking work submitted with `async` never stalls the task pool), except that an
// uncontended `sync` runs its block on the caller's thread. Copies share one queue; its
// thread ends once the last copy (and every source delivering on it) is gone and the submitted
// work has run.
class DispatchQueue {
public:
    explicit DispatchQueue(std::string label);

    const std::string& label() const;

    // Runs `work` later on the queue's thread; returns at once.
    void async(std::function<void()> work) const;

    // Runs `work` as an item of the queue (after everything submitted before, overlapping no
    // other item) and blocks the caller until it has run; returns its result or rethrows its
    // exception. When nothing submitted before is waiting, it runs on the caller's thread.
    // Calling it from inside an item of the same queue is a fatal error (it could never run).
    template <class F>
    std::invoke_result_t<F&> sync(F work) const
    {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            runSync([&work] { work(); });
        } else {
            std::optional<R> result;
            runSync([&work, &result] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    // Whether the caller runs inside an item of this queue (a work item, a `sync` block or a
    // source handler).
    bool isCurrent() const;

    // A queue whose last copy goes inside one of its own items cannot join its thread there; the
    // thread is handed over and joined later (when another such thread is handed over after it
    // has ended, or at exit). This joins every thread handed over so far, waiting for the ones
    // still finishing their last items. Never call it from a queue's item.
    static void joinAbandonedThreads();

    struct Core;

private:
    friend class DispatchSourceRead;
    struct Owner;

    void runSync(const std::function<void()>& work) const;

    std::shared_ptr<Owner> owner;
};

} // namespace Dispatch
