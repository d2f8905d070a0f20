#pragma once

#include "Platform/FSKit/FSContainer.hpp"
#include "Platform/FSKit/FSFileName.hpp"
#include "Platform/FSKit/FSOptions.hpp"

#include <mutex>

namespace FSKit {

// The base of a volume that a file system hands to FSKit on load. FSKit reaches its operations
// through the volume operation interfaces (FSVolumeOperations.hpp) that the volume also derives from.
class FSVolume {
public:
    using OpenModes = FSVolumeOpenModes;

    FSVolume(FSVolumeIdentifier volumeID, FSFileName volumeName);
    virtual ~FSVolume() = default;
    FSVolume(const FSVolume&) = delete;
    FSVolume& operator=(const FSVolume&) = delete;

    const FSVolumeIdentifier& volumeID() const { return volumeID_; }
    // The name may change while FSKit reads it.
    FSFileName name() const;
    void setName(FSFileName name);

private:
    const FSVolumeIdentifier volumeID_;
    mutable std::mutex nameLock_;
    FSFileName name_;
};

} // namespace FSKit
