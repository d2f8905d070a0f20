// Object kinds, singletons, reference counting and the scalar objects.

#include "Platform/XPC/Internal/Object.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

// Each kind is identified by the address of its descriptor, so kinds are compared by pointer and
// the name only appears in messages such as the encoder's refusal of an unsendable object.
const xpc_type_s connectionType{"connection"};
const xpc_type_s endpointType{"endpoint"};
const xpc_type_s nullType{"null"};
const xpc_type_s boolType{"bool"};
const xpc_type_s int64Type{"int64"};
const xpc_type_s dataType{"data"};
const xpc_type_s stringType{"string"};
const xpc_type_s uuidType{"uuid"};
const xpc_type_s fdType{"fd"};
const xpc_type_s arrayType{"array"};
const xpc_type_s dictionaryType{"dictionary"};
const xpc_type_s errorType{"error"};
const xpc_type_s queueType{"queue"};

} // namespace

// The public type handles are the addresses of the descriptors above, so a comparison such as
// xpc_get_type(o) == XPC_TYPE_BOOL is a pointer comparison.
const xpc_type_t XPC_TYPE_CONNECTION = &connectionType;
const xpc_type_t XPC_TYPE_ENDPOINT = &endpointType;
const xpc_type_t XPC_TYPE_NULL = &nullType;
const xpc_type_t XPC_TYPE_BOOL = &boolType;
const xpc_type_t XPC_TYPE_INT64 = &int64Type;
const xpc_type_t XPC_TYPE_DATA = &dataType;
const xpc_type_t XPC_TYPE_STRING = &stringType;
const xpc_type_t XPC_TYPE_UUID = &uuidType;
const xpc_type_t XPC_TYPE_FD = &fdType;
const xpc_type_t XPC_TYPE_ARRAY = &arrayType;
const xpc_type_t XPC_TYPE_DICTIONARY = &dictionaryType;
const xpc_type_t XPC_TYPE_ERROR = &errorType;
const xpc_type_t XPC_TYPE_QUEUE = &queueType;

namespace {

using namespace CVPlatformXPC;

// A constant-initialised object that is never destroyed, so the singletons are usable from any
// static initialiser and from threads still running at process exit.
template <class T>
union Immortal {
    // Forwards its arguments to the member and is constexpr, which lets the singletons below be
    // constinit.
    template <class... Arguments>
    constexpr explicit Immortal(Arguments... arguments) : value(arguments...) {}
    // A union's destructor does not destroy its member, so this empty body means the held object's
    // destructor never runs.
    ~Immortal() {}
    T value;
};

// Retain and release skip objects whose immortal flag is set, so these are never counted or
// deleted, however many times callers release them.
constinit Immortal<ErrorObject> connectionInterrupted(&errorType, "Connection interrupted");
constinit Immortal<ErrorObject> connectionInvalid(&errorType, "Connection invalid");
constinit Immortal<ErrorObject> terminationImminent(&errorType, "Connection termination imminent");
constinit Immortal<ErrorObject> peerRequirement(&errorType, "Peer code signing requirement not satisfied");
constinit Immortal<BoolObject> boolTrue(&boolType, true);
constinit Immortal<BoolObject> boolFalse(&boolType, false);

} // namespace

// The exported constants point into the never-destroyed unions, so they stay valid for the whole
// life of the process.
const xpc_object_t XPC_ERROR_CONNECTION_INTERRUPTED = &connectionInterrupted.value;
const xpc_object_t XPC_ERROR_CONNECTION_INVALID = &connectionInvalid.value;
const xpc_object_t XPC_ERROR_TERMINATION_IMMINENT = &terminationImminent.value;
const xpc_object_t XPC_ERROR_PEER_CODE_SIGNING_REQUIREMENT = &peerRequirement.value;
const xpc_object_t XPC_BOOL_TRUE = &boolTrue.value;
const xpc_object_t XPC_BOOL_FALSE = &boolFalse.value;

namespace CVPlatformXPC {

// The object owns its descriptor and closes it when the last reference goes.
FdObject::~FdObject() {
    ::close(fd);
}

EndpointObject::~EndpointObject() {
    ::close(fd);
}

} // namespace CVPlatformXPC

// A relaxed increment is enough, because a caller can only retain through a reference it already
// holds; null passes straight through.
xpc_object_t xpc_retain(xpc_object_t object) {
    if (object != nullptr && !object->immortal) {
        object->references.fetch_add(1, std::memory_order_relaxed);
    }
    return object;
}

void xpc_release(xpc_object_t object) {
    if (object == nullptr || object->immortal) {
        return;
    }
    // The decrement that takes the count from 1 to 0 deletes. Acquire-release makes every other
    // holder's earlier writes visible to the deleting thread.
    if (object->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete object;
    }
}

xpc_type_t xpc_get_type(xpc_object_t object) {
    // A null object has a null type, which the encoder reports as a missing object.
    return object == nullptr ? nullptr : object->type;
}

xpc_object_t xpc_null_create() {
    return new NullObject();
}

xpc_object_t xpc_bool_create(bool value) {
    // Allocates nothing: every bool is one of the two singletons, so retaining or releasing one
    // changes nothing.
    return value ? XPC_BOOL_TRUE : XPC_BOOL_FALSE;
}

bool xpc_bool_get_value(xpc_object_t object) {
    auto* boolean = as<BoolObject>(object);
    // Anything for which as<BoolObject> gives null, including a null object, reads as false.
    return boolean != nullptr && boolean->value;
}

xpc_object_t xpc_int64_create(std::int64_t value) {
    return new Int64Object(value);
}

std::int64_t xpc_int64_get_value(xpc_object_t object) {
    auto* integer = as<Int64Object>(object);
    // A non-integer reads as 0, the same result as a stored 0.
    return integer == nullptr ? 0 : integer->value;
}

xpc_object_t xpc_string_create(const char* string) {
    // A null C string yields no object rather than an empty string.
    if (string == nullptr) {
        return nullptr;
    }
    return new StringObject(string);
}

const char* xpc_string_get_string_ptr(xpc_object_t object) {
    auto* string = as<StringObject>(object);
    // The pointer is into the object's own std::string and stays valid only while the object
    // lives.
    return string == nullptr ? nullptr : string->value.c_str();
}

std::size_t xpc_string_get_length(xpc_object_t object) {
    auto* string = as<StringObject>(object);
    return string == nullptr ? 0 : string->value.size();
}

xpc_object_t xpc_uuid_create(const std::uint8_t* bytes16) {
    if (bytes16 == nullptr) {
        return nullptr;
    }
    std::array<std::uint8_t, 16> bytes{};
    // Copies exactly 16 bytes, so the caller must supply at least that many.
    std::memcpy(bytes.data(), bytes16, bytes.size());
    return new UUIDObject(bytes);
}

const std::uint8_t* xpc_uuid_get_bytes(xpc_object_t object) {
    auto* uuid = as<UUIDObject>(object);
    return uuid == nullptr ? nullptr : uuid->bytes.data();
}

xpc_object_t xpc_data_create(const void* bytes, std::size_t length) {
    // Null with zero length is allowed and gives empty data: (nullptr, 0) makes an empty object,
    // while (nullptr, 3) yields null.
    if (bytes == nullptr && length != 0) {
        return nullptr;
    }
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    return new DataObject(std::vector<std::uint8_t>(begin, begin + length));
}

const void* xpc_data_get_bytes_ptr(xpc_object_t object) {
    auto* data = as<DataObject>(object);
    return data == nullptr ? nullptr : data->bytes.data();
}

std::size_t xpc_data_get_length(xpc_object_t object) {
    auto* data = as<DataObject>(object);
    return data == nullptr ? 0 : data->bytes.size();
}

xpc_object_t xpc_fd_create(int fd) {
    // The object holds its own close-on-exec duplicate, so the caller keeps and must still close
    // the descriptor it passed in. A failed duplicate yields null.
    int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        return nullptr;
    }
    return new FdObject(duplicate);
}

int xpc_fd_dup(xpc_object_t object) {
    auto* descriptor = as<FdObject>(object);
    if (descriptor == nullptr) {
        return -1;
    }
    // Each call returns a fresh close-on-exec descriptor that the caller must close. Anything for
    // which as<FdObject> gives null yields -1.
    return ::fcntl(descriptor->fd, F_DUPFD_CLOEXEC, 0);
}
