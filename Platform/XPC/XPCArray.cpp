// The array wrapper.

#include "Platform/XPC/XPCArray.hpp"

#include <cstdlib>

XPCArray::XPCArray() : array_(XPCObject::adopting(xpc_array_create_empty())) {}

XPCArray::XPCArray(xpc_object_t array) : array_(XPCObject::retaining(array)) {}

std::string XPCArray::debugDescription() const {
    // The copied text belongs to the caller and is freed with free once it has been copied into
    // the string. A null result gives an empty string.
    char* text = xpc_copy_description(array_.get());
    std::string description = text == nullptr ? std::string() : std::string(text);
    std::free(text);
    return description;
}
