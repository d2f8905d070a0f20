// The typed dictionary wrapper.

#include "Platform/XPC/XPCDictionary.hpp"

#include "Platform/XPC/Internal/Object.hpp"

#include <stdexcept>

using namespace CVPlatformXPC;

XPCDictionary::XPCDictionary() : dictionary_(XPCObject::adopting(xpc_dictionary_create_empty())) {}

// The type is checked before the retain, so a throw leaves nothing retained.
XPCDictionary::XPCDictionary(xpc_object_t dictionary) {
    if (xpc_get_type(dictionary) != XPC_TYPE_DICTIONARY) {
        throw std::invalid_argument("XPCDictionary needs a dictionary object");
    }
    dictionary_ = XPCObject::retaining(dictionary);
}

// The result is borrowed and stays valid while the entry remains. A missing key gives nullptr,
// which get<T> turns into nullopt.
xpc_object_t XPCDictionary::value(std::string_view key) const {
    const auto& values = as<DictionaryObject>(dictionary_.get())->values;
    auto found = values.find(key);
    return found == values.end() ? nullptr : found->second.get();
}

void XPCDictionary::setValue(std::string_view key, xpc_object_t object) {
    // Keys travel as C strings.
    if (key.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("XPC dictionary key with a NUL byte");
    }
    auto& values = as<DictionaryObject>(dictionary_.get())->values;
    // nullptr removes the key, and removing an absent key does nothing.
    if (object == nullptr) {
        if (auto found = values.find(key); found != values.end()) {
            values.erase(found);
        }
        return;
    }
    // Each entry holds its own retain. Replacing an entry releases the old value through its
    // XPCObject.
    values.insert_or_assign(std::string(key), XPCObject::retaining(object));
}

std::size_t XPCDictionary::count() const {
    return as<DictionaryObject>(dictionary_.get())->values.size();
}

// The entries of reply are copied into a new reply message, and each copy is retained. The reply
// wrapper itself is never sent and stays usable afterwards.
bool XPCDictionary::reply(const XPCDictionary& reply) const {
    auto message = XPCObject::adopting(xpc_dictionary_create_reply(dictionary_.get()));
    // This dictionary is not a received request that expects a reply, so nothing is created and
    // nothing is sent.
    if (!message) {
        return false;
    }
    as<DictionaryObject>(message.get())->values = as<DictionaryObject>(reply.dictionary_.get())->values;
    xpc_connection_send_message(xpc_dictionary_get_remote_connection(message.get()), message.get());
    return true;
}

void XPCDictionary::throwUnrepresentable(std::string_view key) {
    throw std::runtime_error("value for XPC dictionary key '" + std::string(key) + "' cannot be made");
}

// as gives null for an object of another kind, which becomes nullopt.
std::optional<std::string> XPCDictionaryValue<std::string>::read(xpc_object_t object) {
    auto* string = as<StringObject>(object);
    return string == nullptr ? std::nullopt : std::optional<std::string>(string->value);
}

xpc_object_t XPCDictionaryValue<std::string>::make(const std::string& value) {
    // A string object holds a C string: an inner NUL could not travel.
    if (value.find('\0') != std::string::npos) {
        return nullptr;
    }
    return xpc_string_create(value.c_str());
}

std::optional<bool> XPCDictionaryValue<bool>::read(xpc_object_t object) {
    auto* boolean = as<BoolObject>(object);
    return boolean == nullptr ? std::nullopt : std::optional<bool>(boolean->value);
}

xpc_object_t XPCDictionaryValue<bool>::make(bool value) {
    return xpc_bool_create(value);
}

std::optional<std::int64_t> XPCDictionaryValue<std::int64_t>::read(xpc_object_t object) {
    auto* integer = as<Int64Object>(object);
    return integer == nullptr ? std::nullopt : std::optional<std::int64_t>(integer->value);
}

xpc_object_t XPCDictionaryValue<std::int64_t>::make(std::int64_t value) {
    return xpc_int64_create(value);
}

std::optional<XPCObject> XPCDictionaryValue<XPCObject>::read(xpc_object_t object) {
    // Any non-null object is accepted and retained, so this never gives nullopt.
    return XPCObject::retaining(object);
}

xpc_object_t XPCDictionaryValue<XPCObject>::make(const XPCObject& value) {
    // The retain is needed because set adopts the result. An empty XPCObject gives nullptr, and
    // set then throws.
    return value ? xpc_retain(value.get()) : nullptr;
}

std::optional<XPCDictionary> XPCDictionaryValue<XPCDictionary>::read(xpc_object_t object) {
    // The type check yields nullopt for a non-dictionary instead of letting the constructor throw.
    if (xpc_get_type(object) != XPC_TYPE_DICTIONARY) {
        return std::nullopt;
    }
    return XPCDictionary(object);
}

xpc_object_t XPCDictionaryValue<XPCDictionary>::make(const XPCDictionary& value) {
    // The same dictionary is stored, retained, so changes made through either wrapper show in
    // both.
    return value.withUnsafeUnderlyingDictionary([](xpc_object_t dictionary) { return xpc_retain(dictionary); });
}
