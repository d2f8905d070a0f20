#pragma once

#include "Platform/XPC/XPCObject.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <type_traits>
#include <utility>

namespace CVXPC {

/// A value that the coders can write: a value type with a JSON form (nlohmann's `to_json`) that may
/// be handed from one task to another.
template <class T>
concept XPCEncodable = std::copy_constructible<T> && !std::is_reference_v<T> && !std::is_same_v<T, XPCObject> &&
                       requires {
                           nlohmann::adl_serializer<T>::to_json(std::declval<nlohmann::json&>(),
                                                                std::declval<const T&>());
                       };

/// A value that the coders can read back (nlohmann's `from_json`).
template <class T>
concept XPCDecodable = std::copy_constructible<T> && !std::is_reference_v<T> && !std::is_same_v<T, XPCObject> &&
                       requires {
                           { std::declval<const nlohmann::json&>().template get<T>() } -> std::same_as<T>;
                       };

template <class T>
concept XPCCodable = XPCEncodable<T> && XPCDecodable<T>;

} // namespace CVXPC
