#pragma once

// Translation between FSKit's item model and the FUSE wire records: attribute records applied to
// FSKit attributes, set-attributes requests written as SETATTR bodies, item types and identifiers.

#include "Channel/Messages/OperationRecords.hpp"
#include "Platform/FSKit/FSItem.hpp"
#include "Platform/FSKit/FSItemAttributes.hpp"

#include <cstdint>

namespace CVFSModule {

/// Bits of `fuse_setattr_in::valid`.
namespace SetAttributesValid {
inline constexpr std::uint32_t mode = 0x1;
inline constexpr std::uint32_t uid = 0x2;
inline constexpr std::uint32_t gid = 0x4;
inline constexpr std::uint32_t size = 0x8;
inline constexpr std::uint32_t accessTime = 0x10;
inline constexpr std::uint32_t modifyTime = 0x20;
inline constexpr std::uint32_t fileHandle = 0x40;
inline constexpr std::uint32_t birthTime = 0x10000000;
inline constexpr std::uint32_t changeTime = 0x20000000;
inline constexpr std::uint32_t backupTime = 0x40000000;
inline constexpr std::uint32_t flags = 0x80000000;
} // namespace SetAttributesValid

/// The FSKit identifier of a FUSE node: node + 1 (the root, node 1, is FSKit's root 2). Node
/// 0xFFFFFFFF, and the largest node, for which node + 1 does not exist, give the invalid 0.
FSKit::FSItemID itemID(std::uint64_t node);

/// The FUSE node an item is addressed by: identifier − 1. The invalid identifier 0 came from node
/// 0xFFFFFFFF, so it addresses that node again.
std::uint64_t nodeID(FSKit::FSItemID itemID);

/// The item type of the file-type bits of a mode.
FSKit::FSItemType itemType(std::uint32_t mode);

/// The item type of a directory entry's type (the file-type bits shifted right by 12).
FSKit::FSItemType itemTypeFromFUSE(std::uint32_t entryType);

/// Sets every attribute a FUSE attribute record carries, the file ID included; the parent and the
/// attributes the record does not carry keep their values.
void apply(FSKit::FSItemAttributes& attributes, const CVChannel::fuse_attr& record);

/// Writes every attribute the request marks valid into the SETATTR body, sets its valid bit and
/// marks it consumed on the request. What the body held already (the file handle) stays.
void toFUSE(FSKit::FSItemSetAttributesRequest& request, CVChannel::fuse_setattr_in& body);

} // namespace CVFSModule
