#pragma once

// The object model behind xpc_object_t: one intrusively counted base, one class per kind.

#include "Platform/XPC/XPCObject.hpp"
#include "Platform/XPC/xpc.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct xpc_type_s {
    const char* name;
};

struct xpc_object_s {
    constexpr explicit xpc_object_s(xpc_type_t type, bool immortal = false) : type(type), immortal(immortal) {}
    virtual ~xpc_object_s() = default;
    xpc_object_s(const xpc_object_s&) = delete;
    xpc_object_s& operator=(const xpc_object_s&) = delete;

    const xpc_type_t type;
    // Singletons (errors, booleans) are never freed; retain and release leave them alone.
    const bool immortal;
    std::atomic<long> references{1};
};

namespace CVPlatformXPC {

// The object as T when it is of T's type, else nullptr (also for nullptr).
template <class T>
T* as(xpc_object_t object) {
    if (object == nullptr || object->type != T::objectType()) {
        return nullptr;
    }
    return static_cast<T*>(object);
}

struct NullObject : xpc_object_s {
    static xpc_type_t objectType() { return XPC_TYPE_NULL; }
    NullObject() : xpc_object_s(objectType()) {}
};

// Only the two singletons exist.
struct BoolObject : xpc_object_s {
    static xpc_type_t objectType() { return XPC_TYPE_BOOL; }
    constexpr BoolObject(xpc_type_t type, bool value) : xpc_object_s(type, true), value(value) {}
    const bool value;
};

struct Int64Object : xpc_object_s {
    static xpc_type_t objectType() { return XPC_TYPE_INT64; }
    explicit Int64Object(std::int64_t value) : xpc_object_s(objectType()), value(value) {}
    const std::int64_t value;
};

struct StringObject : xpc_object_s {
    static xpc_type_t objectType() { return XPC_TYPE_STRING; }
    explicit StringObject(std::string value) : xpc_object_s(objectType()), value(std::move(value)) {}
    const std::string value;
};

struct UUIDObject : xpc_object_s {
    static xpc_type_t objectType() { return XPC_TYPE_UUID; }
    explicit UUIDObject(const std::array<std::uint8_t, 16>& bytes) : xpc_object_s(objectType()), bytes(bytes) {}
    const std::array<std::uint8_t, 16> bytes;
};

struct DataObject : xpc_object_s {
    static xpc_type_t objectType() { return XPC_TYPE_DATA; }
    explicit DataObject(std::vector<std::uint8_t> bytes) : xpc_object_s(objectType()), bytes(std::move(bytes)) {}
    const std::vector<std::uint8_t> bytes;
};

// Owns its descriptor.
struct FdObject : xpc_object_s {
    static xpc_type_t objectType() { return XPC_TYPE_FD; }
    explicit FdObject(int fd) : xpc_object_s(objectType()), fd(fd) {}
    ~FdObject() override;
    const int fd;
};

// Owns a descriptor of an anonymous listener's acceptor socket.
struct EndpointObject : xpc_object_s {
    static xpc_type_t objectType() { return XPC_TYPE_ENDPOINT; }
    explicit EndpointObject(int fd) : xpc_object_s(objectType()), fd(fd) {}
    ~EndpointObject() override;
    const int fd;
};

// Only the singletons exist.
struct ErrorObject : xpc_object_s {
    static xpc_type_t objectType() { return XPC_TYPE_ERROR; }
    constexpr ErrorObject(xpc_type_t type, const char* description) : xpc_object_s(type, true), description(description) {}
    const char* const description;
};

struct ArrayObject : xpc_object_s {
    static xpc_type_t objectType() { return XPC_TYPE_ARRAY; }
    ArrayObject() : xpc_object_s(objectType()) {}
    std::vector<XPCObject> values;
};

// Where a dictionary came from: set on received messages and on the replies made for them.
struct MessageContext {
    XPCObject connection;
    std::uint64_t messageID = 0;
    bool expectsReply = false;
    bool isReply = false;
    std::uint64_t replyTo = 0;
};

struct DictionaryObject : xpc_object_s {
    static xpc_type_t objectType() { return XPC_TYPE_DICTIONARY; }
    DictionaryObject() : xpc_object_s(objectType()) {}
    std::map<std::string, XPCObject, std::less<>> values;
    MessageContext context;
};

} // namespace CVPlatformXPC
