/*
 * Copies an attribute record member by member, reading fileID through its atomic load and store,
 * because the atomic member removes the implicit copy.
 */
#include "Platform/FSKit/FSItemAttributes.hpp"

namespace FSKit {

// Members start at their defaults, and the assignment then overwrites every one of them.
FSItemAttributes::FSItemAttributes(const FSItemAttributes& other)
{
    *this = other;
}

FSItemAttributes& FSItemAttributes::operator=(const FSItemAttributes& other)
{
    if (this == &other) return *this;
    valid_ = other.valid_;
    type_ = other.type_;
    mode_ = other.mode_;
    linkCount_ = other.linkCount_;
    uid_ = other.uid_;
    gid_ = other.gid_;
    flags_ = other.flags_;
    size_ = other.size_;
    allocSize_ = other.allocSize_;
    // Reads through fileID()'s acquire load, so a release store made by another thread's setFileID
    // is seen whole.
    fileID_.store(other.fileID(), std::memory_order_release);
    parentID_ = other.parentID_;
    supportsLimitedXAttrs_ = other.supportsLimitedXAttrs_;
    inhibitKernelOffloadedIO_ = other.inhibitKernelOffloadedIO_;
    accessTime_ = other.accessTime_;
    modifyTime_ = other.modifyTime_;
    changeTime_ = other.changeTime_;
    birthTime_ = other.birthTime_;
    backupTime_ = other.backupTime_;
    addedTime_ = other.addedTime_;
    return *this;
}

} // namespace FSKit
