#pragma once

#include "XPC/Serialization/XPCEncoder.hpp"

namespace CVXPC {

/// Writes a value as compact UTF-8 JSON text into one XPC data object. A top-level string or
/// number is written as a bare JSON value. A string that is not valid UTF-8 cannot be written
/// (nlohmann::json::type_error).
class JSONEncoder final : public XPCEncoder {
public:
    using XPCEncoder::encode;

    XPCObject encodeValue(const nlohmann::json& value) const override;
};

} // namespace CVXPC
