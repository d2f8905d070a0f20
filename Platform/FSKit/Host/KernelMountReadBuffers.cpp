#include "Platform/FSKit/Host/KernelMountReadBuffers.hpp"

#include <utility>

namespace FSKit {

std::shared_ptr<FSMutableFileDataBuffer> KernelMountReadBuffers::take(std::size_t length)
{
    {
        std::lock_guard lock(mutex_);
        for (auto buffer = free_.begin(); buffer != free_.end(); ++buffer) {
            // A volume that kept the buffer after its reply may still write into it.
            if ((*buffer)->length() < length || buffer->use_count() != 1) continue;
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
    // Kept even while the volume still holds it (its task ends just after its reply): take()
    // hands it out again only once nobody else does.
    std::lock_guard lock(mutex_);
    if (free_.size() < kept) free_.push_back(std::move(buffer));
}

} // namespace FSKit
