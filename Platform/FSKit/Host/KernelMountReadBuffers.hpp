#pragma once

#include "Platform/FSKit/FSMutableFileDataBuffer.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace FSKit {

// The kernel-mount host's read buffers, kept for the next reads: a fresh buffer of a kernel read's
// size is an mmap/munmap pair with page faults every time, which costs reads most of their speed.
// Directory listings take theirs from here too.
class KernelMountReadBuffers {
public:
    // A buffer of at least `length` bytes that nobody else holds.
    std::shared_ptr<FSMutableFileDataBuffer> take(std::size_t length);
    // Keeps a buffer for later, unless enough are kept.
    void give(std::shared_ptr<FSMutableFileDataBuffer> buffer);

private:
    static constexpr std::size_t granule = 128 * 1024;
    static constexpr std::size_t kept = 32;

    std::mutex mutex_;
    std::vector<std::shared_ptr<FSMutableFileDataBuffer>> free_;
};

} // namespace FSKit
