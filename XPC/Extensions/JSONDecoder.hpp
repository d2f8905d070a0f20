#pragma once

#include "XPC/Serialization/XPCDecoder.hpp"

#include <exception>

namespace CVXPC {

/// Reads a value from the JSON text of an XPC data object, parsing the object's bytes in place.
/// Malformed JSON or JSON of another type fails with nlohmann's own errors.
class JSONDecoder final : public XPCDecoder {
public:
    class Error : public std::exception {
    public:
        enum Case {
            /// The object is not an XPC data object with bytes.
            nonDecodableType,
        };

        Error(Case value) noexcept : value(value) {}

        const char* what() const noexcept override { return "JSONDecoder.Error.nonDecodableType"; }

        friend bool operator==(const Error& a, const Error& b) noexcept { return a.value == b.value; }

        Case value;
    };

    using XPCDecoder::decode;

    nlohmann::json decodeValue(xpc_object_t object) const override;
};

} // namespace CVXPC
