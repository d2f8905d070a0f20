/*
 * Reads JSON from an XPC data object's bytes. A null, non-data or byteless object throws
 * nonDecodableType before any parsing.
 */
#include "XPC/Extensions/JSONDecoder.hpp"

namespace CVXPC {

nlohmann::json JSONDecoder::decodeValue(xpc_object_t object) const
{
    if (object == nullptr || xpc_get_type(object) != XPC_TYPE_DATA) {
        throw Error(Error::nonDecodableType);
    }
    const auto* bytes = static_cast<const char*>(xpc_data_get_bytes_ptr(object));
    if (bytes == nullptr) {
        throw Error(Error::nonDecodableType);
    }
    // Parses exactly the data's length, so the bytes need no terminator.
    return nlohmann::json::parse(bytes, bytes + xpc_data_get_length(object));
}

} // namespace CVXPC
