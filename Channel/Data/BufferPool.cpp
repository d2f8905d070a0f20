/*
 * Lends byte buffers through leases and reuses those whose size falls within the pooled range.
 * `lease` hands out the smallest kept buffer that is large enough, or allocates a fresh one. A
 * lease that carries the pool gives its storage back through `giveBack` when it is destroyed; a
 * lease outside the range carries no pool, so its storage is simply freed. `adopt` turns a lease
 * into a data region, and the buffer goes back once the last reference to that region goes.
 */
#include "Channel/Data/BufferPool.hpp"

#include <algorithm>

namespace CVChannel {

std::shared_ptr<BufferPool> BufferPool::make(std::size_t pooledSize, std::size_t largestPooledSize, std::size_t keptCount)
{
    return std::make_shared<BufferPool>(MadeByMake{}, pooledSize, largestPooledSize, keptCount);
}

BufferPool::BufferPool(MadeByMake, std::size_t pooledSize, std::size_t largestPooledSize, std::size_t keptCount)
    : pooledSize(pooledSize)
    , largestPooledSize(largestPooledSize)
    , keptCount(keptCount)
{
}

BufferPool::Lease::Lease(std::shared_ptr<BufferPool> pool, std::unique_ptr<std::byte[]> storage, std::size_t capacity, std::size_t count)
    : pool(std::move(pool))
    , storage(std::move(storage))
    , capacity(capacity)
    , count(count)
{
}

BufferPool::Lease::~Lease()
{
    // Only a live lease gives back: a defaulted move leaves the moved-from lease with a null pool
    // and null storage.
    if (pool && storage) {
        pool->giveBack(std::move(storage), capacity);
    }
}

DiscontiguousData::RegionReference BufferPool::Lease::adopt() &&
{
    // The region's release hands the storage back through a lease of its own.
    auto returning = std::make_shared<Lease>(std::move(*this));
    const std::span<std::byte> buffer = returning->bytes();
    // The deallocator ignores its arguments; dropping the shared lease runs its destructor, and
    // that gives the storage back.
    return DiscontiguousData::makeBuffer(buffer, [returning](std::byte*, std::size_t) mutable { returning.reset(); });
}

BufferPool::Lease BufferPool::lease(std::size_t count)
{
    if (count < pooledSize || count > largestPooledSize) {
        // Not pooled, so the pool is null. At least one byte is allocated, so the storage is never
        // null even when `count` is 0.
        return Lease(nullptr, std::make_unique_for_overwrite<std::byte[]>(std::max<std::size_t>(count, 1)), count, count);
    }
    {
        std::lock_guard lock(mutex);
        // The smallest kept buffer that is large enough.
        auto best = kept.end();
        for (auto candidate = kept.begin(); candidate != kept.end(); ++candidate) {
            if (candidate->capacity >= count && (best == kept.end() || candidate->capacity < best->capacity)) {
                best = candidate;
            }
        }
        if (best != kept.end()) {
            Kept taken = std::move(*best);
            kept.erase(best);
            // The lease keeps the buffer's real capacity apart from `count`. For example, a kept
            // buffer of 1 MiB + 4096 bytes taken for 70000 bytes shows 70000 bytes but is given
            // back whole.
            return Lease(shared_from_this(), std::move(taken.storage), taken.capacity, count);
        }
    }
    // No kept buffer fits, so a new one is made with capacity exactly `count`; it still returns to
    // the pool when its lease ends.
    return Lease(shared_from_this(), std::make_unique_for_overwrite<std::byte[]>(count), count, count);
}

std::size_t BufferPool::keptBuffers() const
{
    std::lock_guard lock(mutex);
    return kept.size();
}

void BufferPool::giveBack(std::unique_ptr<std::byte[]> storage, std::size_t capacity)
{
    std::lock_guard lock(mutex);
    if (kept.size() < keptCount) {
        kept.push_back(Kept{std::move(storage), capacity});
        return;
    }
    // Full: keep the larger buffers, which are the expensive ones to make.
    auto smallest = std::min_element(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.capacity < b.capacity; });
    // A buffer no larger than the smallest kept one is not stored and is freed when `storage` goes
    // out of scope.
    if (smallest->capacity < capacity) {
        *smallest = Kept{std::move(storage), capacity};
    }
}

} // namespace CVChannel
