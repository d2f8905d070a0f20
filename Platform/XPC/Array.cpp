// Array objects.

#include "Platform/XPC/Internal/Object.hpp"

using namespace CVPlatformXPC;

xpc_object_t xpc_array_create_empty() {
    return new ArrayObject();
}

// Null entries in `objects` are skipped rather than stored, so the result can hold fewer than
// `count` values: three inputs with a null in the middle give an array of two. Each value kept is
// retained by the array.
xpc_object_t xpc_array_create(const xpc_object_t* objects, std::size_t count) {
    auto* array = new ArrayObject();
    for (std::size_t index = 0; index < count; ++index) {
        if (objects[index] != nullptr) {
            array->values.push_back(XPCObject::retaining(objects[index]));
        }
    }
    return array;
}

// Does nothing when `array` is not an array object or `value` is null. A stored value is retained.
void xpc_array_append_value(xpc_object_t array, xpc_object_t value) {
    auto* object = as<ArrayObject>(array);
    if (object != nullptr && value != nullptr) {
        object->values.push_back(XPCObject::retaining(value));
    }
}

std::size_t xpc_array_get_count(xpc_object_t array) {
    auto* object = as<ArrayObject>(array);
    return object == nullptr ? 0 : object->values.size();
}

// The value is handed back as the array holds it, with no extra retain taken here.
xpc_object_t xpc_array_get_value(xpc_object_t array, std::size_t index) {
    auto* object = as<ArrayObject>(array);
    if (object == nullptr || index >= object->values.size()) {
        return nullptr;
    }
    return object->values[index].get();
}

// Stops at the first `false` from the applier and returns false. It also returns false when
// `array` is not an array, and true for an empty array.
bool xpc_array_apply(xpc_object_t array, const xpc_array_applier_t& applier) {
    auto* object = as<ArrayObject>(array);
    if (object == nullptr) {
        return false;
    }
    for (std::size_t index = 0; index < object->values.size(); ++index) {
        if (!applier(index, object->values[index].get())) {
            return false;
        }
    }
    return true;
}
