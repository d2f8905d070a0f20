// Typed XPC failures.

#include "Platform/XPC/XPCRichError.hpp"

#include "Platform/XPC/Internal/Object.hpp"

// The pointer is kept without a retain. Anything that is not an ErrorObject gets the fixed
// fallback description.
XPCRichError::XPCRichError(xpc_object_t error) : error_(error) {
    auto* object = CVPlatformXPC::as<CVPlatformXPC::ErrorObject>(error);
    description_ = object != nullptr ? object->description : "Unknown XPC error";
}

XPCRichError::XPCRichError(xpc_object_t error, std::string description)
    : error_(error), description_(std::move(description)) {}
