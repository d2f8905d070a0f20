#pragma once

#include "Platform/FSKit/FSOptionSet.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace FSKit {

// The modes in which FSKit opens an item (and keeps it open on close).
struct FSVolumeOpenModes : FSOptionSet<FSVolumeOpenModes> {
    using FSOptionSet::FSOptionSet;
    static const FSVolumeOpenModes read, write;
};
inline constexpr FSVolumeOpenModes FSVolumeOpenModes::read{1};
inline constexpr FSVolumeOpenModes FSVolumeOpenModes::write{2};

// The rights an access check asks about. Several rights share a bit (read data and list a
// directory, for instance) as the platform defines them.
struct FSAccessMask : FSOptionSet<FSAccessMask> {
    using FSOptionSet::FSOptionSet;
    static const FSAccessMask readData, listDirectory, writeData, addFile, execute, search, deleteItem,
        appendData, addSubdirectory, deleteChild, readAttributes, writeAttributes, readXattr, writeXattr,
        readSecurity, writeSecurity, takeOwnership;
};
inline constexpr FSAccessMask FSAccessMask::readData{1ull << 1};
inline constexpr FSAccessMask FSAccessMask::listDirectory{1ull << 1};
inline constexpr FSAccessMask FSAccessMask::writeData{1ull << 2};
inline constexpr FSAccessMask FSAccessMask::addFile{1ull << 2};
inline constexpr FSAccessMask FSAccessMask::execute{1ull << 3};
inline constexpr FSAccessMask FSAccessMask::search{1ull << 3};
inline constexpr FSAccessMask FSAccessMask::deleteItem{1ull << 4};
inline constexpr FSAccessMask FSAccessMask::appendData{1ull << 5};
inline constexpr FSAccessMask FSAccessMask::addSubdirectory{1ull << 5};
inline constexpr FSAccessMask FSAccessMask::deleteChild{1ull << 6};
inline constexpr FSAccessMask FSAccessMask::readAttributes{1ull << 7};
inline constexpr FSAccessMask FSAccessMask::writeAttributes{1ull << 8};
inline constexpr FSAccessMask FSAccessMask::readXattr{1ull << 9};
inline constexpr FSAccessMask FSAccessMask::writeXattr{1ull << 10};
inline constexpr FSAccessMask FSAccessMask::readSecurity{1ull << 11};
inline constexpr FSAccessMask FSAccessMask::writeSecurity{1ull << 12};
inline constexpr FSAccessMask FSAccessMask::takeOwnership{1ull << 13};

// How setting an extended attribute treats an existing one. Values outside the named ones can
// arrive and are passed as they are.
enum class FSSetXattrPolicy : std::uint32_t {
    alwaysSet = 0,
    mustCreate = 1,
    mustReplace = 2,
    delete_ = 3,
};

struct FSSyncFlags : FSOptionSet<FSSyncFlags> {
    using FSOptionSet::FSOptionSet;
    static const FSSyncFlags wait, noWait, dWait;
};
inline constexpr FSSyncFlags FSSyncFlags::wait{1};
inline constexpr FSSyncFlags FSSyncFlags::noWait{2};
inline constexpr FSSyncFlags FSSyncFlags::dWait{4};

struct FSDeactivateOptions : FSOptionSet<FSDeactivateOptions> {
    using FSOptionSet::FSOptionSet;
    static const FSDeactivateOptions force;
};
inline constexpr FSDeactivateOptions FSDeactivateOptions::force{1};

// The options of a load, mount or activation: the command line's task options.
struct FSTaskOptions {
    std::vector<std::string> taskOptions;
};

} // namespace FSKit
