#pragma once

// Typed access to three kinds of XPC dictionary values that the platform's wrapper does not offer
// itself: UUIDs, file handles (descriptors) and arrays. With these, XPCDictionary::get<T>(key) and
// XPCDictionary::set<T>(key, value) read and write them; setting nothing removes the key. Reads
// never change the dictionary and give nothing for a missing key or an object of another kind
// (arrays excepted: see below).

#include "Foundation/Extensions/XPCDictionaryUUID.hpp"
#include "Platform/XPC/XPCArray.hpp"
#include "Platform/XPC/XPCDictionary.hpp"
#include "Platform/XPC/xpc.hpp"

#include <concepts>
#include <optional>

namespace CVFoundation {

/// A handle that owns one file descriptor: made from the descriptor, it closes it when released.
template <class Handle>
concept OwnedFileHandle = std::constructible_from<Handle, int> && requires(const Handle& handle) {
    { handle.fileDescriptor() } -> std::same_as<int>;
};

} // namespace CVFoundation

template <>
struct XPCDictionaryValue<CVFoundation::UUID> {
    static std::optional<CVFoundation::UUID> read(xpc_object_t object);
    static xpc_object_t make(const CVFoundation::UUID& uuid);
};

/// A descriptor object. Every read makes a new descriptor (the handle owns it); a write stores the
/// object's own duplicate, so the caller's handle keeps its descriptor.
template <CVFoundation::OwnedFileHandle Handle>
struct XPCDictionaryValue<Handle> {
    static std::optional<Handle> read(xpc_object_t object)
    {
        const int descriptor = xpc_fd_dup(object);
        if (descriptor == -1) {
            return std::nullopt;
        }
        return std::optional<Handle>(std::in_place, descriptor);
    }

    // nullptr when the descriptor cannot be duplicated (the dictionary's setter then refuses it).
    static xpc_object_t make(const Handle& handle) { return xpc_fd_create(handle.fileDescriptor()); }
};

/// An array, taken as it is: whatever object is under the key is wrapped without a type check (the
/// mount options are only ever printed), and writing stores the wrapped object itself.
template <>
struct XPCDictionaryValue<XPCArray> {
    static std::optional<XPCArray> read(xpc_object_t object);
    static xpc_object_t make(const XPCArray& array);
};
