/*
 * Holds the flags and case format a volume reports to FSKit. Every member has a default, so a
 * plain aggregate starts out case sensitive with every flag false.
 */
#pragma once

#include <cstdint>

namespace FSKit {

// The enumerator values are fixed explicitly, so each case format keeps its number.
enum class FSVolumeCaseFormat : std::int64_t {
    sensitive = 0,
    insensitive = 1,
    insensitiveCasePreserving = 2,
};

// What a volume tells FSKit it supports.
struct FSVolumeSupportedCapabilities {
    bool supportsPersistentObjectIDs = false;
    bool supportsSymbolicLinks = false;
    bool supportsHardLinks = false;
    bool supportsJournal = false;
    bool supportsActiveJournal = false;
    // Flags named "doesNotSupport" are negative: setting one to true withdraws a feature.
    bool doesNotSupportRootTimes = false;
    bool supportsSparseFiles = false;
    bool supportsZeroRuns = false;
    bool supportsFastStatFS = false;
    bool supports2TBFiles = false;
    bool supportsOpenDenyModes = false;
    bool supportsHiddenFiles = false;
    bool doesNotSupportVolumeSizes = false;
    bool supports64BitObjectIDs = false;
    bool supportsDocumentID = false;
    bool doesNotSupportImmutableFiles = false;
    bool doesNotSupportSettingFilePermissions = false;
    bool supportsSharedSpace = false;
    bool supportsVolumeGroups = false;
    // With this default, a volume that reports nothing is treated as case sensitive.
    FSVolumeCaseFormat caseFormat = FSVolumeCaseFormat::sensitive;

    // The defaulted equality compares every field in turn, so two capability sets are equal only
    // when all flags and the case format match.
    friend bool operator==(const FSVolumeSupportedCapabilities&, const FSVolumeSupportedCapabilities&) = default;
};

} // namespace FSKit
