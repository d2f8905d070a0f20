#include "Platform/FSKit/Host/KernelMountReadBuffers.hpp"

#include <utility>

namespace FSKit {

std::shared_ptr<FSMutableFileDataBuffer> KernelMountReadBuffers::take(std::size_t length)
{
    {
        std::lock_guard lock(mutex_);
        for (auto buffer = free_.begin(); buffer != free_.end(); ++buffer) {
            if ((*buffer)->length() < length) continue;
            auto taken = std::move(*buffer);
            free_.erase(buffer);
            return taken;
        }
    }
    // Whole granules, so that a buffer fits the reads of other sizes that follow.
    return std::make_shared<FSMutableFileDataBuffer>((length + granule - 1) / granule * granule);
}

void KernelMountReadBuffers::give(std::shared_ptr<FSMutableFileDataBuffer> buffer)
{
    // A volume that kept the buffer may still write into it.
    if (buffer.use_count() != 1) return;
    std::lock_guard lock(mutex_);
    if (free_.size() < kept) free_.push_back(std::move(buffer));
}

} // namespace FSKit
