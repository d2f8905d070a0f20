#pragma once

#include "Platform/XPC/xpc.hpp"

#include <utility>

// An owning reference to any XPC object: retains on copy, releases on destruction.
class XPCObject {
public:
    XPCObject() = default;
    // Takes over a reference the caller owns (the result of a *_create call).
    static XPCObject adopting(xpc_object_t object) { return XPCObject(object, Adopt{}); }
    // Retains a borrowed object.
    static XPCObject retaining(xpc_object_t object) { return XPCObject(object == nullptr ? nullptr : xpc_retain(object), Adopt{}); }

    XPCObject(const XPCObject& other) : object_(other.object_ == nullptr ? nullptr : xpc_retain(other.object_)) {}
    XPCObject(XPCObject&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    XPCObject& operator=(XPCObject other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~XPCObject() {
        if (object_ != nullptr) {
            xpc_release(object_);
        }
    }

    xpc_object_t get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Hands the reference to the caller.
    xpc_object_t release() { return std::exchange(object_, nullptr); }

    friend bool operator==(const XPCObject& a, const XPCObject& b) { return a.object_ == b.object_; }

private:
    struct Adopt {};
    XPCObject(xpc_object_t object, Adopt) : object_(object) {}
    xpc_object_t object_ = nullptr;
};
