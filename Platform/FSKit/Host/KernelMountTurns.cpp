#include "Platform/FSKit/Host/KernelMountTurns.hpp"

#include "Platform/Tasks/WorkerPool.hpp"

#include <utility>

namespace FSKit {

KernelMountTurns::Turn::Turn(KernelMountTurns& owner, NodeID node, std::shared_ptr<Place> place)
    : owner_(&owner), node_(node), place_(std::move(place))
{
}

KernelMountTurns::Turn::Turn(Turn&& other) noexcept
    : owner_(other.owner_), node_(other.node_), place_(std::move(other.place_))
{
}

KernelMountTurns::Turn::~Turn()
{
    if (place_) owner_->pass(node_, place_);
}

Concurrency::Task<void> KernelMountTurns::Turn::arrived()
{
    {
        std::lock_guard lock(owner_->mutex_);
        if (place_->current) co_return;
    }
    // Named before it is awaited: GCC 12 destroys a lambda made inside a co_await expression twice.
    auto waiting = Concurrency::withContinuation<void>(
        [owner = owner_, place = place_](Concurrency::Continuation<void> waiter) { owner->wait(place, std::move(waiter)); });
    co_await waiting;
}

KernelMountTurns::Turn KernelMountTurns::take(NodeID node)
{
    auto place = std::make_shared<Place>();
    std::lock_guard lock(mutex_);
    auto& line = lines_[node];
    place->current = line.empty();
    line.push_back(place);
    return Turn(*this, node, std::move(place));
}

void KernelMountTurns::wait(const std::shared_ptr<Place>& place, Concurrency::Continuation<void> waiter)
{
    {
        std::lock_guard lock(mutex_);
        if (!place->current) {
            // Resumed by the pass that makes it current.
            place->waiter.emplace(std::move(waiter));
            return;
        }
    }
    waiter.resume();
}

void KernelMountTurns::pass(NodeID node, const std::shared_ptr<Place>& place)
{
    std::optional<Concurrency::Continuation<void>> next;
    {
        std::lock_guard lock(mutex_);
        const auto found = lines_.find(node);
        auto& line = found->second;
        // A turn given up before it came (its request went no further) only leaves the line.
        std::erase(line, place);
        if (line.empty()) {
            lines_.erase(found);
        } else if (!line.front()->current) {
            line.front()->current = true;
            next = std::exchange(line.front()->waiter, std::nullopt);
        }
    }
    // Resuming only schedules the waiting task: on a pool thread (or a kernel thread that runs
    // what it keeps), to run here once the passing job is done, rather than waking another
    // thread for it.
    const Concurrency::detail::ResumeHereScope handOver;
    if (next) next->resume();
}

} // namespace FSKit
