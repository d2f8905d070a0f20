/*
 * Keeps the volume identifier fixed after construction and guards the name with a mutex, so FSKit
 * can read it while setName replaces it.
 */
#include "Platform/FSKit/FSVolume.hpp"

namespace FSKit {

FSVolume::FSVolume(FSVolumeIdentifier volumeID, FSFileName volumeName)
    : volumeID_(std::move(volumeID)), name_(std::move(volumeName))
{
}

FSFileName FSVolume::name() const
{
    // The name is returned by value under the lock, so a reader never sees a name that setName is
    // halfway through replacing.
    std::lock_guard guard(nameLock_);
    return name_;
}

void FSVolume::setName(FSFileName name)
{
    std::lock_guard guard(nameLock_);
    name_ = std::move(name);
}

} // namespace FSKit
