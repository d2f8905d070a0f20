#pragma once

#include "Platform/XPC/XPCObject.hpp"
#include "XPC/Serialization/XPCCodable.hpp"

#include <nlohmann/json.hpp>

namespace CVXPC {

/// Turns encodable values into XPC objects.
class XPCEncoder {
public:
    virtual ~XPCEncoder() = default;

    /// The XPC object that carries `value`; throws the encoder's error when it cannot be written.
    template <XPCEncodable T>
    XPCObject encode(const T& value) const
    {
        return encodeValue(nlohmann::json(value));
    }

    /// The XPC object that carries a value already in its JSON form.
    virtual XPCObject encodeValue(const nlohmann::json& value) const = 0;
};

} // namespace CVXPC
