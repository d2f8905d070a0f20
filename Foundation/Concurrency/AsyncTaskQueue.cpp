#include "Foundation/Concurrency/AsyncTaskQueue.hpp"

#include "Foundation/Extensions/FatalError.hpp"
#include "Platform/Tasks/TaskGroup.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

namespace CVFoundation {

namespace {

Concurrency::Task<void> resolveWhenRun(AsyncFuture<void, Never>::Promise promise)
{
    promise.resolve();
    co_return;
}

} // namespace

AsyncTaskQueue::AsyncTaskQueue(Mode mode, bool activate)
    : AsyncTaskQueue(mode, activate, Concurrency::AsyncStream<Item>::make())
{
}

AsyncTaskQueue::AsyncTaskQueue(
    Mode mode, bool activate,
    std::pair<Concurrency::AsyncStream<Item>, Concurrency::AsyncStream<Item>::Continuation> made)
    : mode_(mode)
    , stream(std::move(made.first))
    , continuation(std::move(made.second))
{
    if (activate) {
        this->activate();
    }
}

AsyncTaskQueue::~AsyncTaskQueue()
{
    continuation.finish();
}

void AsyncTaskQueue::activate()
{
    admission->activate();
    Concurrency::spawn([items = Items(stream), admission = admission] { return work(items, admission); });
}

void AsyncTaskQueue::async(bool barrier, Operation operation)
{
    const bool isBarrier = barrier || mode_ == Mode::serial;
    // After the queue is gone nobody can enqueue, so a refused item cannot happen here.
    admission->enqueue(isBarrier, [&] { static_cast<void>(continuation.yield(Item{isBarrier, std::move(operation)})); });
}

Concurrency::Task<void> AsyncTaskQueue::wait()
{
    auto made = AsyncFuture<void, Never>::makeFuture();
    // A barrier in either mode: it runs only after everything enqueued before it.
    async(true, [promise = std::move(made.second)] { return resolveWhenRun(promise); });
    auto future = std::move(made.first);
    co_await future->value();
}

Concurrency::Task<std::optional<AsyncTaskQueue::Item>> AsyncTaskQueue::nextItem(Items items)
{
    std::optional<Item> item;
    try {
        auto next = co_await items.next();
        item = std::move(next);
    } catch (...) {
        // A failing iterator counts as the end of the items.
    }
    co_return std::move(item);
}

Concurrency::Task<void> AsyncTaskQueue::runItem(Operation operation)
{
    try {
        co_await operation();
    } catch (...) {
        fatalError("AsyncTaskQueue item failed");
    }
}

Concurrency::Task<std::optional<AsyncTaskQueue::Item>> AsyncTaskQueue::runOrdinaryItems(
    Concurrency::DiscardingTaskGroup& group, Items items, Item first)
{
    std::optional<Item> item(std::move(first));
    while (item && !item->barrier) {
        group.addTask([operation = std::move(item->operation)]() mutable { return runItem(std::move(operation)); });
        // The children started so far keep running while the worker waits for more items.
        auto next = co_await nextItem(items);
        item = std::move(next);
    }
    co_return std::move(item);
}

Concurrency::Task<void> AsyncTaskQueue::work(Items items, std::shared_ptr<AsyncTaskQueueAdmission> admission)
{
    auto item = co_await nextItem(items);
    while (item) {
        if (item->barrier) {
            // Nothing else of this queue runs until the barrier has finished: the items let
            // through in place before it was enqueued end first, and none starts until it ends.
            co_await admission->inPlaceItemsEnded();
            co_await runItem(std::move(item->operation));
            admission->endBarrier();
            auto next = co_await nextItem(items);
            item = std::move(next);
        } else {
            // The group ends only when every item of the run has finished.
            auto first = std::move(*item);
            auto runGroup = [&items, &first](Concurrency::DiscardingTaskGroup& group) {
                return runOrdinaryItems(group, items, std::move(first));
            };
            auto next = co_await Concurrency::withDiscardingTaskGroup(std::move(runGroup));
            item = std::move(next);
        }
    }
}

} // namespace CVFoundation
