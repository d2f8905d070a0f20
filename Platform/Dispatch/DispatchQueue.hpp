#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace Dispatch {

class DispatchSource;

// A serial queue: work items run one after another, in submission order, on the threads of the
// shared task pool (one at a time, like the platform's queues; no thread of its own), except that
// an uncontended `sync` runs its block on the caller's thread. Items should not block for long:
// they hold a pool thread meanwhile. Copies share one queue; releasing the last copy (once every
// source delivering on it is gone) waits for the submitted work to run, unless it is released
// inside one of the queue's own items, whose later items then still run.
class DispatchQueue {
public:
    explicit DispatchQueue(std::string label);

    const std::string& label() const;

    // Runs `work` later on a pool thread, as the queue's next item; returns at once.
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

    struct Core;

private:
    friend class DispatchSource;
    struct Owner;

    void runSync(const std::function<void()>& work) const;

    std::shared_ptr<Owner> owner;
};

} // namespace Dispatch
