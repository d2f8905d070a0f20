#pragma once

#include "Platform/XPC/XPCObject.hpp"
#include "Platform/XPC/xpc.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How a C++ type is read from and written to an XPC object. Specialise it to make a type usable
// with XPCDictionary::get<T> and XPCDictionary::set<T>:
//   static std::optional<T> read(xpc_object_t object);  // nothing for an object of another kind
//   static xpc_object_t make(const T& value);           // a new object owned by the caller, or nullptr
template <class T>
struct XPCDictionaryValue;

// A dictionary object. Copies share the one underlying dictionary (like the C object they wrap).
class XPCDictionary {
public:
    // A new empty dictionary.
    XPCDictionary();
    // Wraps (and retains) a dictionary object; throws std::invalid_argument for anything else.
    explicit XPCDictionary(xpc_object_t dictionary);

    // Nothing for a missing key or a value XPCDictionaryValue<T> does not accept.
    template <class T>
    std::optional<T> get(std::string_view key) const {
        xpc_object_t object = value(key);
        if (object == nullptr) {
            return std::nullopt;
        }
        return XPCDictionaryValue<T>::read(object);
    }

    // Stores the value under key; nothing removes the key. Throws std::runtime_error when the value
    // cannot be made into an object (for instance a descriptor that cannot be duplicated).
    template <class T>
    void set(std::string_view key, const std::optional<T>& newValue) {
        if (!newValue) {
            setValue(key, nullptr);
            return;
        }
        XPCObject object = XPCObject::adopting(XPCDictionaryValue<T>::make(*newValue));
        if (!object) {
            throwUnrepresentable(key);
        }
        setValue(key, object.get());
    }

    // The raw object under key (borrowed), or nullptr; and its setter (nullptr removes the key).
    xpc_object_t value(std::string_view key) const;
    void setValue(std::string_view key, xpc_object_t object);
    std::size_t count() const;

    // Sends `reply` as the reply to this dictionary, which must be a received request that expects
    // one. Returns false (and sends nothing) for any other dictionary.
    bool reply(const XPCDictionary& reply) const;

    // The wrapped dictionary, borrowed for the duration of the call.
    template <class F>
    decltype(auto) withUnsafeUnderlyingDictionary(F&& body) const {
        return body(dictionary_.get());
    }

private:
    [[noreturn]] static void throwUnrepresentable(std::string_view key);
    XPCObject dictionary_;
};

template <>
struct XPCDictionaryValue<std::string> {
    static std::optional<std::string> read(xpc_object_t object);
    static xpc_object_t make(const std::string& value);
};

template <>
struct XPCDictionaryValue<bool> {
    static std::optional<bool> read(xpc_object_t object);
    static xpc_object_t make(bool value);
};

template <>
struct XPCDictionaryValue<std::int64_t> {
    static std::optional<std::int64_t> read(xpc_object_t object);
    static xpc_object_t make(std::int64_t value);
};

// Any object, untyped.
template <>
struct XPCDictionaryValue<XPCObject> {
    static std::optional<XPCObject> read(xpc_object_t object);
    static xpc_object_t make(const XPCObject& value);
};

template <>
struct XPCDictionaryValue<XPCDictionary> {
    static std::optional<XPCDictionary> read(xpc_object_t object);
    static xpc_object_t make(const XPCDictionary& value);
};
