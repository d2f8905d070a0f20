/*
 * Defines the attribute flags, the attribute record and the two request types that carry
 * attributes between FSKit and a volume. Each attribute has one bit of an FSItemAttribute set. The
 * record keeps one value per attribute plus a set of valid bits, and every setter adds its bit to
 * that set. A get request names the bits it wants. A set request is itself a record whose valid
 * bits are the changes asked for, with a second set that the volume fills with what it applied.
 */
#pragma once

#include "Platform/FSKit/FSItem.hpp"
#include "Platform/FSKit/FSOptionSet.hpp"

#include <atomic>
#include <cstdint>
#include <ctime>

namespace FSKit {

// Which attributes of an item a record holds, asks for or has handled.
struct FSItemAttribute : FSOptionSet<FSItemAttribute> {
    using FSOptionSet::FSOptionSet;

    // Declared here and defined below as inline constexpr, because a class cannot define constexpr
    // static members of its own type while that type is still incomplete.
    static const FSItemAttribute type, mode, linkCount, uid, gid, flags, size, allocSize, fileID, parentID,
        accessTime, modifyTime, changeTime, birthTime, backupTime, addedTime, supportsLimitedXAttrs,
        inhibitKernelOffloadedIO;
};

// Each attribute owns a distinct bit, 0 through 17, so sets combine with |; for example, type |
// size has the raw value 0x41.
inline constexpr FSItemAttribute FSItemAttribute::type{1ull << 0};
inline constexpr FSItemAttribute FSItemAttribute::mode{1ull << 1};
inline constexpr FSItemAttribute FSItemAttribute::linkCount{1ull << 2};
inline constexpr FSItemAttribute FSItemAttribute::uid{1ull << 3};
inline constexpr FSItemAttribute FSItemAttribute::gid{1ull << 4};
inline constexpr FSItemAttribute FSItemAttribute::flags{1ull << 5};
inline constexpr FSItemAttribute FSItemAttribute::size{1ull << 6};
inline constexpr FSItemAttribute FSItemAttribute::allocSize{1ull << 7};
inline constexpr FSItemAttribute FSItemAttribute::fileID{1ull << 8};
inline constexpr FSItemAttribute FSItemAttribute::parentID{1ull << 9};
inline constexpr FSItemAttribute FSItemAttribute::accessTime{1ull << 10};
inline constexpr FSItemAttribute FSItemAttribute::modifyTime{1ull << 11};
inline constexpr FSItemAttribute FSItemAttribute::changeTime{1ull << 12};
inline constexpr FSItemAttribute FSItemAttribute::birthTime{1ull << 13};
inline constexpr FSItemAttribute FSItemAttribute::backupTime{1ull << 14};
inline constexpr FSItemAttribute FSItemAttribute::addedTime{1ull << 15};
inline constexpr FSItemAttribute FSItemAttribute::supportsLimitedXAttrs{1ull << 16};
inline constexpr FSItemAttribute FSItemAttribute::inhibitKernelOffloadedIO{1ull << 17};

// An item's attributes: each value with its own valid bit. A setter stores the value and marks it
// valid; a getter returns the stored value whether valid or not. Shared by reference.
//
// `fileID` may be read without the owner's lock (identity, hashing, lock order) while a holder of
// the lock sets it, so it alone is kept atomically.
class FSItemAttributes {
public:
    FSItemAttributes() = default;
    // User-declared because the atomic fileID_ deletes the implicit copy; both the constructor and
    // the assignment copy fileID by a load and a store.
    FSItemAttributes(const FSItemAttributes& other);
    FSItemAttributes& operator=(const FSItemAttributes& other);
    // Virtual so that an FSItemSetAttributesRequest can be destroyed through a pointer to this
    // class.
    virtual ~FSItemAttributes() = default;

    // True only when every bit asked for is valid: isValid(size | mode) fails if either one is
    // missing, and the empty set always passes because (raw & 0) == 0.
    bool isValid(FSItemAttribute attribute) const { return valid_.contains(attribute); }
    FSItemAttribute validAttributes() const { return valid_; }
    // Marks every attribute not valid; the values stay.
    void invalidateAllProperties() { valid_ = FSItemAttribute(); }

    // Each setter writes the value first and then adds its bit to valid_; setting a value equal to
    // the stored one still marks it valid.
    FSItemType type() const { return type_; }
    void setType(FSItemType value) { type_ = value; valid_ |= FSItemAttribute::type; }
    std::uint32_t mode() const { return mode_; }
    void setMode(std::uint32_t value) { mode_ = value; valid_ |= FSItemAttribute::mode; }
    std::uint32_t linkCount() const { return linkCount_; }
    void setLinkCount(std::uint32_t value) { linkCount_ = value; valid_ |= FSItemAttribute::linkCount; }
    std::uint32_t uid() const { return uid_; }
    void setUid(std::uint32_t value) { uid_ = value; valid_ |= FSItemAttribute::uid; }
    std::uint32_t gid() const { return gid_; }
    void setGid(std::uint32_t value) { gid_ = value; valid_ |= FSItemAttribute::gid; }
    std::uint32_t flags() const { return flags_; }
    void setFlags(std::uint32_t value) { flags_ = value; valid_ |= FSItemAttribute::flags; }
    std::uint64_t size() const { return size_; }
    void setSize(std::uint64_t value) { size_ = value; valid_ |= FSItemAttribute::size; }
    std::uint64_t allocSize() const { return allocSize_; }
    void setAllocSize(std::uint64_t value) { allocSize_ = value; valid_ |= FSItemAttribute::allocSize; }
    // An acquire load that pairs with setFileID's release store, so a reader outside the lock sees
    // a complete 64-bit ID.
    FSItemID fileID() const { return fileID_.load(std::memory_order_acquire); }
    void setFileID(FSItemID value) { fileID_.store(value, std::memory_order_release); valid_ |= FSItemAttribute::fileID; }
    FSItemID parentID() const { return parentID_; }
    void setParentID(FSItemID value) { parentID_ = value; valid_ |= FSItemAttribute::parentID; }
    bool supportsLimitedXAttrs() const { return supportsLimitedXAttrs_; }
    void setSupportsLimitedXAttrs(bool value) { supportsLimitedXAttrs_ = value; valid_ |= FSItemAttribute::supportsLimitedXAttrs; }
    bool inhibitKernelOffloadedIO() const { return inhibitKernelOffloadedIO_; }
    void setInhibitKernelOffloadedIO(bool value) { inhibitKernelOffloadedIO_ = value; valid_ |= FSItemAttribute::inhibitKernelOffloadedIO; }
    timespec accessTime() const { return accessTime_; }
    void setAccessTime(timespec value) { accessTime_ = value; valid_ |= FSItemAttribute::accessTime; }
    timespec modifyTime() const { return modifyTime_; }
    void setModifyTime(timespec value) { modifyTime_ = value; valid_ |= FSItemAttribute::modifyTime; }
    timespec changeTime() const { return changeTime_; }
    void setChangeTime(timespec value) { changeTime_ = value; valid_ |= FSItemAttribute::changeTime; }
    timespec birthTime() const { return birthTime_; }
    void setBirthTime(timespec value) { birthTime_ = value; valid_ |= FSItemAttribute::birthTime; }
    timespec backupTime() const { return backupTime_; }
    void setBackupTime(timespec value) { backupTime_ = value; valid_ |= FSItemAttribute::backupTime; }
    timespec addedTime() const { return addedTime_; }
    void setAddedTime(timespec value) { addedTime_ = value; valid_ |= FSItemAttribute::addedTime; }

private:
    // Starts empty, so a new record has no valid attribute and its values read as the defaults
    // below.
    FSItemAttribute valid_;
    FSItemType type_ = FSItemType::unknown;
    std::uint32_t mode_ = 0;
    std::uint32_t linkCount_ = 0;
    std::uint32_t uid_ = 0;
    std::uint32_t gid_ = 0;
    std::uint32_t flags_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t allocSize_ = 0;
    // Starts at FSItemIdentifier::invalid (0), as parentID_ does.
    std::atomic<FSItemID> fileID_{FSItemIdentifier::invalid};
    FSItemID parentID_ = FSItemIdentifier::invalid;
    bool supportsLimitedXAttrs_ = false;
    bool inhibitKernelOffloadedIO_ = false;
    // Value-initialized, so each time reads as zero seconds and zero nanoseconds until it is set.
    timespec accessTime_{};
    timespec modifyTime_{};
    timespec changeTime_{};
    timespec birthTime_{};
    timespec backupTime_{};
    timespec addedTime_{};
};

// What FSKit asks a get-attributes call for.
class FSItemGetAttributesRequest {
public:
    // Wants nothing unless it is built from a set.
    FSItemGetAttributesRequest() = default;
    explicit FSItemGetAttributesRequest(FSItemAttribute wanted) : wantedAttributes(wanted) {}

    // Like isValid: true only when every bit asked for is wanted.
    bool isAttributeWanted(FSItemAttribute attribute) const { return wantedAttributes.contains(attribute); }

    FSItemAttribute wantedAttributes;
};

// The attributes FSKit asks a volume to set (the valid ones), and the ones the volume has handled
// (`consumedAttributes`), which FSKit reads back after the reply.
class FSItemSetAttributesRequest : public FSItemAttributes {
public:
    // The set starts empty; the volume adds the bit of each attribute it applied.
    bool wasAttributeConsumed(FSItemAttribute attribute) const { return consumedAttributes.contains(attribute); }

    // Public so the volume can add bits with |=. It is kept apart from the inherited valid bits,
    // which go on describing the request.
    FSItemAttribute consumedAttributes;
};

} // namespace FSKit
