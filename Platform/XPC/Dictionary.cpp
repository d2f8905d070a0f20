// Dictionary objects, and replies bound to the requests they answer.

#include "Platform/XPC/Internal/Object.hpp"

#include <fcntl.h>

using namespace CVPlatformXPC;

namespace {

// Returns the stored object without a new reference, so it stays owned by the dictionary.
// Not-a-dictionary, a null key and an absent key all give nullptr. The map's std::less<>
// comparator lets find take a string_view, so no std::string is built per lookup.
xpc_object_t lookup(xpc_object_t dictionary, const char* key) {
    auto* object = as<DictionaryObject>(dictionary);
    if (object == nullptr || key == nullptr) {
        return nullptr;
    }
    auto found = object->values.find(std::string_view(key));
    return found == object->values.end() ? nullptr : found->second.get();
}

// Stores an object the caller created (and owns) under key. A value that could not be made
// (nullptr) leaves the dictionary as it was rather than removing the key.
void store(xpc_object_t dictionary, const char* key, xpc_object_t created) {
    if (created == nullptr) {
        return;
    }
    xpc_dictionary_set_value(dictionary, key, created);
    // xpc_dictionary_set_value keeps its own reference through XPCObject::retaining, so dropping
    // the creator's reference here leaves the dictionary as the only owner.
    xpc_release(created);
}

} // namespace

xpc_object_t xpc_dictionary_create_empty() {
    return new DictionaryObject();
}

// Only a received message flagged as expecting a reply, and still bound to a connection, can be
// answered. The reply shares that connection and records the request's messageID as replyTo. For
// example, request 7 gives a reply with isReply set and replyTo 7.
xpc_object_t xpc_dictionary_create_reply(xpc_object_t request) {
    auto* received = as<DictionaryObject>(request);
    if (received == nullptr || !received->context.expectsReply || !received->context.connection) {
        return nullptr;
    }
    auto* reply = new DictionaryObject();
    reply->context.connection = received->context.connection;
    reply->context.isReply = true;
    reply->context.replyTo = received->context.messageID;
    return reply;
}

xpc_connection_t xpc_dictionary_get_remote_connection(xpc_object_t dictionary) {
    auto* object = as<DictionaryObject>(dictionary);
    // The connection is borrowed, not retained. A dictionary made locally, rather than received or
    // built as a reply, has no connection and gives nullptr.
    return object == nullptr ? nullptr : object->context.connection.get();
}

std::size_t xpc_dictionary_get_count(xpc_object_t dictionary) {
    auto* object = as<DictionaryObject>(dictionary);
    return object == nullptr ? 0 : object->values.size();
}

bool xpc_dictionary_apply(xpc_object_t dictionary, const xpc_dictionary_applier_t& applier) {
    auto* object = as<DictionaryObject>(dictionary);
    if (object == nullptr) {
        return false;
    }
    // Iteration follows the map's sorted key order. The first applier that returns false stops it
    // and makes the result false. An empty dictionary returns true.
    for (const auto& [key, value] : object->values) {
        if (!applier(key.c_str(), value.get())) {
            return false;
        }
    }
    return true;
}

xpc_object_t xpc_dictionary_get_value(xpc_object_t dictionary, const char* key) {
    return lookup(dictionary, key);
}

void xpc_dictionary_set_value(xpc_object_t dictionary, const char* key, xpc_object_t value) {
    auto* object = as<DictionaryObject>(dictionary);
    if (object == nullptr || key == nullptr) {
        return;
    }
    // A null value removes the key. store() never reaches this branch, because it returns early on
    // nullptr, so the typed setters cannot erase an entry.
    if (value == nullptr) {
        auto found = object->values.find(std::string_view(key));
        if (found != object->values.end()) {
            object->values.erase(found);
        }
        return;
    }
    // Replacing an existing key drops the old value's reference along with it.
    object->values.insert_or_assign(std::string(key), XPCObject::retaining(value));
}

const char* xpc_dictionary_get_string(xpc_object_t dictionary, const char* key) {
    return xpc_string_get_string_ptr(lookup(dictionary, key));
}

void xpc_dictionary_set_string(xpc_object_t dictionary, const char* key, const char* value) {
    store(dictionary, key, xpc_string_create(value));
}

bool xpc_dictionary_get_bool(xpc_object_t dictionary, const char* key) {
    return xpc_bool_get_value(lookup(dictionary, key));
}

void xpc_dictionary_set_bool(xpc_object_t dictionary, const char* key, bool value) {
    store(dictionary, key, xpc_bool_create(value));
}

std::int64_t xpc_dictionary_get_int64(xpc_object_t dictionary, const char* key) {
    return xpc_int64_get_value(lookup(dictionary, key));
}

void xpc_dictionary_set_int64(xpc_object_t dictionary, const char* key, std::int64_t value) {
    store(dictionary, key, xpc_int64_create(value));
}

const std::uint8_t* xpc_dictionary_get_uuid(xpc_object_t dictionary, const char* key) {
    return xpc_uuid_get_bytes(lookup(dictionary, key));
}

void xpc_dictionary_set_uuid(xpc_object_t dictionary, const char* key, const std::uint8_t* bytes16) {
    store(dictionary, key, xpc_uuid_create(bytes16));
}

const void* xpc_dictionary_get_data(xpc_object_t dictionary, const char* key, std::size_t* length) {
    xpc_object_t data = lookup(dictionary, key);
    // A key holding some other kind of object is treated like a missing key: the result is nullptr
    // with length 0.
    if (as<DataObject>(data) == nullptr) {
        if (length != nullptr) {
            *length = 0;
        }
        return nullptr;
    }
    if (length != nullptr) {
        *length = xpc_data_get_length(data);
    }
    return xpc_data_get_bytes_ptr(data);
}

void xpc_dictionary_set_data(xpc_object_t dictionary, const char* key, const void* bytes, std::size_t length) {
    store(dictionary, key, xpc_data_create(bytes, length));
}

int xpc_dictionary_dup_fd(xpc_object_t dictionary, const char* key) {
    // The FdObject in the dictionary keeps owning its descriptor; the result is whatever
    // xpc_fd_dup makes of the stored object.
    return xpc_fd_dup(lookup(dictionary, key));
}

void xpc_dictionary_set_fd(xpc_object_t dictionary, const char* key, int fd) {
    store(dictionary, key, xpc_fd_create(fd));
}
