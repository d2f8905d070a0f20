/*
 * Converts UUIDs and arrays between their typed wrappers and raw XPC objects for the dictionary's
 * typed getters and setters.
 */
#include "Foundation/Extensions/XPCDictionary.hpp"

#include <algorithm>

std::optional<CVFoundation::UUID> XPCDictionaryValue<CVFoundation::UUID>::read(xpc_object_t object)
{
    if (xpc_get_type(object) != XPC_TYPE_UUID) {
        return std::nullopt;
    }
    // Null bytes are treated as no value rather than copied.
    const std::uint8_t* bytes = xpc_uuid_get_bytes(object);
    if (bytes == nullptr) {
        return std::nullopt;
    }
    CVFoundation::UUID::Bytes copy{};
    // Exactly as many bytes as the UUID holds are copied, so the result never aliases XPC's
    // storage.
    std::copy_n(bytes, copy.size(), copy.begin());
    return CVFoundation::UUID(copy);
}

xpc_object_t XPCDictionaryValue<CVFoundation::UUID>::make(const CVFoundation::UUID& uuid)
{
    return xpc_uuid_create(uuid.bytes().data());
}

std::optional<XPCArray> XPCDictionaryValue<XPCArray>::read(xpc_object_t object)
{
    return XPCArray(object);
}

xpc_object_t XPCDictionaryValue<XPCArray>::make(const XPCArray& array)
{
    // The retain gives the returned object a reference of its own, apart from the one the wrapped
    // array keeps.
    return array.withUnsafeUnderlyingArray([](xpc_object_t object) { return xpc_retain(object); });
}
