#pragma once

#include "Platform/XPC/xpc.hpp"
#include "XPC/Serialization/XPCCodable.hpp"

#include <nlohmann/json.hpp>

namespace CVXPC {

/// Reads decodable values back from XPC objects.
class XPCDecoder {
public:
    virtual ~XPCDecoder() = default;

    /// The value of type T that `object` carries; throws the decoder's error when `object` does not
    /// carry one (wrong XPC type, malformed content, content of another type).
    template <XPCDecodable T>
    T decode(xpc_object_t object) const
    {
        return decodeValue(object).template get<T>();
    }

    /// The JSON form of the value that `object` carries.
    virtual nlohmann::json decodeValue(xpc_object_t object) const = 0;
};

} // namespace CVXPC
