#pragma once

#include "Platform/FSKit/FSError.hpp"
#include "Platform/FSKit/FSFileName.hpp"
#include "Platform/FSKit/FSItem.hpp"

#include <expected>
#include <functional>
#include <memory>

namespace FSKit {

// What a reply callback receives: the result or the error.
template <class T = void>
using FSResult = std::expected<T, FSError>;

// The reply callback of an FSKit call: run exactly once, with the result or the error.
template <class T = void>
using FSReply = std::move_only_function<void(FSResult<T>)>;

// The result of the calls that hand FSKit an item under a name.
struct FSItemAndName {
    std::shared_ptr<FSItem> item;
    FSFileName name;
};

} // namespace FSKit
