#pragma once

#include "Channel/Data/DiscontiguousData.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace CVChannel {

// Large byte buffers kept for reuse: a fresh allocation of a megabyte is an mmap/munmap pair
// with page faults every time, which dominates the cost of moving large messages. Small buffers
// come from the ordinary allocator, and so do buffers above the sizes of the normal traffic: a
// rare huge message must not leave the process holding its memory. Safe from any thread.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
public:
    // Buffers of `pooledSize` to `largestPooledSize` bytes are reused; at most `keptCount` wait
    // for reuse. Larger ones are freed when released.
    static std::shared_ptr<BufferPool> make(std::size_t pooledSize, std::size_t largestPooledSize, std::size_t keptCount);

    struct MadeByMake {};
    BufferPool(MadeByMake, std::size_t pooledSize, std::size_t largestPooledSize, std::size_t keptCount);

    // One buffer of exactly `count` bytes (not cleared) lent by the pool: it goes back
    // when the lease ends, or, once adopted as a region, when the last reference to the region
    // goes.
    class Lease {
    public:
        Lease(Lease&&) = default;
        Lease& operator=(Lease&&) = default;
        ~Lease();

        std::span<std::byte> bytes() const { return {storage.get(), count}; }
        DiscontiguousData::RegionReference adopt() &&;

    private:
        friend class BufferPool;
        Lease(std::shared_ptr<BufferPool> pool, std::unique_ptr<std::byte[]> storage, std::size_t capacity, std::size_t count);

        std::shared_ptr<BufferPool> pool; // null for buffers that are not pooled
        std::unique_ptr<std::byte[]> storage;
        std::size_t capacity;
        std::size_t count;
    };

    Lease lease(std::size_t count);

    // Buffers waiting for reuse now.
    std::size_t keptBuffers() const;

private:
    struct Kept {
        std::unique_ptr<std::byte[]> storage;
        std::size_t capacity;
    };

    void giveBack(std::unique_ptr<std::byte[]> storage, std::size_t capacity);

    const std::size_t pooledSize;
    const std::size_t largestPooledSize;
    const std::size_t keptCount;
    mutable std::mutex mutex;
    std::vector<Kept> kept; // guarded by `mutex`
};

} // namespace CVChannel
