#pragma once

#include "Foundation/Concurrency/AsyncFuture.hpp"
#include "Foundation/Concurrency/AsyncIterator.hpp"
#include "Foundation/Concurrency/AsyncTaskQueueAdmission.hpp"
#include "Foundation/Extensions/Result.hpp"
#include "Foundation/Extensions/TaskValue.hpp"
#include "Platform/Tasks/AsyncStream.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace Concurrency {
class DiscardingTaskGroup;
} // namespace Concurrency

namespace CVFoundation {

/// Runs asynchronous work items in the order in which they are enqueued. A barrier item runs
/// alone: after everything enqueued before it has finished and before anything enqueued after it
/// starts. Consecutive ordinary items run together. One worker task drains the queue; nothing of
/// it responds to cancellation.
///
/// An ordinary item of `sync` that finds no barrier waiting or running skips the worker: it starts
/// at once in the caller's thread, as a task of its own, and the caller goes on in place when it
/// ends without suspending. Going through the worker costs a hand-over to it and one to the item's
/// task, each a thread wake-up, which dominated a channel round trip.
class AsyncTaskQueue {
public:
    enum class Mode : std::uint8_t {
        serial = 0,     // every item is a barrier
        concurrent = 1, // items are barriers only when enqueued as such
    };

    /// A work item's operation. It must not throw: an item that fails stops the process, since
    /// nobody could receive its error and the queue would stop with it. `sync` carries errors.
    using Operation = std::move_only_function<Concurrency::Task<void>()>;

    /// With `activate` false, items are buffered until `activate()`.
    explicit AsyncTaskQueue(Mode mode, bool activate = true);
    /// Finishes the stream: the worker still runs the items enqueued before, then ends.
    ~AsyncTaskQueue();
    AsyncTaskQueue(const AsyncTaskQueue&) = delete;
    AsyncTaskQueue& operator=(const AsyncTaskQueue&) = delete;

    Mode mode() const { return mode_; }

    /// Starts the worker; a second call stops the process with "AsyncTaskQueue active".
    void activate();

    /// Enqueues an item and returns at once; safe from any thread.
    void async(bool barrier, Operation operation);

    /// Enqueues `operation()` (a Task) and waits, ignoring cancellation, for its value or error.
    template <class SyncOperation>
    auto sync(bool barrier, SyncOperation operation)
        -> Concurrency::Task<TaskValueOf<SyncOperation>>
    {
        using Value = TaskValueOf<SyncOperation>;
        if (!barrier && mode_ == Mode::concurrent && admission->admitInPlace()) {
            auto inPlace = [admission = admission, operation = std::move(operation)]() mutable {
                return runAdmitted<Value>(std::move(admission), std::move(operation));
            };
            auto running = Concurrency::runInPlace(std::move(inPlace));
            if constexpr (std::is_void_v<Value>) {
                co_await std::move(running);
                co_return;
            } else {
                auto value = co_await std::move(running);
                co_return value;
            }
        }
        auto made = AsyncFuture<Value>::makeFuture();
        async(barrier, [promise = std::move(made.second), operation = std::move(operation)]() mutable {
            return resolveWithOutcome<Value>(std::move(promise), std::move(operation));
        });
        auto future = std::move(made.first);
        if constexpr (std::is_void_v<Value>) {
            co_await future->value();
        } else {
            auto value = co_await future->value();
            co_return value;
        }
    }

    /// Returns when every item enqueued before the call has finished.
    Concurrency::Task<void> wait();

private:
    struct Item {
        bool barrier;
        Operation operation;
    };
    using Items = SendableAsyncIterator<Item>;

    AsyncTaskQueue(Mode mode, bool activate,
                   std::pair<Concurrency::AsyncStream<Item>, Concurrency::AsyncStream<Item>::Continuation> stream);

    // The worker holds the iterator and the admission, nothing of the queue, so it may outlive it.
    static Concurrency::Task<void> work(Items items, std::shared_ptr<AsyncTaskQueueAdmission> admission);
    // Starts the run of ordinary items that begins with `first`; gives the item that ended it.
    static Concurrency::Task<std::optional<Item>> runOrdinaryItems(Concurrency::DiscardingTaskGroup& group,
                                                                   Items items, Item first);
    static Concurrency::Task<std::optional<Item>> nextItem(Items items);
    static Concurrency::Task<void> runItem(Operation operation);

    template <class Value, class SyncOperation>
    static Concurrency::Task<void> resolveWithOutcome(typename AsyncFuture<Value>::Promise promise,
                                                      SyncOperation operation)
    {
        auto outcome = co_await resultCatching(std::move(operation));
        promise.resolve(std::move(outcome));
    }

    template <class Value, class SyncOperation>
    static Concurrency::Task<Value> runAdmitted(std::shared_ptr<AsyncTaskQueueAdmission> admission, SyncOperation operation)
    {
        auto outcome = co_await resultCatching(std::move(operation));
        admission->endInPlace();
        if (!outcome) {
            co_await Concurrency::fail(std::move(outcome.error()));
        }
        if constexpr (!std::is_void_v<Value>) {
            co_return std::move(*outcome);
        }
    }

    const Mode mode_;
    std::shared_ptr<AsyncTaskQueueAdmission> admission = std::make_shared<AsyncTaskQueueAdmission>();
    Concurrency::AsyncStream<Item> stream;
    Concurrency::AsyncStream<Item>::Continuation continuation;
};

} // namespace CVFoundation
