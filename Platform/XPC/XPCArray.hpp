#pragma once

#include "Platform/XPC/XPCObject.hpp"
#include "Platform/XPC/xpc.hpp"

#include <string>

// An array object. The wrapped object is not type-checked: callers that take an array "as it is"
// get whatever object was there, and only its description and underlying object are used.
class XPCArray {
public:
    // A new empty array.
    XPCArray();
    // Wraps (and retains) the object.
    explicit XPCArray(xpc_object_t array);

    std::string debugDescription() const;

    // The wrapped object, borrowed for the duration of the call.
    template <class F>
    decltype(auto) withUnsafeUnderlyingArray(F&& body) const {
        return body(array_.get());
    }

private:
    XPCObject array_;
};
